// Finding, adopting and launching the one shared headless Blender. A launch runs under the
// process-wide launch mutex and the cross-process `launch.lock` (flock), re-checking for a
// running Blender after each; it writes a fresh token, starts Blender with a scrubbed
// environment (no secret, the token only in the environment), stdin from /dev/null and
// both output streams to `blender.log`, records the pid with its kernel start time, and
// waits up to 2 minutes for the adapter to answer.
//
// A launch is confined (blender-sandbox-exec in front of Blender, descriptors 3 and 4) when
// the sandbox switch, this machine and the fallback latch allow it; a confined launch that
// fails is reported, latched and followed at once by an unconfined one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "blender/client.h"
#include "platform/process_inspect.h"

namespace kavrino::blender {

// The error of a confined launch whose wrapper command cannot be built.
inline constexpr const char* kBlenderSandboxWrapError = "Blender's sandbox wrapper could not be built";

using ScriptProvider = std::function<base::Result<std::string>()>;

// A client of a Blender that runs now, answers and matches the window mode.
std::optional<BlenderClient> connectRunningBlender();
// As above, with the health answer that admitted it.
struct RunningBlender {
  BlenderClient client;
  BlenderHealth health;
};
std::optional<RunningBlender> adoptRunningBlender();
// The client of the Blender that the state names, after the ownership checks of
// liveBlenderState but without asking the adapter anything: for a request that shows by
// itself whether Blender answers.
std::optional<BlenderClient> ownedRunningBlender();

// The state of the Blender that runs now, from whichever state file names it (the current
// mode's first): its pid is a live Blender this system launched (pid with start time) that
// holds the socket listening on its port, made by this user. A state file that fails this
// is removed with its busy file before anything is sent to the port.
struct LiveBlenderState {
  std::string path;
  BlenderStateRead read;
  bool confined = false;  // found in the run folder, where only a confined Blender writes
};
std::optional<LiveBlenderState> liveBlenderState();
base::Result<BlenderClient> ensureBlender(const std::string& key);
base::Result<BlenderClient> connectOrLaunchBlender(const std::string& key, const ScriptProvider& script);
// As above with the mode the caller decided (confined or not); nullopt decides here.
base::Result<BlenderClient> connectOrLaunchBlenderMode(const std::string& key, const ScriptProvider& script,
                                                       std::optional<bool> mode);

// KAVRINO_BLENDER_PATH when it names a file; else the managed Blender, waited for within
// the tool call's install budget.
base::Result<std::string> resolveBlenderExecutable();

// flock(2) on path, tried every 300 ms for at most maxAge ("timed out waiting for another
// session to start or restart Blender").
base::Result<base::FileLock> acquireBlenderLock(const std::string& path, std::chrono::milliseconds maxAge);

// Secret-looking variable names, and the environment a launched Blender gets.
bool blenderEnvIsSecret(std::string_view name);
std::vector<std::string> blenderLaunchEnv(const std::string& system, const std::vector<std::string>& environment,
                                          const std::vector<std::string>& extra, bool confined);

// The version `blender --version` prints ("3.4.1"), read once per executable path and
// modification time; empty when unreadable, and then asked again on the next call.
std::string blenderExecutableVersion(const std::string& executable);
// --online-mode makes a Blender older than 4.2 take it for a file to open and quit.
std::vector<std::string> blenderLaunchArgs(const std::string& script, const std::string& blenderVersion, bool windowed);
// Dotted versions compared part by part over want's parts; missing or non-numeric parts are 0.
bool blenderVersionAtLeast(std::string_view have, std::string_view want);

// The process starter; replaceable in tests.
extern std::function<base::Result<base::ProcessPtr>(const base::SpawnOptions&)> startBlenderProcess;

// Pids this system launched, with their start times; only these are ever signalled.
std::optional<platform::processStartMicros> recordedBlenderStart(int64_t pid);
// Running check: alive, not a zombie, its command name holds "blender".
extern std::function<bool(int64_t)> blenderProcessRunning;
// SIGKILL, only to a recorded Blender whose start time still matches.
base::Status killBlenderProcess(int64_t pid);
// True as soon as the process no longer runs as Blender (checked every 200 ms).
bool waitBlenderProcessExit(int64_t pid, std::chrono::milliseconds wait);

}  // namespace kavrino::blender
