/*
 * Trims first, then tests; the bare prefix, exactly eight characters long, already passes.
 */
#include "internal/mcpwire/api_key.h"

#include "base/strings.h"

namespace kavrino::mcpwire {

bool IsLikelyAPIKey(std::string_view s) {
  std::string_view t = base::trimSpace(s);
  return t.size() >= 8 && base::startsWith(t, kAPIKeyPrefix);
}

}  // namespace kavrino::mcpwire
