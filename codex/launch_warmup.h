// The Codex launch warm-up and the codex-used marker. The first Codex prompt after the
// server starts pays for preparing the managed runtime (verifying the executable and
// copying it, with its code-mode host, into a per-release launch copy). On a machine
// where Codex was used before (the marker <KAVRINO_USERDATA>/state/codex-used), that work
// starts as soon as the desktop hands over its API key, so the launch finds the copy
// ready. Both are "startup" features of the first-output switch. Also the launch step
// timer of the warm-up and the persistent launch.
//
// Threading: at most one warm-up task runs; the warm-up lock guards only its running
// flag and signals and is never held while waiting. Staging holds the runtime-copy lock,
// so a launch that needs the copy waits for it instead of copying in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "runtimes/codex_integrity.h"

namespace kavrino::codex {

// "verify=40 stage=1200": whole milliseconds since the previous mark.
class codexLaunchStepTimer {
 public:
  void mark(const std::string& step);
  const std::string& text() const { return steps_; }
  // "[CODEX][LAUNCH] steps_ms <steps>".
  void log() const;

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string steps_;
};

// <KAVRINO_USERDATA>/state/codex-used; empty when the variable is blank.
std::string codexUsedMarkerPath();
// Writes the marker (0600, in a 0700 folder, one RFC 3339 line) when missing; acts once per
// process, errors ignored.
void noteCodexUsedOnThisMachine();
bool codexUsedOnThisMachine();

// On a machine with the marker, starts the warm-up task unless one runs: it waits up to
// 5 s for the site's switch, and warms the runtime when "startup" is not disabled.
void startCodexLaunchWarmup(const std::string& apiKey, const std::string& reason);
// Asks a running warm-up to stop and waits up to timeout: true when it ended (or none ran).
bool stopCodexLaunchWarmup(std::chrono::milliseconds timeout);
// The shutdown's runtime-copy clean-up has begun, or the running warm-up was asked to stop.
bool codexWarmupStopRequested();
// One warm-up of the managed runtime; a Codex found elsewhere is left alone, silently.
void warmCodexLaunchRuntime(const std::string& reason);
// Stages the launch copy under the runtime-copy lock; false at the first failing step or
// stop request.
bool warmStageCodexRuntime(const std::string& binaryPath);

// The runtime operations the warm-up calls; tests replace them.
struct codexWarmupRuntime {
  std::function<base::Result<std::string>()> findBinary;
  std::function<std::optional<std::string>()> managedBinaryPath;
  std::function<runtimes::codexIntegrityVerdict(const std::string& path)> integrity;
  std::function<bool(const std::string& path)> installedComplete;
  std::function<int(const std::string& path)> pairVerdict;  // 2: different releases
  std::function<base::Result<std::string>(const std::string& path)> copyDir;
  std::function<base::Status(const std::string& source, const std::string& destination)> copyFile;
};
codexWarmupRuntime& codexWarmupRuntimeOps();
void resetCodexWarmupRuntimeOpsForTesting();
// Lets noteCodexUsedOnThisMachine act again.
void resetCodexUsedNoteForTesting();

}  // namespace kavrino::codex
