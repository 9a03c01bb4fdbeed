#include "server/service_hosts.h"

#include "base/env.h"
#include "base/strings.h"

namespace kavrino::server {

namespace {
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string productionHostURL() {
  std::string v = withoutTrailingSlashes(base::env::trimmed("KAVRINO_SERVICE_URL"));
  return v.empty() ? "https://kavrino.com" : v;
}

std::string testHostURL() {
  std::string v = withoutTrailingSlashes(base::env::trimmed("KAVRINO_SERVICE_TEST_URL"));
  return v.empty() ? "https://test.kavrino.com" : v;
}

std::string primaryWebBaseURL() { return productionHostURL(); }

std::string resolveEdgeURLForAPIKey(const std::string& raw) {
  std::string key = base::trimSpaceCopy(raw);
  if (base::startsWith(key, "kavrino_test_")) return resolveKavrinoServiceURL(testHostURL() + "/edge");
  if (base::startsWith(key, "kavrino_")) return resolveKavrinoServiceURL(productionHostURL() + "/edge");
  std::string v = base::env::trimmed("KAVRINO_EDGE_URL");
  return resolveKavrinoServiceURL(v.empty() ? productionHostURL() + "/edge" : v);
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
