/*
 * Builds the identity record of the running process and its JSON form. Current combines the
 * caller's role and port with the process id and a hash of the user data folder, and toJson drops
 * a port that trimming left empty.
 */
#include "internal/procidentity/procidentity.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"

namespace kavrino::procidentity {

base::Json toJson(const Identity& id) {
  base::Json j = base::Json::object();
  j["app"] = id.App;
  j["role"] = id.Role;
  j["pid"] = id.PID;
  j["userdata_hash"] = id.UserDataHash;
  if (!id.Port.empty()) j["port"] = id.Port;
  return j;
}

Identity Current(const std::string& role, const std::string& port) {
  return Identity{"kavrino-ruroz", role, static_cast<int64_t>(::getpid()), CurrentUserDataHash(),
                  base::trimSpaceCopy(port)};
}

std::string CurrentUserDataHash() { return UserDataHash(localapi::ResolveUserDataDir()); }

std::string UserDataHash(const std::string& raw) {
  std::string path = base::trimSpaceCopy(raw);
  if (path.empty()) return "";
  // A step that fails keeps the path it was given, so a folder that does not exist yet still gets
  // a hash.
  if (auto abs = base::absPath(path)) path = *abs;
  if (auto real = base::evalSymlinks(path)) path = *real;
  path = base::toLowerAscii(base::cleanPath(path));
  return base::hexEncode(base::sha256(path).substr(0, 8));
}

}  // namespace kavrino::procidentity
