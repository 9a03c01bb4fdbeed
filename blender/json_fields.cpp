/*
 * Reads members of a JSON value without throwing on a wrong shape, by checking that the value is
 * an object, finding the key once and testing the member's type before converting it.
 */
#include "blender/json_fields.h"

#include <nlohmann/json.hpp>

namespace kavrino::blender {

std::string jsonString(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t jsonInt(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<int64_t>() : 0;
}

std::vector<std::string> jsonStrings(const base::Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool jsonTrue(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so {"a", "b"} with ", " gives "a, b",
    // one part gives itself and an empty list gives "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kavrino::blender
