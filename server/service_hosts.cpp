#include "server/service_hosts.h"

#include "base/env.h"

namespace kavrino::server {

namespace {
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string primaryWebBaseURL() {
  std::string v = withoutTrailingSlashes(base::env::trimmed("KAVRINO_WEB_BASE_URL"));
  return v.empty() ? "https://kavrino.com" : v;
}

std::string resolveKavrinoServiceURL(const std::string& url) { return url; }

std::string resolveClaudeAPIProxyBaseURL() {
  std::string v = base::env::trimmed("KAVRINO_CLAUDE_API_PROXY_URL");
  if (!v.empty()) return withoutTrailingSlashes(v);
  return resolveKavrinoServiceURL(primaryWebBaseURL() + "/api/claude-api-proxy");
}

}  // namespace kavrino::server
