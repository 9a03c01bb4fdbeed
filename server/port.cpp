#include "server/port.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "platform/process_inspect.h"

namespace kavrino::server {

std::string mainServerPort() {
  std::string p = base::env::trimmed("PORT");
  return p.empty() ? "8765" : p;
}

namespace {

constexpr std::chrono::milliseconds kHealthProbeLimit{350};
std::atomic<std::chrono::milliseconds::rep> gHealthProbeLimitMs{kHealthProbeLimit.count()};

// The /health body of a healthy, ready server on the port; nullopt for anything else.
std::optional<base::Json> healthyServerBody(const std::string& rawPort) {
  std::string port = base::trimSpaceCopy(rawPort);
  if (port.empty()) return std::nullopt;
  base::net::ClientRequest req;
  req.url = "http://127.0.0.1:" + port + "/health";
  req.timeout = std::chrono::milliseconds(gHealthProbeLimitMs.load());
  req.maxBodyBytes = 1 << 20;
  auto resp = base::net::fetch(req);
  if (!resp || resp->status != 200) return std::nullopt;
  auto body = base::parseJson(resp->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto status = body->find("status");
  auto ready = body->find("ready");
  if (status == body->end() || !status->is_string() || ready == body->end() || !ready->is_boolean()) return std::nullopt;
  if (status->get<std::string>() != "healthy" || !ready->get<bool>()) return std::nullopt;
  return std::move(*body);
}

std::string pidsText(const std::vector<int>& pids) {
  if (pids.empty()) return "unknown";
  std::string out;
  // Appended, not "," + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
  for (int pid : pids) {
    if (!out.empty()) out += ',';
    out += std::to_string(pid);
  }
  return out;
}

// Whether the identity of a /health body names this app serving this user data folder.
bool namesThisServer(const base::Json& body) {
  auto id = body.find("identity");
  if (id == body.end() || !id->is_object()) return false;
  auto app = id->find("app");
  auto hash = id->find("userdata_hash");
  if (app == id->end() || !app->is_string() || hash == id->end() || !hash->is_string()) return false;
  std::string ours = procidentity::CurrentUserDataHash();
  return app->get<std::string>() == "kavrino-ruroz" && !ours.empty() && hash->get<std::string>() == ours;
}

}  // namespace

bool isExistingKavrinoServerHealthy(const std::string& rawPort) { return healthyServerBody(rawPort).has_value(); }

std::optional<std::string> foreignPortHolder(const std::string& port) {
  auto listeners = platform::portListeners(port);
  if (!listeners) return fmt::format("cannot tell who holds port {}: {}", port, listeners.error().text());
  const uint32_t self = static_cast<uint32_t>(::getuid());
  for (const auto& l : *listeners) {
    if (l.uid != self) return fmt::format("port {} is held by another account (uid {}, pid {})", port, l.uid, pidsText(l.pids));
  }
  return std::nullopt;
}

existingServerCheck checkExistingServer(const std::string& rawPort) {
  std::string port = base::trimSpaceCopy(rawPort);
  auto body = healthyServerBody(port);
  if (!body) return {};
  // A healthy answer proves nothing about who gave it: the desktop would hand the holder
  // its token, key and prompts. Only this user's own server for this user data qualifies.
  if (auto foreign = foreignPortHolder(port)) return {existingServerCheck::Refuse, *foreign};
  if (!namesThisServer(*body)) {
    std::vector<int> pids;
    if (auto listeners = platform::portListeners(port)) {
      for (const auto& l : *listeners) pids.insert(pids.end(), l.pids.begin(), l.pids.end());
    }
    return {existingServerCheck::Refuse,
            fmt::format("port {} is held by uid {}, pid {}, which is not a Kavrino Ruroz Server of this user data folder",
                        port, ::getuid(), pidsText(pids))};
  }
  return {existingServerCheck::Reuse, ""};
}

bool isHelperBackgroundServer() { return base::env::trimmed("KAVRINO_HELPER_BACKGROUND_SERVER") == "1"; }

namespace {
// Written at start-up and when the port is chosen, read by every /health: resolving the user
// data folder's links costs several system calls that a health poll should not repeat.
std::atomic<std::shared_ptr<const procidentity::Identity>> gRememberedIdentity;

procidentity::Identity computeServerIdentity() {
  return procidentity::Current(isHelperBackgroundServer() ? "helper-background" : "desktop", mainServerPort());
}
}  // namespace

void rememberServerIdentity() {
  gRememberedIdentity.store(std::make_shared<const procidentity::Identity>(computeServerIdentity()));
}

std::shared_ptr<const procidentity::Identity> rememberedServerIdentity() { return gRememberedIdentity.load(); }

void forgetServerIdentityForTesting() { gRememberedIdentity.store(nullptr); }

void setHealthProbeLimitForTesting(std::chrono::milliseconds limit) {
  gHealthProbeLimitMs.store(limit.count() > 0 ? limit.count() : kHealthProbeLimit.count());
}

procidentity::Identity currentServerIdentity() {
  if (auto remembered = gRememberedIdentity.load()) return *remembered;
  return computeServerIdentity();
}

}  // namespace kavrino::server
