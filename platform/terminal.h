// A terminal window running one shell command, for steps the user finishes by hand (a
// sign-in). On Linux: `x-terminal-emulator -e sh -c <command>`, started in a session of
// its own and not waited for; it needs a graphical display (DISPLAY or WAYLAND_DISPLAY).
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::platform {

// Returns once the terminal has started; only a failure to start it is an error. The
// command is the one argument of `sh -c`, so it is never split or re-quoted here.
base::Status openTerminalWithCommand(const std::string& shellCommand);

}  // namespace kavrino::platform
