/*
 * Finds a running Blender that this system launched, or starts one, and hands back a client for
 * its adapter. A call first tries to adopt the Blender that a state file names; failing that, it
 * launches under a process mutex and a file lock, trying adoption again after each wait. The
 * launch record pairs each pid with its start time, and both adoption and killing by pid rely on
 * it, so a state file alone is not believed. A confined launch that fails is noted and followed by
 * an unconfined one, with blenderConfined holding the current mode throughout.
 */
#include "blender/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blender/adapter_script.h"
#include "blender/folders.h"
#include "blender/install_hygiene.h"
#include "blender/install_manager.h"
#include "blender/pillow.h"
#include "blender/confined_marker.h"
#include "blender/fetch_channel.h"
#include "blender/paths.h"
#include "blender/recovery.h"
#include "blender/sandbox_exec.h"
#include "blender/sandbox_fallback.h"
#include "blender/sandbox_launch.h"
#include "platform/user_dirs.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// Ten seconds longer than one adapter startup wait, so a launch attempt that uses up its 120 s
// still fits inside it.
constexpr auto kLaunchLockWait = 130s;
constexpr auto kAdapterStartupWait = 120s;

std::mutex gLaunchMu;  // serialises launches inside this process

// Launched processes stay referenced so their reaper tasks keep running.
std::mutex gLaunchedMu;
std::vector<base::ProcessPtr> gLaunched;  // guarded by gLaunchedMu

// Read anew on every call. The answer picks the launch arguments and also decides which running
// Blender adoptFrom accepts, so a change of the variable rules out adopting a Blender of the other
// kind.
bool windowMode() { return base::env::get("KAVRINO_BLENDER_UI") == "1"; }

std::optional<RunningBlender> adoptFrom(const BlenderClient& client) {
  base::Json doc;
  if (!client.call("GET", "/health", nullptr, 3s, &doc)) return std::nullopt;
  auto health = parseBlenderHealth(doc);
  // Equal values mean a mismatch here: a background Blender when a window is wanted (true, true),
  // or a windowed one when it is not (false, false).
  if (!health.ok || health.background == windowMode()) return std::nullopt;
  return RunningBlender{client, std::move(health)};
}

// Changes the bytes a to z alone, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto p : list)
    if (base::startsWith(s, p)) return true;
  return false;
}
bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto p : list)
    if (base::endsWith(s, p)) return true;
  return false;
}

// The start time is what makes the pid usable as an identity: the system may give the same pid to
// another process after the first one exits.
struct LaunchRecord {
  int64_t pid;
  platform::processStartMicros start;
};

// A file that is absent, unreadable or not a JSON array counts as no records, and a malformed
// entry is skipped without losing the others.
std::vector<LaunchRecord> readLaunchRecords() {
  std::vector<LaunchRecord> out;
  auto text = base::readRegularFile(blenderLaunchRecordPath(), 1 << 20);
  if (!text) return out;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& e : *doc) {
    if (!e.is_object() || !e.contains("pid") || !e.contains("start")) continue;
    // The types are tested before get, which would throw on a string or an object; start must also
    // be a non-negative integer.
    if (!e["pid"].is_number_integer() || !e["start"].is_number_unsigned()) continue;
    out.push_back({e["pid"].get<int64_t>(), e["start"].get<uint64_t>()});
  }
  return out;
}

// Keeps the records of Blenders that still run as recorded, adds this one.
void recordLaunchedBlender(int64_t pid) {
  auto start = platform::processStartTime(static_cast<int>(pid));
  // Without a start time nothing is written, since a record without one could not tell this
  // process from a later one with its pid.
  if (!start) return;
  base::Json list = base::Json::array();
  for (const auto& r : readLaunchRecords()) {
    auto now = platform::processStartTime(static_cast<int>(r.pid));
    // Drops three kinds of entry: one with the new pid, which is stale and replaced below, one
    // whose process is gone, and one whose pid was reused. A record of pid 500 with start 1000
    // goes if pid 500 now has start 2000.
    if (r.pid == pid || !now || *now != r.start) continue;
    list.push_back({{"pid", r.pid}, {"start", r.start}});
  }
  list.push_back({{"pid", pid}, {"start", *start}});
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  if (auto s = base::atomicWriteFile(blenderLaunchRecordPath(), base::dumpJson(list), opts); !s) {
    KLOG("[BLENDER] could not record launched Blender pid={}: {}", pid, s.error().text());
  }
}

