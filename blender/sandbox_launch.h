// The pieces of a confined launch: the run folders, the listening socket Blender accepts
// on (descriptor 3), the wrapper command that runs this executable's blender-sandbox-exec
// in front of Blender, the once-per-process check that confinement works here, the mode
// decision, and the reason a session is told when its Blender runs unconfined.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace kavrino::blender {

std::string blenderPrivateTmpDir();
std::string blenderCacheDir();
std::string blenderPythonPackagesDir();
std::string blenderAddonsDir();
std::string blenderScratchRoot();
std::string blenderScratchFilesDir();
// D/run, D/run/tmp, D/run/cache, D/python-packages, D/addons, D/checkpoints and the
// scratch folders (0700), old scratch call folders removed; failures ignored.
void ensureBlenderRunDirs();

struct BlenderListenSocket {
  base::UniqueFd fd;
  int port = 0;
};
// A listening TCP socket on 127.0.0.1 with a port the system chose.
std::optional<BlenderListenSocket> blenderListenSocket();

struct SandboxCommand {
  std::string program;
  std::vector<std::string> args;  // after argv[0]
};
// This executable as `blender-sandbox-exec -D NAME=VALUE... [--probe] -- <blender> <args>`
// with resolved paths; nullopt when this executable cannot be named.
std::optional<SandboxCommand> wrapBlenderSandbox(const std::string& executable, const std::vector<std::string>& args,
                                                 const std::string& adapter, bool probe = false);

// Whether confinement works here, found by a probe run (every step, no exec); the failure
// names the step ("landlock: Function not implemented"). A conclusive answer is kept for
// the life of the process; a probe that could not start or ran past its time says nothing
// about this kernel, so the next launch probes again.
struct SandboxSupport {
  bool ok = false;
  std::string failure;
  bool conclusive = true;
};
SandboxSupport blenderSandboxSupported(const std::string& executable);
// Runs one probe command and reads its answer.
SandboxSupport runBlenderSandboxProbe(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds limit);
void resetBlenderSandboxSupportForTesting();

// The launch's mode: confined, or the reason the session is told (empty: no notice).
struct ConfineDecision {
  bool confine = false;
  std::string why;
};
ConfineDecision blenderLaunchDecision(const std::string& apiKey, const std::string& executable);
// The same decision for adopting a running Blender, on every tool call: the service's switch
// is asked once per process, the rest afresh.
ConfineDecision blenderWantedMode(const std::string& apiKey, const std::string& executable);
void resetBlenderWantedModeForTesting();

// The notice of an unconfined Blender, and the process-wide once-per-reason rule.
std::string blenderUnconfinedNotice(const std::string& why);
// Remembers why this process's Blender runs unconfined (empty: nothing to tell).
void setBlenderUnconfinedReason(const std::string& why);
// The reason an adopted unconfined Blender runs so, unless this process knows one already.
void noteAdoptedUnconfinedBlender(const std::string& why);
// The notice this session has not been told yet for the Blender in use; nullopt when it
// runs confined, when there is nothing to tell, or it was told before.
std::optional<std::string> takeBlenderUnconfinedNotice();
void resetBlenderUnconfinedNoticesForTesting();

}  // namespace kavrino::blender
