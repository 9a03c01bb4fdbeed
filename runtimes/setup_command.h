// The console subcommands about Claude Code: `setup` (banner and installation check) and
// `check` (repair an interrupted managed install, then the installation check).
#pragma once

namespace kavrino::runtimes {

// Exit status: 0 when Claude Code is installed and signed in, else 1.
int runSetup();
int runCheck();

}  // namespace kavrino::runtimes