base::ProcessPtr gCurrentConfined;  // guarded by gLaunchedMu: the confined Blender this process launched last

// Takes the pointer out under the lock but signals and waits after releasing it, so the wait of up
// to 5 s does not hold up other users of gLaunchedMu. Taking it also means that a second call
// finds nothing to kill.
void killSurvivingConfinedBlender() {
  base::ProcessPtr old;
  {
    std::lock_guard lock(gLaunchedMu);
    old = std::move(gCurrentConfined);
  }
  if (!old || !old->running()) return;
  stopConfinedBlenderOnPurpose(old->pid());
  (void)old->signal(SIGKILL);
  (void)old->waitFor(5s);
}

// The subcommand's failure line that this launch's Blender left in the log.
std::optional<std::string> sandboxFailureSince(off_t logOffset) {
  // O_NOFOLLOW makes the open fail if the log path itself is a symbolic link.
  int fd = ::open(blenderLogPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(64 << 10, '\0');
  // Reads from the offset noted before the spawn, so a failure line left by an earlier launch is
  // not taken for this one's. At most the first 64 KiB written since then are searched.
  ssize_t n = ::pread(fd, text.data(), text.size(), logOffset);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return blenderSandboxFailureText(text);
}

// Prepares the token, environment and arguments, spawns Blender, then polls until its adapter
// answers, it exits or the startup wait runs out. The caller holds gLaunchMu and the file lock,
// because the token, state and log files are shared by all launches.
base::Result<BlenderClient> launchBlenderOnce(const std::string& key, const std::string& executable,
                                              const std::string& script, bool confined) {
  if (auto text = base::readRegularFile(script)) {
    base::AtomicWriteOptions opts;
    opts.mode = 0600;
    (void)base::atomicWriteFile(blenderLaunchedAdapterPath(), *text, opts);  // only the restart's fallback uses it
  }
  auto raw = base::secureRandomBytes(32);
  if (!raw) return base::fail(raw.error());
  // The 32 random bytes become 64 hex digits. Blender gets the token through its environment and
  // clients through the file, so the file is written before the spawn; adoptRunningBlender gives
  // up when it cannot read it.
  std::string token = base::hexEncode(*raw);
  base::AtomicWriteOptions tokenOpts;
  tokenOpts.mode = 0600;
  if (auto s = base::atomicWriteFile(blenderTokenPath(), token, tokenOpts); !s) return base::fail(s.error());
  startBlenderPillowInstall();
  cleanBlenderInstallBeforeLaunch(platform::osName(), executable);
  ::unlink(blenderStatePath().c_str());
  if (confined) ensureBlenderRunDirs();

  std::vector<std::string> extra = {"KAVRINO_BLENDER_TOKEN=" + token, "KAVRINO_BLENDER_STATE=" + blenderStatePath(),
                                    "KAVRINO_BLENDER_ADDONS=" + blenderAddonsDir(), "PYTHONDONTWRITEBYTECODE=1"};
  auto env = blenderLaunchEnv(platform::osName(), base::env::environment(), extra, confined);
  auto args = blenderLaunchArgs(script, blenderExecutableVersion(executable), windowMode());

  base::SpawnOptions opts;
  opts.path = executable;
  opts.args = args;
  std::optional<BlenderListenSocket> listener;
  std::optional<base::UniqueFd> fetchEnd;
  if (confined) {
    auto cmd = wrapBlenderSandbox(executable, args, script);
    if (!cmd) return base::fail(base::Error(kBlenderSandboxWrapError, "sandbox_wrap"));
    // The earlier confined Blender is killed before the state file and its temporary file are
    // removed, because while it runs it could write them again after the unlink.
    killSurvivingConfinedBlender();
    ::unlink(blenderStatePath().c_str());
    ::unlink((blenderStatePath() + ".tmp").c_str());
    opts.path = cmd->program;
    opts.args = cmd->args;
    listener = blenderListenSocket();
    // The listening socket is opened on this side and inherited by Blender. If there is none, the
    // launch goes on without the descriptors and variables below, the fetch channel included.
    if (listener) {
      // The number given here must agree with KAVRINO_BLENDER_LISTEN_FD, as the 4 below must with
      // KAVRINO_BLENDER_FETCH_FD.
      opts.passFds.push_back({listener->fd.get(), 3});
      env.push_back("KAVRINO_BLENDER_LISTEN_FD=3");
      env.push_back(fmt::format("KAVRINO_BLENDER_PORT={}", listener->port));
      fetchEnd = newBlenderRobloxFetchConn();
      if (fetchEnd) {
        opts.passFds.push_back({fetchEnd->get(), 4});
        env.push_back("KAVRINO_BLENDER_FETCH_FD=4");
      }
    }
  }
  // Assigned only now because the confined branch may still have added the descriptor and port
  // variables to env.
  opts.env = env;

  // This reading sets the deadline and the reported startup time; the one from base::clock() is
  // only handed to the exit watch.
  const auto started = std::chrono::steady_clock::now();
  const auto startedOnClock = base::clock().steadyNow();
  int logFd = ::open(blenderLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Taken before the spawn, so everything this Blender writes lies at or after it.
  const off_t logOffset = logFd >= 0 ? ::lseek(logFd, 0, SEEK_END) : 0;
  KLOG("[BLENDER] launch sandboxed={} ({})", confined, platform::osName());
  opts.stdinMode = base::Stdio::Null;
  opts.stdoutMode = logFd >= 0 ? base::Stdio::File : base::Stdio::Null;
  opts.stderrMode = logFd >= 0 ? base::Stdio::MergeWithStdout : base::Stdio::Null;
  opts.outputFd = logFd;
  // With a group and session of its own, Blender does not get terminal signals meant for this
  // process's group, such as the one from Ctrl-C.
  opts.newProcessGroup = true;
  opts.newSession = true;
  auto proc = startBlenderProcess(opts);
  if (logFd >= 0) ::close(logFd);
  // A copy left open here would keep the port listening after Blender itself had exited.
  listener.reset();  // Blender holds its own copies now
  fetchEnd.reset();
  if (!proc) {
    if (blenderBlockedByAppControl(platform::osName(), proc.error())) {
      return base::fail(blenderAppControlBlockedText(base::baseName(executable)));
    }
    auto err = fmt::format("could not start Blender ({}): {}", executable, proc.error().text());
    if (confined) KLOG("[BLENDER][SANDBOX] confined launch failed: {}", err);
    return base::fail(err);
  }
  {
    std::lock_guard lock(gLaunchedMu);
    gLaunched.push_back(*proc);
    // Remembered so that the next confined launch can kill this Blender first if it still runs.
    if (confined) gCurrentConfined = *proc;
  }
  // Must come before the polling below: connectRunningBlender accepts only a pid that is in the
  // launch record with its current start time.
  recordLaunchedBlender((*proc)->pid());
  // The state file goes with the Blender it names, so no later call sends anything to
  // whatever takes its port next.
  // Without the watch the state stays; the next call's ownership check discards it.
  base::startDetachedOrLog("[BLENDER]", "the Blender exit watch", [proc = *proc, statePath = blenderStatePath()] {
    if (!proc->wait()) return;
    // By the time this Blender exits, a newer one may have written its own state to the same path,
    // so the files are removed only if the state still names this pid.
    if (readBlenderStateAt(statePath).state.pid != proc->pid()) return;
    ::unlink(statePath.c_str());
    ::unlink((statePath + ".busy").c_str());
  });
  auto failConfined = [&](std::string err) -> base::Result<BlenderClient> {
    if (confined) KLOG("[BLENDER][SANDBOX] confined launch failed: {}", err);
    return base::fail(std::move(err));
  };
  if (confined) {
    // The marker was written with pid 0 before the launch and is written again now that the pid is
    // known. If that fails, Blender is killed and the launch counts as failed, which sends the
    // caller to the unconfined attempt.
    if (auto s = markBlenderConfined((*proc)->pid()); !s) {
      stopConfinedBlenderOnPurpose((*proc)->pid());
      (void)(*proc)->signal(SIGKILL);
      return failConfined(fmt::format("could not record the sandboxed Blender ({})", s.error().text()));
    }
  }

  const auto deadline = started + kAdapterStartupWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The wait serves as the pause between two connection tries and ends early when Blender exits,
    // so a crash is reported at once instead of after 120 s.
    if (auto exit = (*proc)->waitFor(300ms)) {
      if (confined) {
        // A sandbox failure found in the log explains the exit better than the exit status, so it
        // takes precedence.
        if (auto why = sandboxFailureSince(logOffset)) {
          return failConfined(fmt::format("Blender's sandbox could not be applied ({})", *why));
        }
      }
      return failConfined(fmt::format("Blender ({}) exited during startup: {}", executable, exit->text()));
    }
    // Success means more than an open port: the process passed the ownership check and answered
    // /health in the wanted window mode.
    if (auto client = connectRunningBlender()) {
      if (confined) {
        reportBlenderSandboxEvent(key, "confined_ok", "",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started));
        // A blank key gets no exit watch.
        if (!base::trimSpaceCopy(key).empty()) watchConfinedBlenderExit(key, *proc, startedOnClock);
      }
      checkBlenderFolders(*client);
      return *client;
    }
  }
  // A confined Blender that never answered is killed, since the caller goes on to start an
  // unconfined one. An unconfined one is left running, and a later call may still adopt it.
  if (confined) {
    stopConfinedBlenderOnPurpose((*proc)->pid());
    (void)(*proc)->signal(SIGKILL);
  }
  return failConfined(fmt::format("Blender ({}) started but the Kavrino adapter did not come up within {}", executable,
                                  base::goDuration(kAdapterStartupWait)));
}

}  // namespace

