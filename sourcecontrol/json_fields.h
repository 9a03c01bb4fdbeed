// Typed reads of JSON object members in the manner of Go's decoder: an absent or null
// member leaves the value as it is and succeeds; a member of another type fails.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace kavrino::sourcecontrol {

bool jsonStringField(const base::Json& object, const char* key, std::string& out);
bool jsonIntField(const base::Json& object, const char* key, int64_t& out);
bool jsonBoolField(const base::Json& object, const char* key, bool& out);

}  // namespace kavrino::sourcecontrol
