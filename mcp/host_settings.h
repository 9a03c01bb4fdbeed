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

// The web dashboard page where a user checks or refreshes a key.
std::string kavrinoDashboardURL();
std::string kavrinoWebsiteURL();
std::string kavrinoFaviconURL();
// The icon put on every tool of the list.
std::string kavrinoToolIconURL();

// Ends every key error and the initialize instructions; compared by exact match.
std::string kavrinoKeyHelpSentence();

}  // namespace kavrino::mcp
