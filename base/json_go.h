// JSON text as Go's encoding/json writes it, for records that peers or files expect in
// exactly that spelling. Stateless; safe on any task.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::base {

// Compact text as Go writes a generic map: object members sorted by name at every level,
// numbers in their shortest form (2, not 2.0; 1e-7 and 1e+21 outside 1e-6..1e21), and
// "<", ">", "&", U+2028 and U+2029 escaped inside strings.
std::string dumpJsonGo(const Json& value);
// The same escaping applied to JSON text from another writer (those characters only ever
// stand inside strings in valid JSON).
std::string escapeJsonLikeGo(std::string_view jsonText);

}  // namespace kavrino::base
