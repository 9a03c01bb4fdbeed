// The per-request outcome of the local API security layer, attached to every request
// that passes it. Read by the health route, the desktop WebSocket and the skill import.
#pragma once

#include <utility>

#include "base/net/http.h"
#include "internal/localapi/localapi.h"

namespace kavrino::localapi {

struct localAPIRequestAuth {
  bool authenticated = false;
  AuthMode mode = AuthMode::Disabled;
};

// Only its address is used, as the key of the record.
struct localAPIAuthContextKeyType {};
inline constexpr localAPIAuthContextKeyType localAPIAuthContextKey{};

// (authenticated, mode name); false and an empty mode when the request carries no record.
inline std::pair<bool, std::string> localAPIRequestAuthentication(const base::net::Request* r) {
  if (r == nullptr) return {false, ""};
  const auto* rec = r->value<localAPIRequestAuth>(&localAPIAuthContextKey);
  if (rec == nullptr) return {false, ""};
  return {rec->authenticated, std::string(authModeName(rec->mode))};
}

}  // namespace kavrino::localapi
