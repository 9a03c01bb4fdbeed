/*
 * Swaps the host of a service URL for its fallback when health probes favour that one.
 * resolveKavrinoServiceURL filters out URLs that do not qualify, then asks the shared selector,
 * which answers from its cache or probes under its lock.
 */
#include "mcp/service_origin.h"

#include <atomic>

#include "base/clock.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "mcp/host_settings.h"

namespace kavrino::mcp {

namespace {

constexpr auto kOriginChoiceLifetime = std::chrono::seconds(60);
constexpr auto kHealthProbeLimit = std::chrono::milliseconds(2500);
constexpr size_t kHealthBodyPrefix = 1024;

std::atomic<bool> gFailoverEnabled{false};

// The host part (with any port) of a configured service base URL.
std::string hostPartOf(const std::string& baseURL) {
  auto u = base::net::parseURL(baseURL);
  return u ? u->hostPort() : std::string();
}

}  // namespace

void setServiceHostFailoverEnabled(bool on) { gFailoverEnabled.store(on); }
bool serviceHostFailoverEnabled() { return gFailoverEnabled.load(); }

// Created on first use and never destroyed, so threads still running at process exit can use it.
originSelector& serviceOriginSelector() {
  static originSelector* s = new originSelector();
  return *s;
}

void resetServiceOriginCacheForTesting() {
  originSelector& s = serviceOriginSelector();
  std::lock_guard lock(s.mu_);
  s.cache_.clear();
}

bool originSelector::healthy(const std::string& host, const std::string& environment) {
  base::net::ClientRequest req;
  req.url = "https://" + host + "/api/connection-health";
  req.timeout = kHealthProbeLimit;
  req.followRedirects = false;
  req.maxBodyBytes = 64 * 1024;
  auto resp = base::net::fetch(req);
  if (!resp || resp->status != 200) return false;
  std::string_view body = resp->body;
  // Only the first 1024 bytes are parsed, so an object that runs past them is cut short and counts
  // as unhealthy.
  auto doc = base::parseJson(body.substr(0, std::min(body.size(), kHealthBodyPrefix)));
  if (!doc || !doc->is_object()) return false;
  auto text = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return text("service") == "kavrino" && text("environment") == environment;
}

std::string originSelector::selectHost(const std::string& primary, const std::string& fallback,
                                       const std::string& environment) {
  std::lock_guard lock(mu_);
  auto now = base::clock().wallNow();
  if (auto it = cache_.find(primary); it != cache_.end()) {
    auto age = now - it->second.checkedAt;
    // A negative age means the wall clock was set back; the entry is then probed again instead of
    // lasting too long.
    if (age >= std::chrono::nanoseconds(0) && age < kOriginChoiceLifetime) return it->second.host;
  }
  std::string chosen = primary;
  // The fallback is probed only if the primary fails. If both fail the primary stays, and that
  // choice is cached too.
  if (!healthy(primary, environment) && healthy(fallback, environment)) chosen = fallback;
  // The time is taken again because two probes can use up to 5 s, which would otherwise shorten
  // the 60 s lifetime.
  cache_[primary] = originChoice{chosen, base::clock().wallNow()};
  return chosen;
}

std::string resolveKavrinoServiceURL(const std::string& url) {
  if (!serviceHostFailoverEnabled()) return url;
  auto parsed = base::net::parseURL(url);
  if (!parsed || parsed->hasUserinfo) return url;
  if (parsed->scheme != "https" && parsed->scheme != "wss") return url;
  std::string hostPart = parsed->hostPort();
  // A URL with an explicit port keeps its host, even if the name matches.
  if (parsed->port.empty()) {
    if (hostPart == hostPartOf(productionHostURL())) {
      parsed->host = serviceOriginSelector().selectHost(hostPart, productionFallbackWebHost(), "prod");
    } else if (hostPart == hostPartOf(testHostURL())) {
      parsed->host = serviceOriginSelector().selectHost(hostPart, testFallbackWebHost(), "test");
    }
  }
  return parsed->string();
}

bool isKavrinoPagesOrigin(const std::string& url) {
  auto u = base::net::parseURL(url);
  if (!u || u->scheme != "https" || u->hasUserinfo) return false;
  if (!u->port.empty() && u->port != "443") return false;
  // Host names ignore case, so both sides are lowered before comparing.
  std::string host = base::toLowerAscii(u->host);
  return host == base::toLowerAscii(productionFallbackWebHost()) || host == base::toLowerAscii(testFallbackWebHost());
}

}  // namespace kavrino::mcp
