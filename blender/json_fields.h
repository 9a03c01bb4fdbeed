// Lenient reads of an adapter answer's or a stored record's members: a missing member or one
// of another type reads as empty or 0, as a decoder into a typed record would leave it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::blender {

std::string jsonString(const base::Json& obj, const char* key);
// Any JSON number, truncated toward zero.
int64_t jsonInt(const base::Json& obj, const char* key);
// The string elements of an array member.
std::vector<std::string> jsonStrings(const base::Json& obj, const char* key);

// Whether the member is the JSON true.
bool jsonTrue(const base::Json& obj, const char* key);
// The texts with sep between them.
std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace kavrino::blender
