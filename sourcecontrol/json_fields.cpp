/*
 * Reads one member of a JSON object into a typed variable: each function looks the key up, checks
 * the type and assigns last, so a failed read leaves the caller's value untouched.
 */
#include "sourcecontrol/json_fields.h"

#include <nlohmann/json.hpp>

namespace kavrino::sourcecontrol {

bool jsonStringField(const base::Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool jsonIntField(const base::Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // A larger unsigned value would not fit int64_t: 9223372036854775808, one above the maximum,
  // fails here.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

bool jsonBoolField(const base::Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace kavrino::sourcecontrol
