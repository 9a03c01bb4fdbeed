#include "server/port.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/net/http_client.h"
#include "base/strings.h"

namespace kavrino::server {

std::string mainServerPort() {
  std::string p = base::env::trimmed("PORT");
  return p.empty() ? "8765" : p;
}

bool isExistingKavrinoServerHealthy(const std::string& rawPort) {
  std::string port = base::trimSpaceCopy(rawPort);
  if (port.empty()) return false;
  base::net::ClientRequest req;
  req.url = "http://127.0.0.1:" + port + "/health";
  req.timeout = std::chrono::milliseconds(350);
  req.maxBodyBytes = 1 << 20;
  auto resp = base::net::fetch(req);
  if (!resp || resp->status != 200) return false;
  auto body = base::parseJson(resp->body);
  if (!body || !body->is_object()) return false;
  auto status = body->find("status");
  auto ready = body->find("ready");
  if (status == body->end() || !status->is_string() || ready == body->end() || !ready->is_boolean()) return false;
  return status->get<std::string>() == "healthy" && ready->get<bool>();
}

bool isHelperBackgroundServer() { return base::env::trimmed("KAVRINO_HELPER_BACKGROUND_SERVER") == "1"; }

procidentity::Identity currentServerIdentity() {
  return procidentity::Current(isHelperBackgroundServer() ? "helper-background" : "desktop", mainServerPort());
}

}  // namespace kavrino::server
