// Keeping product keys and billing values out of logs.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::mcpwire {

// "kavrino_abcd...wxyz" (or "kavrino_test_..."), or the prefix and "<redacted>" for
// short keys; empty for an empty key.
std::string redactKavrinoAPIKeyForLog(std::string_view key);
// Redacts keys that follow "httpmcpserver/", "/ws/", "/mcp/" or "/studio-tree/" and values of
// "managed_billing_auth=".
std::string scrubKavrinoAPIKeysForLog(std::string_view text);

}  // namespace kavrino::mcpwire
