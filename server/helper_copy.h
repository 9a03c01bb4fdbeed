// The helper copy: a byte-for-byte copy of the running executable kept beside it as
// "kavrino-ruroz-helper". Outside agent hosts are pointed at it, and an `mcp` subcommand
// that such a host started hands itself over to it, so long-running MCP server
// processes never run from the server's own executable file.
//
// Copies are written to a uniquely named temporary file and renamed over the target, so
// a reader never sees a partial copy and concurrent refreshers (the server and MCP
// processes of several agent hosts) each complete a whole copy; the last rename wins.
// Every failure is logged and leaves the previous state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/executable.h"

namespace kavrino::server {

using platform::helperCopyPath;
using platform::kHelperExecutableName;

struct helperRefreshCheck {
  bool needsRefresh = false;
  // Set when a file could not be examined; callers then leave the copy alone.
  std::optional<base::Error> error;
};
// Missing target, other size or other SHA-256 digest.
helperRefreshCheck helperExecutableNeedsRefresh(const std::string& source, const std::string& target);
// Copies through ".<name>.tmp-<random>" in the target's folder (synced, mode 0755) and a
// rename; on failure the target is untouched and the temporary file removed.
base::Status copyExecutable(const std::string& source, const std::string& target);
// SHA-256 of the file, 32 raw bytes.
base::Result<std::string> hashFile(const std::string& path);

// Creates or refreshes the helper copy beside the executable; nothing when the executable
// is the helper copy itself.
void ensureKavrinoMCPHelperCopy(const std::string& executablePath);

// At server start: refreshes a stale helper copy beside the running executable; never
// creates one.
void spawnHelper();
void refreshStaleHelperCopy(const std::string& executable);

// For an `mcp` subcommand started by an outside agent host: runs the same arguments
// from the helper copy with this process's standard streams, passes SIGINT and SIGTERM
// on to it, and ends this process with its status. Returns (runs in place) when the
// running executable is the helper copy or no helper copy can be started.
void maybeRedirectMCPThroughHelper(const std::vector<std::string>& argsAfterProgram);
// The hand-over without the exit: the exit status to end with, or nullopt to run in place.
std::optional<int> runMCPThroughHelper(const std::string& executable, const std::vector<std::string>& argsAfterProgram);

}  // namespace kavrino::server
