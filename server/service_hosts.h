// Every host of the product's service, in one place, each overridable by environment so
// tests can stand a fake service on loopback.
#pragma once

#include <string>

namespace kavrino::server {

// The product's primary web host, as a base URL without a trailing slash.
std::string primaryWebBaseURL();
// Every URL of the product's service passes through this before use.
std::string resolveKavrinoServiceURL(const std::string& url);
// KAVRINO_CLAUDE_API_PROXY_URL without trailing slashes, else the service's proxy path.
std::string resolveClaudeAPIProxyBaseURL();

}  // namespace kavrino::server