// Launches go through this variable, so a function assigned to it replaces the real spawn.
std::function<base::Result<base::ProcessPtr>(const base::SpawnOptions&)> startBlenderProcess =
    [](const base::SpawnOptions& opts) { return base::Process::spawn(opts); };

std::function<bool(int64_t)> blenderProcessRunning = [](int64_t pid) {
  // The range is checked before the cast to int, which could otherwise turn a large value into
  // another process's pid: 4294967297 would become 1.
  return pid > 0 && pid < INT32_MAX && platform::processRunningAs(static_cast<int>(pid), "blender");
};

namespace {

// The kernel's socket tables list every socket of the machine, so on a busy one reading
// them costs tens of milliseconds, and every Blender call asks whether the state file's
// process holds its port. The answer is remembered with that process (pid and start time)
// and the socket's inode, and each call rechecks both halves cheaply: the process still
// holds that socket (its descriptors alone), and the socket still listens on the port (the
// kernel's diagnostics for that port's listeners alone). Holding is not enough: a listener
// shut down with its descriptor kept leaves LISTEN and frees its port for another account,
// and may listen again elsewhere. While it listens, no other account can listen on its port.
// A Blender that exited, was replaced, or closed or shut down its listener fails the
// recheck and is judged in full again, as is every call the diagnostics do not answer.
struct ListenerProof {
  int64_t pid = 0;
  platform::processStartMicros start = 0;
  int port = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};
std::mutex gListenerProofMu;
std::optional<ListenerProof> gListenerProof;  // guarded by gListenerProofMu

bool holdsOwnListener(int64_t pid, platform::processStartMicros start, int port) {
  const uint32_t uid = ::getuid();
  // Zero stands for no remembered proof and leads straight to the full lookup.
  uint64_t known = 0;
  {
    // Held only to copy the inode out; the kernel queries below run without the lock, so one slow
    // lookup does not block other callers.
    std::lock_guard lock(gListenerProofMu);
    if (gListenerProof && gListenerProof->pid == pid && gListenerProof->start == start &&
        gListenerProof->port == port && gListenerProof->uid == uid) {
      known = gListenerProof->inode;
    }
  }
  // An unanswered diagnostics query counts as a no, which costs a full lookup but never accepts a
  // listener unproved.
  if (known != 0 && platform::processHoldsSocket(static_cast<int>(pid), known) &&
      platform::socketListensOn(known, port, uid).value_or(false)) {
    return true;
  }
  auto inode = platform::processListenerInode(static_cast<int>(pid), port, uid);
  std::lock_guard lock(gListenerProofMu);
  if (inode) {
    gListenerProof = ListenerProof{pid, start, port, uid, *inode};
  } else if (gListenerProof && gListenerProof->pid == pid) {
    // Only a proof for this same pid is dropped, so a failed check of another process leaves a
    // good one in place.
    gListenerProof.reset();
  }
  return inode.has_value();
}

}  // namespace

