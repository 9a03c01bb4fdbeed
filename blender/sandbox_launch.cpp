/*
 * Decides whether the next Blender runs confined, builds the command that confines it, and words
 * the notice given when it does not. The decision checks the override, the service's switch, the
 * window setting, a probe run and the latch in that order, and the first refusal supplies the
 * reason. The probe uses the same wrapper and parameters as a real launch, without a program to
 * execute, so it tests the same confinement. The switch's first answer, a conclusive probe result
 * and the reasons already told are kept for the life of the process, each under a mutex.
 */
#include "blender/sandbox_launch.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "blender/broker.h"
#include "blender/paths.h"
#include "blender/sandbox_exec.h"
#include "blender/sandbox_fallback.h"
#include "blender/sandbox_switch.h"
#include "platform/executable.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 60s;

// Confined wherever the kernel allows it, unless the user or the service says otherwise.
constexpr bool kBlenderConfinedByDefault = true;

// realpath needs the whole path to exist; one that does not is only cleaned, with links left in it
// unresolved.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return base::cleanPath(path);
}

std::string localTimeText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return buf;
}

// why is the latest reason set; told holds the reasons already shown, so that none is shown twice
// in one process.
struct NoticeState {
  std::mutex mu;
  std::string why;             // guarded by mu
  std::set<std::string> told;  // guarded by mu
};
NoticeState& notices() {
  static NoticeState* n = new NoticeState();
  return *n;
}

std::mutex gSupportMu;
std::optional<SandboxSupport> gSupport;  // guarded by gSupportMu

}  // namespace

std::string blenderPrivateTmpDir() { return base::joinPath(blenderRunDir(), "tmp"); }
std::string blenderCacheDir() { return base::joinPath(blenderRunDir(), "cache"); }
std::string blenderPythonPackagesDir() { return base::joinPath(blenderDataDir(), "python-packages"); }
std::string blenderAddonsDir() { return base::joinPath(blenderDataDir(), "addons"); }
std::string blenderScratchRoot() { return userDataDir().empty() ? "" : base::joinPath(blenderDataDir(), "work"); }
std::string blenderScratchFilesDir() { return base::joinPath(blenderScratchRoot(), "files"); }

void ensureBlenderRunDirs() {
  for (const auto& dir : {blenderRunDir(), blenderPrivateTmpDir(), blenderPythonPackagesDir(), blenderCacheDir(),
                          blenderAddonsDir(), blenderCheckpointRoot()}) {
    (void)base::makeDirs(dir, 0700);
  }
  ensureBlenderScratchDirs();
  cleanBlenderScratch();
}

std::optional<BlenderListenSocket> blenderListenSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  base::UniqueFd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port lets the kernel pick a free one, which getsockname reads back. Listening
  // already starts here, so a client that connects before anyone accepts waits in the queue rather
  // than being refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return BlenderListenSocket{std::move(owned), ntohs(addr.sin_port)};
}

std::optional<SandboxCommand> wrapBlenderSandbox(const std::string& executable, const std::vector<std::string>& args,
                                                 const std::string& adapter, bool probe) {
  auto self = platform::currentExecutablePath();
  if (!self) {
    KLOG("[BLENDER][SANDBOX] this executable cannot be named ({}); launching Blender unconfined", self.error().text());
    return std::nullopt;
  }
  // Links are resolved first so that BLENDER_APP is the real folder: /usr/bin/blender linked to
  // /opt/blender/blender gives /opt/blender, not /usr/bin.
  const std::string exe = canonical(executable);
  SandboxCommand cmd;
  cmd.program = *self;
  cmd.args = {kBlenderSandboxExecName};
  if (probe) cmd.args.push_back("--probe");
  auto param = [&](const char* name, const std::string& value) {
    cmd.args.push_back("-D");
    cmd.args.push_back(std::string(name) + "=" + value);
  };
  param("BLENDER_EXE", exe);
  param("BLENDER_APP", base::dirName(exe));
  param("BLENDER_DATA", canonical(blenderDataDir()));
  param("ADAPTER", canonical(adapter));
  // Left out when unknown, because the subcommand would accept "HOME=" as an empty value.
  if (std::string home = platform::homeDir(); !home.empty()) param("HOME", canonical(home));
  if (!probe) {
    cmd.args.push_back("--");
    cmd.args.push_back(exe);
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  }
  return cmd;
}

SandboxSupport runBlenderSandboxProbe(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds limit) {
  SandboxSupport support;
  base::SpawnOptions opts;
  opts.path = program;
  opts.args = args;
  opts.stdinMode = base::Stdio::Null;
  auto run = base::runCapture(opts, limit, 2s, nullptr, 64 << 10, true);
  // A probe that did not start or did not answer in time says nothing about the kernel, so it is
  // marked inconclusive and not remembered. An exit with a failure is an answer.
  if (!run) {
    support.failure = "probe: " + run.error().text();
    support.conclusive = false;
  } else if (run->timedOut) {
    support.failure = "probe: no answer after " + base::goDuration(limit);
    support.conclusive = false;
  } else if (run->status.success()) {
    support.ok = true;
  } else {
    // Prefers the step and error printed by the subcommand; an exit without that line, such as a
    // crash, falls back to the status text.
    support.failure = blenderSandboxFailureText(run->out).value_or("probe: " + run->status.text());
  }
  return support;
}

