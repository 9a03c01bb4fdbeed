// Which Claude Code executable the system runs: the managed copy in the user data folder
// whenever it is there (unless the install gate holds it back), else a global install
// the user made. Also the installation check of start-up and the subcommands.
//
// Lock order: claude::claudeLaunchLock() (callers) -> the executable cache lock -> the
// install gate's locks. Nothing here takes claudeLaunchLock() except
// CheckClaudeInstallation, which takes it for reading.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::runtimes {

// The path of an existing file, or an error whose text can be shown as a turn's error.
base::Result<std::string> FindClaudeBinary();
void InvalidateClaudeBinaryCache();

// `<path> --version` within `limit`, in our environment unchanged.
base::Status probeClaudeVersion(const std::string& path, std::chrono::milliseconds limit);
// Found, runs, and signed in (a credentials file under ~/.claude).
base::Status CheckClaudeInstallation();
// The file exists, is no folder and `--version` succeeds within 15 s (or ctx) with
// self-updates off. Takes no lock.
base::Status verifyClaudeBinaryRunsUnlocked(const base::ContextPtr& ctx, const std::string& path);

// Where the not-found message and the setup hint send the user.
inline constexpr const char* kClaudeCodeWebSite = "https://docs.anthropic.com/en/docs/claude-code";

}  // namespace kavrino::runtimes
