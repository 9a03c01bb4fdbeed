// Every host of the product's service, in one place, each overridable by environment so
// tests can stand a fake service on loopback.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kavrino::server {

// The product's production host (KAVRINO_SERVICE_URL) and test host
// (KAVRINO_SERVICE_TEST_URL), as base URLs without a trailing slash.
std::string productionHostURL();
std::string testHostURL();
// The product's primary web host.
std::string primaryWebBaseURL();
// The service's edge base URL for a key: test keys go to the test host, product keys to
// the production host, other keys to KAVRINO_EDGE_URL or the production default.
std::string resolveEdgeURLForAPIKey(const std::string& key);
// Every URL of the product's service passes through this before use. While failover is
// on, an https or wss URL on the production or test host gets the host that the health
// probes chose: the service host while it answers, else its fallback web host when that
// one does. Any other URL, or any URL while failover is off, passes unchanged.
std::string resolveKavrinoServiceURL(const std::string& url);

// Off at process start; the first step of Main switches it on in every role.
void setServiceHostFailoverEnabled(bool on);
bool serviceHostFailoverEnabled();

// True for an https origin (no user information, port empty or 443) on one of the two
// fallback web hosts.
bool isKavrinoPagesOrigin(const std::string& url);

// Chooses between a service host and its fallback by their health answers, remembering
// the choice per service host for a minute. One probe sequence runs at a time; callers
// that waited find the fresh choice.
class originSelector {
 public:
  std::string selectHost(const std::string& primary, const std::string& fallback, const std::string& environment);
  // GET https://<host>/api/connection-health within 2.5 s, no redirects; healthy when it
  // answers 200 with service "kavrino" and the expected environment.
  bool healthy(const std::string& host, const std::string& environment);

 private:
  friend void resetServiceOriginCacheForTesting();
  struct originChoice {
    std::string host;
    std::chrono::system_clock::time_point checkedAt;
  };
  std::mutex mu_;
  std::map<std::string, originChoice> cache_;  // guarded by mu_
};

originSelector& serviceOriginSelector();
// Forgets every cached choice.
void resetServiceOriginCacheForTesting();
// The product AI API base URL (KAVRINO_AI_API_URL overrides it).
std::string productAIAPIBaseURL();
// The site API base for a key: the AI API base without trailing "/" and "/ai".
std::string codexSpendCheckpointSiteAPIBase(const std::string& key);
// KAVRINO_CLAUDE_API_PROXY_URL without trailing slashes, else the service's proxy path.
std::string resolveClaudeAPIProxyBaseURL();

}  // namespace kavrino::server