// Believes a state only when its pid is in the launch record, still has the recorded start time
// and holds the listener on the stated port. The socket check comes last because it can be the
// slowest.
bool stateNamesOurBlender(const BlenderState& state) {
  if (state.pid <= 0 || state.pid >= INT32_MAX || state.port < 1) return false;
  auto recorded = recordedBlenderStart(state.pid);
  if (!recorded) return false;
  auto now = platform::processStartTime(static_cast<int>(state.pid));
  if (!now || *now != *recorded) return false;
  return holdsOwnListener(state.pid, *now, state.port);
}

std::optional<LiveBlenderState> liveBlenderState() {
  const bool confined = blenderConfined.load();
  // Looks in the current mode's file first, then in the other's, so a Blender launched in the
  // other mode is still found. With confined true the order is the run state, then the legacy
  // state.
  for (bool runState : {confined, !confined}) {
    const std::string path = runState ? blenderRunStatePath() : blenderLegacyStatePath();
    auto read = readBlenderStateAt(path);
    // Skipped only if both values are unusable. A state with port 8000 and pid 0 goes on to the
    // ownership check, fails it and is removed.
    if (read.state.port < 1 && read.state.pid <= 0) continue;  // nothing there, or nothing usable
    if (!stateNamesOurBlender(read.state)) {
      // Whatever holds the port now is not a Blender this system launched: it never gets
      // the token, the agent's code or a checkpoint.
      KLOG("[BLENDER] discarding {}: pid {} is not a running Blender of ours listening on port {}", path,
           read.state.pid, read.state.port);
      ::unlink(path.c_str());
      ::unlink((path + ".busy").c_str());
      continue;
    }
    return LiveBlenderState{path, std::move(read), runState};
  }
  return std::nullopt;
}

