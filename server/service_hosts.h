// Every host of the product's service, in one place, each overridable by environment so
// tests can stand a fake service on loopback.
#pragma once

#include <string>

#include "mcp/service_origin.h"

namespace kavrino::server {

using mcp::isKavrinoPagesOrigin;
using mcp::originSelector;
using mcp::resetServiceOriginCacheForTesting;
using mcp::resolveKavrinoServiceURL;
using mcp::serviceHostFailoverEnabled;
using mcp::serviceOriginSelector;
using mcp::setServiceHostFailoverEnabled;

// The product's production host (KAVRINO_SERVICE_URL) and test host
// (KAVRINO_SERVICE_TEST_URL), as base URLs without a trailing slash.
std::string productionHostURL();
std::string testHostURL();
// The product's primary web host.
std::string primaryWebBaseURL();
// The service's edge base URL for a key: test keys go to the test host, product keys to
// the production host, other keys to KAVRINO_EDGE_URL or the production default.
std::string resolveEdgeURLForAPIKey(const std::string& key);

// KAVRINO_CLAUDE_API_PROXY_URL without trailing slashes, else the service's proxy path.
std::string resolveClaudeAPIProxyBaseURL();

}  // namespace kavrino::server
