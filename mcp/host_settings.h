// Where the product's service and web pages live, as seen from the agent MCP tool server.
// Every address is overridable by environment so tests can put a fake service on loopback.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::mcp {

// The product's production host (KAVRINO_SERVICE_URL) and test host
// (KAVRINO_SERVICE_TEST_URL), without a trailing slash.
std::string productionHostURL();
std::string testHostURL();

// The web hosts that serve the same service under another domain when a service host
// fails its health probe: KAVRINO_SERVICE_FALLBACK_HOST and
// KAVRINO_SERVICE_TEST_FALLBACK_HOST, host names without scheme.
std::string productionFallbackWebHost();
std::string testFallbackWebHost();

// Base address of the service's MCP endpoint for a key, without a trailing slash: the
// test service for test keys, production for product keys, else KAVRINO_EDGE_URL or
// production.
std::string resolveEdgeURLForAPIKey(std::string_view key);

// The AI gateway base for a key, without a trailing slash: KAVRINO_CODEX_AI_API_BASE_URL
// when set, else "/api/ai" on the test host for test keys ("kavrino_test_") and on the
// production host for any other key.
std::string codexKavrinoAIAPIGatewayBase(std::string_view apiKey);
// The same passed through the origin selector; what every network caller uses.
std::string resolveCodexKavrinoAIAPIBaseURL(std::string_view apiKey);
// The service's site API base for a key: the resolved gateway base without trailing "/"
// and then without a final "/ai" ("https://host/api" for the service's own gateway).
std::string codexSpendCheckpointSiteAPIBase(std::string_view apiKey);
// The same from the configured gateway base, before the origin selector: no health probe,
// so a caller that must not wait can name the site with it.
std::string codexSpendCheckpointConfiguredSiteAPIBase(std::string_view apiKey);

// The web dashboard page where a user checks or refreshes a key.
std::string kavrinoDashboardURL();
std::string kavrinoWebsiteURL();
std::string kavrinoFaviconURL();
// The icon put on every tool of the list.
std::string kavrinoToolIconURL();

// Ends every key error and the initialize instructions; compared by exact match.
std::string kavrinoKeyHelpSentence();

}  // namespace kavrino::mcp