// Besides returning the client, this switches blenderConfined to the mode of the Blender it found,
// so callers should expect that shared value to change.
std::optional<RunningBlender> adoptRunningBlender() {
  if (!base::readRegularFile(blenderTokenPath(), 4096)) return std::nullopt;
  auto live = liveBlenderState();
  if (!live || !live->read.client) return std::nullopt;
  auto adopted = adoptFrom(*live->read.client);
  if (!adopted) return std::nullopt;
  blenderConfined = live->confined;
  if (live->confined) {
    // A marker that cannot be written is only logged here, unlike in a launch, because the Blender
    // already runs and has answered.
    if (auto s = markBlenderConfined(0); !s) KLOG("[BLENDER][SANDBOX] adopted a sandboxed Blender but {}", s.error().text());
  }
  return adopted;
}

std::optional<BlenderClient> connectRunningBlender() {
  auto adopted = adoptRunningBlender();
  if (!adopted) return std::nullopt;
  return adopted->client;
}

// Sends no health request, so it also returns the client of a Blender that is ours but does not
// answer. It leaves blenderConfined alone.
std::optional<BlenderClient> ownedRunningBlender() {
  auto live = liveBlenderState();
  if (!live) return std::nullopt;
  return live->read.client;
}

base::Result<std::string> resolveBlenderExecutable() {
  std::string path = base::env::trimmed("KAVRINO_BLENDER_PATH");
  if (!path.empty()) {
    if (blenderFileExists(path)) return path;
    // A configured path that does not exist is an error, not a reason to fall back to the managed
    // install, so the setting is not silently ignored.
    return base::fail(fmt::format("KAVRINO_BLENDER_PATH is set to {}, which does not exist", base::goQuote(path)));
  }
  auto wait = blenderInstallTimings().wait;
  return ensureManagedBlenderInstalled(wait.count() > 0 ? wait : blenderInstallWaitBudget());
}

