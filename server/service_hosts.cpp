#include "server/service_hosts.h"

#include "base/env.h"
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

std::string productAIAPIBaseURL() {
  std::string v = base::env::trimmed("KAVRINO_AI_API_URL");
  return resolveKavrinoServiceURL(v.empty() ? "https://api.kavrino.com/ai" : v);
}

std::string codexSpendCheckpointSiteAPIBase(const std::string& key) {
  std::string base = withoutTrailingSlashes(productAIAPIBaseURL());
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/ai") == 0) base.resize(base.size() - 3);
  return base;
}

std::string resolveKavrinoServiceURL(const std::string& url) { return url; }

std::string resolveClaudeAPIProxyBaseURL() {
  std::string v = base::env::trimmed("KAVRINO_CLAUDE_API_PROXY_URL");
  if (!v.empty()) return withoutTrailingSlashes(v);
  return resolveKavrinoServiceURL(primaryWebBaseURL() + "/api/claude-api-proxy");
}

}  // namespace kavrino::server
