// Recognising a product API key among other arguments.
#pragma once

#include <string_view>

namespace kavrino::mcpwire {

inline constexpr std::string_view kAPIKeyPrefix = "kavrino_";

// At least 8 characters after trimming, beginning with the product's key prefix.
bool IsLikelyAPIKey(std::string_view s);

}  // namespace kavrino::mcpwire