base::Result<base::FileLock> acquireBlenderLock(const std::string& path, std::chrono::milliseconds maxAge) {
  if (auto s = base::makeDirs(blenderDataDir(), 0700); !s) return base::fail(s.error());
  auto lock = base::FileLock::acquire(nullptr, path, maxAge, 300ms);
  if (!lock) {
    // A busy lock gets a message that says what is being waited for; other errors pass through
    // unchanged.
    if (lock.error().hasKind("busy")) {
      return base::fail("timed out waiting for another session to start or restart Blender");
    }
    return base::fail(lock.error());
  }
  return lock;
}

base::Result<BlenderClient> connectOrLaunchBlender(const std::string& key, const ScriptProvider& script) {
  return connectOrLaunchBlenderMode(key, script, std::nullopt);
}

// Tries to connect before any waiting, after taking the mutex and after taking the file lock,
// since another thread or process may have launched Blender meanwhile; without the later tries
// each waiter would start one more. The executable is resolved before the mutex is taken, so a
// long install does not hold it. An empty mode leaves the choice of confinement to
// blenderLaunchDecision.
base::Result<BlenderClient> connectOrLaunchBlenderMode(const std::string& key, const ScriptProvider& script,
                                                       std::optional<bool> mode) {
  if (auto c = connectRunningBlender()) return *c;
  auto executable = resolveBlenderExecutable();
  if (!executable) return base::fail(executable.error());
  std::lock_guard mu(gLaunchMu);
  if (auto c = connectRunningBlender()) return *c;
  auto lock = acquireBlenderLock(blenderLockPath(), kLaunchLockWait);
  if (!lock) return base::fail(lock.error());
  if (auto c = connectRunningBlender()) return *c;
  if (!mode) {
    // A Blender of ours that runs and listens but did not answer is busy or stuck, not gone:
    // another one beside it would be a second Blender on one data folder. A stuck one is
    // replaced by the recovery that the next call's inspection starts. (A restart names its
    // mode and has stopped the old Blender itself.)
    auto unresponsive = unresponsiveBlenderPID();
    if (!unresponsive) return base::fail(unresponsive.error());
    if (*unresponsive > 0) {
      return base::fail(fmt::format("Blender (process {}) is running but did not answer; try again in a moment", *unresponsive));
    }
    // Blender may have begun to answer since the last try, and then it is used instead of starting
    // a second one.
    if (auto c = connectRunningBlender()) return *c;
  }
  auto decision = mode ? ConfineDecision{*mode, ""} : blenderLaunchDecision(key, *executable);
  bool confined = decision.confine;
  std::string why = decision.why;
  if (confined) {
    // The marker has to exist before a confined launch; if it cannot be written, the launch goes
    // on unconfined with the reason kept in why.
    if (auto s = markBlenderConfined(0); !s) {
      noteBlenderSandboxFallback(key, "marker", s.error().text());
      why = "it failed: marker: " + s.error().text();
      confined = false;
    }
  }
  // Set before launching because the startup polling runs liveBlenderState, which looks first in
  // the state file of this mode.
  blenderConfined = confined;
  cleanStaleBlenderStages();
  auto path = script();
  if (!path) return base::fail(path.error());
  if (confined) {
    // Starts out as a failure, so that the forcing variable simply skips the launch and the
    // ordinary fallback below runs with this text as its reason.
    base::Result<BlenderClient> attempt = base::fail("forced sandbox launch failure (KAVRINO_BLENDER_SANDBOX_FORCE_FAIL)");
    if (base::env::get("KAVRINO_BLENDER_SANDBOX_FORCE_FAIL") != "1") attempt = launchBlenderOnce(key, *executable, *path, true);
    if (attempt) {
      setBlenderUnconfinedReason("");
      return attempt;
    }
    const std::string stage = attempt.error().hasKind("sandbox_wrap") ? "wrap" : "launch";
    noteBlenderSandboxFallback(key, stage, attempt.error().text());
    why = fmt::format("it failed: {}: {}", stage, attempt.error().text());
    blenderConfined = false;
  }
  auto launched = launchBlenderOnce(key, *executable, *path, false);
  if (launched) {
    // The marker is cleared only once an unconfined Blender is up. If this attempt fails too, its
    // error is what the caller gets, and the confined failure is found in the fallback note.
    clearBlenderConfined();
    setBlenderUnconfinedReason(why);
  }
  return launched;
}

