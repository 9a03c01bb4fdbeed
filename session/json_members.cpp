/*
 * Both readers check for an object before calling find and check the found member's type before
 * get, so a mismatch gives the empty result instead of a failed conversion.
 */
#include "session/json_members.h"

namespace kavrino::session {

std::string stringMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<bool> optionalBoolMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace kavrino::session
