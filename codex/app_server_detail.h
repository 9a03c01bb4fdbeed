// Helpers that the app-server client's files share: the log texts of its messages and
// the thread a notification names. Internal to the client; pure, any task.
#pragma once

#include <string>

#include "base/json.h"

namespace kavrino::codex::app_server_detail {

std::string quote(const std::string& s);

// The member names of an object, sorted, in brackets, appended to out.
void appendDebugKeys(std::string& out, const base::Json& v);
// The member names of an object, sorted, in brackets.
std::string debugKeys(const base::Json& v);

// The thread a notification names.
std::string namedThread(const base::Json& params);

}  // namespace kavrino::codex::app_server_detail
