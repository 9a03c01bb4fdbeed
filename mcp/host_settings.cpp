/*
 * Builds the service's addresses from the environment and the prefix of the key. The edge address
 * and the AI gateway base are built on the hosts, and the site API base is cut from the gateway
 * base. Nothing is kept between calls, so a changed variable counts from the next call on.
 */
#include "mcp/host_settings.h"

#include "base/env.h"
#include "base/strings.h"
#include "mcp/service_origin.h"

namespace kavrino::mcp {
namespace {

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// A value of slashes only is empty once they are gone and so counts as unset.
std::string productionHostURL() {
  std::string v = withoutTrailingSlashes(base::env::trimmed("KAVRINO_SERVICE_URL"));
  return v.empty() ? "https://kavrino.com" : v;
}

std::string testHostURL() {
  std::string v = withoutTrailingSlashes(base::env::trimmed("KAVRINO_SERVICE_TEST_URL"));
  return v.empty() ? "https://test.kavrino.com" : v;
}

std::string productionFallbackWebHost() {
  std::string v = base::env::trimmed("KAVRINO_SERVICE_FALLBACK_HOST");
  return v.empty() ? "web.kavrino.app" : v;
}

std::string testFallbackWebHost() {
  std::string v = base::env::trimmed("KAVRINO_SERVICE_TEST_FALLBACK_HOST");
  return v.empty() ? "test-web.kavrino.app" : v;
}

std::string resolveEdgeURLForAPIKey(std::string_view raw) {
  std::string_view key = base::trimSpace(raw);
  // Must come before the next test, since a test key also starts with "kavrino_" and would go to
  // production.
  if (base::startsWith(key, "kavrino_test_")) return testHostURL() + "/edge";
  if (base::startsWith(key, "kavrino_")) return productionHostURL() + "/edge";
  // Reached only for keys without the product's prefix, an empty one included. The variable holds
  // the whole address, so "/edge" isn't added to it.
  std::string v = withoutTrailingSlashes(base::env::trimmed("KAVRINO_EDGE_URL"));
  return v.empty() ? productionHostURL() + "/edge" : v;
}

std::string codexKavrinoAIAPIGatewayBase(std::string_view apiKey) {
  // A set override wins even when nothing is left of it once its slashes are gone.
  if (std::string v = base::env::trimmed("KAVRINO_CODEX_AI_API_BASE_URL"); !v.empty()) return withoutTrailingSlashes(v);
  if (base::startsWith(base::trimSpace(apiKey), "kavrino_test_")) return testHostURL() + "/api/ai";
  return productionHostURL() + "/api/ai";
}

std::string resolveCodexKavrinoAIAPIBaseURL(std::string_view apiKey) {
  return resolveKavrinoServiceURL(codexKavrinoAIAPIGatewayBase(apiKey));
}

namespace {
std::string siteAPIBaseOfGateway(std::string gateway) {
  std::string b = withoutTrailingSlashes(std::move(gateway));
  // The trailing slashes are gone by now, so a base ending in "/ai/" is caught too. A base with
  // another ending is returned whole.
  if (base::endsWith(b, "/ai")) b.resize(b.size() - 3);
  return b;
}
}  // namespace

std::string codexSpendCheckpointSiteAPIBase(std::string_view apiKey) {
  return siteAPIBaseOfGateway(resolveCodexKavrinoAIAPIBaseURL(apiKey));
}

std::string codexSpendCheckpointConfiguredSiteAPIBase(std::string_view apiKey) {
  return siteAPIBaseOfGateway(codexKavrinoAIAPIGatewayBase(apiKey));
}

std::string kavrinoWebsiteURL() { return "https://kavrino.com"; }
std::string kavrinoDashboardURL() { return "https://kavrino.com/dashboard"; }
std::string kavrinoFaviconURL() { return "https://kavrino.com/favicon.png"; }
std::string kavrinoToolIconURL() { return "https://kavrino.com/kavrino_favicon.png"; }

// withKavrinoMCPInstructions looks for this exact text, so after a change of wording it is added
// again to instructions that hold the old one.
std::string kavrinoKeyHelpSentence() {
  return "If a Kavrino key or auth error occurs, ask the user to check their Kavrino key in Kavrino Studio "
         "Settings or refresh it at " +
         kavrinoDashboardURL() + ".";
}

}  // namespace kavrino::mcp