base::Result<BlenderClient> ensureBlender(const std::string& key) {
  // Capturing key by reference works because the script provider is called before
  // connectOrLaunchBlender returns.
  return connectOrLaunchBlender(key, [&key] { return ensureBlenderAdapterScript(key); });
}

// Matches without regard to case by prefix, whole name or suffix: "github_token" and "My_Api_Key"
// are held back, while "TOKENIZER" passes. The KAVRINO_ prefix means this system's own settings
// reach Blender only when blenderLaunchEnv adds them.
bool blenderEnvIsSecret(std::string_view rawName) {
  std::string name = upperAscii(rawName);
  if (startsWithAny(name, {"PYTHON", "ANTHROPIC_", "OPENAI_", "CODEX_", "CLAUDE_", "KAVRINO_"})) return true;
  static const std::set<std::string, std::less<>> exact = {
      "TOKEN", "APIKEY", "PASSWD", "SECRET", "API_KEY", "GH_TOKEN", "HF_TOKEN", "PASSWORD", "NPM_TOKEN",
      "AUTH_TOKEN", "SECRET_KEY", "PRIVATE_KEY", "GITHUB_TOKEN", "GITLAB_TOKEN", "ACCESS_TOKEN", "DATABASE_URL",
      "CLIENT_SECRET", "SSH_AUTH_SOCK", "AWS_ACCESS_KEY_ID", "AWS_SESSION_TOKEN", "AZURE_CLIENT_SECRET",
      "AWS_SECRET_ACCESS_KEY", "HUGGING_FACE_HUB_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS"};
  if (exact.count(name)) return true;
  return endsWithAny(name, {"_API_KEY", "_APIKEY", "_SECRET", "_SECRET_KEY", "_TOKEN", "_ACCESS_TOKEN", "_AUTH_TOKEN",
                            "_PASSWORD", "_PASSWD", "_PRIVATE_KEY"});
}

std::vector<std::string> blenderLaunchEnv(const std::string& /*system*/, const std::vector<std::string>& environment,
                                          const std::vector<std::string>& extra, bool confined) {
  std::vector<std::string> additions;
  if (confined) {
    additions.push_back("KAVRINO_BLENDER_FILES=" + blenderScratchFilesDir());
    additions.push_back("TMPDIR=" + blenderPrivateTmpDir());
    additions.push_back("KAVRINO_BLENDER_PYTHON_PACKAGES=" + blenderPythonPackagesDir());
    additions.push_back("XDG_CACHE_HOME=" + blenderCacheDir());
  } else {
    additions.push_back("KAVRINO_BLENDER_FILES=" + kavrinoFolder("Blender", "files"));
  }
  for (const auto& e : extra) additions.push_back(e);
  std::set<std::string, std::less<>> overridden;
  // Names set here win over inherited ones, whose entries are dropped so that the name does not
  // appear twice. An inherited TMPDIR=/tmp is replaced in a confined launch and kept in an
  // unconfined one.
  for (const auto& a : additions) overridden.insert(a.substr(0, a.find('=')));
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    size_t eq = entry.find('=');
    // Skips entries with no "=" or with nothing before it, as they have no name to judge.
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(entry.data(), eq);
    if (blenderEnvIsSecret(name) || overridden.count(name)) continue;
    out.push_back(entry);
  }
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

