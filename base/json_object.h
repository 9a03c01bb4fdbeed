// How the JSON readers in base/ turn the name-value pairs they read into an object, so
// every reader treats a repeated name the same way.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/json.h"

namespace kavrino::base {

// The object of count members, which are moved out: a repeated name keeps the later
// value in the earlier place.
Json objectOfMembers(std::pair<std::string, Json>* members, size_t count);

}  // namespace kavrino::base
