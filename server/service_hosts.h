// Every host of the product's service, in one place, each overridable by environment so
// tests can stand a fake service on loopback.
#pragma once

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
// Every URL of the product's service passes through this before use.
std::string resolveKavrinoServiceURL(const std::string& url);
// The product AI API base URL (KAVRINO_AI_API_URL overrides it).
std::string productAIAPIBaseURL();
// The site API base for a key: the AI API base without trailing "/" and "/ai".
std::string codexSpendCheckpointSiteAPIBase(const std::string& key);
// KAVRINO_CLAUDE_API_PROXY_URL without trailing slashes, else the service's proxy path.
std::string resolveClaudeAPIProxyBaseURL();

}  // namespace kavrino::server