std::string blenderExecutableVersion(const std::string& executable) {
  struct stat st;
  if (::stat(executable.c_str(), &st) != 0) return "";
  // The modification time is part of the key, so a Blender upgraded in place under the same path
  // is probed again.
  const std::string cacheKey = fmt::format("{}\n{}.{}", executable, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  static std::mutex mu;
  static std::map<std::string, std::string> cache;  // guarded by mu
  // Held through the probe, so callers that arrive together start one Blender for the version and
  // the others read the cached answer.
  std::lock_guard lock(mu);
  if (auto it = cache.find(cacheKey); it != cache.end()) return it->second;
  base::SpawnOptions opts;
  opts.path = executable;
  opts.args = {"--version"};
  std::vector<std::string> env;
  for (const auto& e : base::env::environment()) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0 && !blenderEnvIsSecret(std::string_view(e.data(), eq))) env.push_back(e);
  }
  opts.env = env;
  std::string version;
  // Blender loads its whole runtime to print its version, so on a busy machine this takes
  // about as long as a start: it gets the time a start gets.
  auto run = base::runCapture(opts, kAdapterStartupWait, 2s, nullptr, 64 << 10, true);
  if (run) {
    // Takes the number from a line that begins with the name: "Blender 4.2.1 LTS" gives "4.2.1".
    static const re2::RE2 pattern("(?m)^Blender (\\d+(?:\\.\\d+)*)");
    re2::RE2::PartialMatch(run->out, pattern, &version);
  }
  if (version.empty()) {
    // Not remembered: a probe that failed once (a busy machine, a start that could not be
    // made) would otherwise choose the arguments of every later launch of this Blender.
    KLOG("[BLENDER] could not read the version of {}: {}", executable,
         !run ? run.error().text()
              : run->timedOut ? fmt::format("no answer within {}", base::goDuration(kAdapterStartupWait))
                              : fmt::format("no version in its output ({})", run->status.text()));
    return version;
  }
  cache[cacheKey] = version;
  return version;
}

std::vector<std::string> blenderLaunchArgs(const std::string& script, const std::string& blenderVersion, bool windowed) {
  std::vector<std::string> args;
  if (!windowed) args = {"--background", "--factory-startup"};
  // An unknown version is treated as new enough. "4.1.0" leaves the flag out, "4.2" and later get
  // it.
  if (blenderVersion.empty() || blenderVersionAtLeast(blenderVersion, "4.2")) args.push_back("--online-mode");
  // Blender handles its arguments in order, so the options stand before --python, whose value, the
  // script, must follow directly. The first flag lets its Python honour variables such as
  // PYTHONDONTWRITEBYTECODE, which the launch sets.
  for (const char* a : {"--python-use-system-env", "--python"}) args.push_back(a);
  args.push_back(script);
  return args;
}

// Compares part by part as numbers, as far as want has parts: "4.10" is at least "4.2" because 10
// > 2, "4.2.1" is too because both wanted parts are equal, and "4" is not because its missing part
// counts as 0.
bool blenderVersionAtLeast(std::string_view have, std::string_view want) {
  auto part = [](const std::vector<std::string_view>& parts, size_t i) -> int64_t {
    if (i >= parts.size()) return 0;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
    // A part that is not wholly a number, such as "2b", or that overflows counts as 0.
    return ec == std::errc() && p == parts[i].data() + parts[i].size() ? v : 0;
  };
  auto h = base::split(have, '.');
  auto w = base::split(want, '.');
  for (size_t i = 0; i < w.size(); ++i) {
    int64_t a = part(h, i), b = part(w, i);
    if (a != b) return a > b;
  }
  return true;
}

std::optional<platform::processStartMicros> recordedBlenderStart(int64_t pid) {
  for (const auto& r : readLaunchRecords())
    if (r.pid == pid) return r.start;
  return std::nullopt;
}

base::Status killBlenderProcess(int64_t pid) {
  auto start = recordedBlenderStart(pid);
  // The launch record (which a confined Blender cannot write) names the pid with its start
  // time, whatever state file named it.
  if (!start) return base::fail(fmt::format("process {} was not started by Kavrino; not signalling it", pid));
  // Announced before the signal, as at the other kills here, so that the notice is in place by the
  // time the process exits.
  stopConfinedBlenderOnPurpose(pid);
  // Passing the recorded start time ties the signal to the launched process and not to a later one
  // with the same pid.
  return platform::signalIfSame(static_cast<int>(pid), *start, SIGKILL);
}

bool waitBlenderProcessExit(int64_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Checked before the deadline, so a wait of zero still looks once and an exit during the last
    // sleep counts as success.
    if (!blenderProcessRunning(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace kavrino::blender