SandboxSupport blenderSandboxSupported(const std::string& executable) {
  // Held through the probe, so simultaneous launches wait for one result instead of each starting
  // their own; the wait can last about as long as kProbeLimit.
  std::lock_guard lock(gSupportMu);
  // The answer is kept per process, not per executable.
  if (gSupport) return *gSupport;
  SandboxSupport support;
  if (auto cmd = wrapBlenderSandbox(executable, {}, blenderAdapterScriptPath(), true); !cmd) {
    support.failure = "wrapper: this executable cannot be named";
  } else {
    // The probe takes a fraction of a second; the wide limit is for a machine so loaded
    // that starting this executable crawls.
    support = runBlenderSandboxProbe(cmd->program, cmd->args, kProbeLimit);
  }
  if (!support.ok) {
    KLOG("[BLENDER][SANDBOX] confinement is not possible here ({}); Blender runs unconfined{}", support.failure,
         support.conclusive ? "" : " this time, and the next launch probes again");
  }
  if (support.conclusive) gSupport = support;
  return support;
}

void resetBlenderSandboxSupportForTesting() {
  std::lock_guard lock(gSupportMu);
  gSupport.reset();
}

namespace {

std::mutex gWantedMu;
std::optional<SandboxSwitch> gWantedSwitch;  // guarded by gWantedMu: this process's first answer

// An override of false ends with no reason. An override of true skips the service's switch but not
// the window, probe and latch checks, so it cannot force confinement. freshSwitch reads the switch
// again instead of using this process's first answer.
ConfineDecision decide(const std::string& apiKey, const std::string& executable, bool freshSwitch) {
  auto word = blenderSandboxOverride();
  if (word && !*word) return {false, ""};
  if (!word) {
    if (!kBlenderConfinedByDefault) return {false, ""};
    SandboxSwitch sw;
    if (freshSwitch) {
      sw = blenderSandboxSwitch(apiKey);
    } else {
      std::lock_guard lock(gWantedMu);
      if (!gWantedSwitch) gWantedSwitch = blenderSandboxSwitch(apiKey);
      sw = *gWantedSwitch;
    }
    if (sw.disabled) return {false, sw.unknownReason};
  }
  if (base::env::get("KAVRINO_BLENDER_UI") == "1") {
    return {false, "not possible here: window: a Blender with its window needs the display's socket"};
  }
  // The probe comes before the latch, so a machine that cannot confine at all gives that reason
  // rather than a retry time.
  if (auto support = blenderSandboxSupported(executable); !support.ok) return {false, "not possible here: " + support.failure};
  if (auto latch = blenderSandboxFallbackActive()) {
    KLOG("[BLENDER][SANDBOX] the sandbox failed here recently ({}); launching Blender unconfined", latch->reason);
    if (latch->until == std::chrono::system_clock::time_point{}) {
      return {false, fmt::format("it failed here recently ({})", latch->reason)};
    }
    return {false, fmt::format("it failed here recently ({}); retried after {}", latch->reason,
                               localTimeText(latch->until))};
  }
  return {true, ""};
}

}  // namespace

ConfineDecision blenderLaunchDecision(const std::string& apiKey, const std::string& executable) {
  return decide(apiKey, executable, true);
}

// Pinned to the first switch answer, so the wanted mode does not change when the service flips the
// switch midway; override, window setting and latch are still read when the check gets that far.
ConfineDecision blenderWantedMode(const std::string& apiKey, const std::string& executable) {
  return decide(apiKey, executable, false);
}

void resetBlenderWantedModeForTesting() {
  std::lock_guard lock(gWantedMu);
  gWantedSwitch.reset();
}

std::string blenderUnconfinedNotice(const std::string& why) {
  return fmt::format(
      "Note: Blender is running without its sandbox ({}), so Python run in Blender can read and change the user's "
      "files and reach the network.",
      why);
}

// Replaces any earlier reason, and an empty one clears it; noteAdoptedUnconfinedBlender only fills
// an empty slot.
void setBlenderUnconfinedReason(const std::string& why) {
  auto& n = notices();
  std::lock_guard lock(n.mu);
  n.why = why;
}

void noteAdoptedUnconfinedBlender(const std::string& why) {
  if (why.empty()) return;
  auto& n = notices();
  std::lock_guard lock(n.mu);
  if (n.why.empty()) n.why = why;
}

std::optional<std::string> takeBlenderUnconfinedNotice() {
  if (blenderConfined.load()) return std::nullopt;
  std::string why;
  {
    // Copied out so the lock is free during the latch file read below; it is taken again to mark
    // the reason as told.
    auto& n = notices();
    std::lock_guard lock(n.mu);
    why = n.why;
  }
  if (why.empty()) {
    // An adopted unconfined Blender while the latch holds: another session fell back.
    if (!blenderSandboxOverride().value_or(kBlenderConfinedByDefault)) return std::nullopt;
    auto latch = blenderSandboxFallbackActive();
    if (!latch) return std::nullopt;
    why = latch->until == std::chrono::system_clock::time_point{}
              ? fmt::format("it failed here recently ({})", latch->reason)
              : fmt::format("it failed here recently ({}); retried after {}", latch->reason, localTimeText(latch->until));
  }
  auto& n = notices();
  std::lock_guard lock(n.mu);
  // The key is the whole reason text. A latch renewed with a later retry time makes a new text and
  // is told again; the same text is not.
  if (!n.told.insert(why).second) return std::nullopt;
  return blenderUnconfinedNotice(why);
}

void resetBlenderUnconfinedNoticesForTesting() {
  auto& n = notices();
  std::lock_guard lock(n.mu);
  n.why.clear();
  n.told.clear();
}

}  // namespace kavrino::blender
