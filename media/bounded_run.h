// Runs a short child tool (ffprobe, ffmpeg) with a deadline, a cap on its standard output
// and the tail of its standard error. The child gets a process group of its own; when the
// context ends the whole group is killed and the child reaped. Thread-safe: any number of
// runs at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace kavrino::base {
class Process;
}

namespace kavrino::media {

struct boundedRunResult {
  std::string out;      // standard output; also kept when the child failed
  std::string errTail;  // the last 4096 bytes of standard error, trimmed
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// Errors, each starting with the executable's last path element: "%s timed out" (the
// context ended; kind "timeout"), "%s returned more than %d MB" (over maxOutput bytes),
// "%s failed: %v %s" (a non-zero exit or a signal, then the trimmed standard-error tail),
// or the start failure as it is. Output of exactly maxOutput bytes is accepted.
boundedRunResult runBoundedCommand(const base::ContextPtr& ctx, size_t maxOutput, const std::string& path,
                                   const std::vector<std::string>& args);

// Media children running now (every one is spawned through spawnMediaChild below), so
// that stopping the server or the mcp process kills them with their groups. A child
// already gone counts as done.
void unregisterMediaChild(uint64_t id);
void stopRunningMediaChildren();
// As above, and every child registered from now on is killed at once: the process ends.
// Spawns under way (spawnMediaChild) are waited for, up to 2 s, so that a child whose
// spawn was running when the end came is registered, and so killed, before this returns.
void endMediaChildrenForGood();
// Spawns a media child and registers it, as one step the process's end cannot fall
// between. Refused once the process is ending. The id is for unregisterMediaChild.
base::Result<std::pair<std::shared_ptr<base::Process>, uint64_t>> spawnMediaChild(const base::SpawnOptions& opts);

}  // namespace kavrino::media
