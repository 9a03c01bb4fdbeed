#include "server/service_hosts.h"

#include <atomic>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "mcp/host_settings.h"

namespace kavrino::server {

namespace {
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string productionHostURL() { return mcp::productionHostURL(); }

std::string testHostURL() { return mcp::testHostURL(); }

std::string primaryWebBaseURL() { return productionHostURL(); }

std::string resolveEdgeURLForAPIKey(const std::string& key) {
  return resolveKavrinoServiceURL(mcp::resolveEdgeURLForAPIKey(key));
}

std::string resolveClaudeAPIProxyBaseURL() {
  std::string v = base::env::trimmed("KAVRINO_CLAUDE_API_PROXY_URL");
  if (!v.empty()) return withoutTrailingSlashes(v);
  return resolveKavrinoServiceURL(primaryWebBaseURL() + "/api/claude-api-proxy");
}

}  // namespace kavrino::server
