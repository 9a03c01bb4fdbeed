// The identity record of a process of this product: which app, which role, which
// process, which user data folder and which port. The health routes serve it; port
// recovery compares it to decide whether a listener is a stale copy of this server.
#pragma once

#include <string>

#include "base/json.h"

namespace kavrino::procidentity {

struct Identity {
  std::string App;
  std::string Role;
  int64_t PID = 0;
  std::string UserDataHash;
  std::string Port;  // left out of the JSON when empty
};

base::Json toJson(const Identity& id);

Identity Current(const std::string& role, const std::string& port);
std::string CurrentUserDataHash();
// First 8 bytes of SHA-256 of the absolute, link-resolved, cleaned, lower-cased path, as
// 16 hexadecimal digits; empty for an empty path.
std::string UserDataHash(const std::string& path);

}  // namespace kavrino::procidentity
