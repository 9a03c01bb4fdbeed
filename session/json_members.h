// Lenient readers of one member of a JSON object, for the records the Claude CLI writes
// about its sub-agents: a missing member, or one of another kind, reads as absent
// instead of failing the whole record. Pure; safe on any task.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace kavrino::session {

// The member as a string; empty when obj is no object or the member is not a string.
std::string stringMember(const base::Json& obj, const char* key);
// The member as a bool; none when obj is no object or the member is not a bool.
std::optional<bool> optionalBoolMember(const base::Json& obj, const char* key);

}  // namespace kavrino::session
