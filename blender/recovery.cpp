/*
 * Supplies a Blender client for a tool call and replaces a Blender that is stuck or silent.
 * connectUsableBlender inspects what runs, launches if nothing does, waits out a recovery
 * elsewhere and then matches the confinement mode. Trouble goes to recoverBlender, which inspects
 * again under a mutex and a lock file before replaceStuckBlender stops the process, relaunches it
 * and reopens the newest fitting checkpoint. What the session should know about a restart is left
 * as a notice on the proxy.
 */
#include "blender/recovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <re2/re2.h>
#include <thread>

#include "base/env.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/path.h"
#include "base/strings.h"
#include "blender/launch.h"
#include "blender/paths.h"
#include "blender/sandbox_launch.h"
#include "blender/restart.h"
#include "blender/safe_files.h"
#include "mcp/proxy.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// Serves both as the longest wait for another session's recovery and as the limit handed to
// acquireBlenderLock.
constexpr auto kRecoverLockAge = 290s;
constexpr auto kProcessExitWait = 10s;
constexpr int kUsablePasses = 3;

std::mutex gRecoveryMu;

// This mode turns off the search for a silent process, mode matching and the replacement of a
// stuck Blender.
bool recoveryWindowMode() { return base::env::get("KAVRINO_BLENDER_UI") == "1"; }

std::string localClock(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The lock file's presence proves nothing, so an attempt to take it decides. Errors other than
// "busy" end the wait too. The result is true once the lock was seen busy, even if the deadline
// then passed.
bool waitForRecoveryLock() {
  bool waited = false;
  const auto deadline = std::chrono::steady_clock::now() + kRecoverLockAge;
  std::string path = blenderRecoverLockPath();
  struct stat st;
  while (::lstat(path.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline) {
    auto probe = base::FileLock::tryAcquire(path);
    if (probe) return waited;  // nobody holds it
    if (!probe.error().hasKind("busy")) return waited;
    waited = true;
    std::this_thread::sleep_for(200ms);
  }
  return waited;
}

}  // namespace

// Kept in a variable so that another wait can be put in its place; connectUsableBlender calls
// through it.
std::function<bool()> waitForBlenderRecovery = waitForRecoveryLock;

// At most one of client, trouble and error is set; with none set, no Blender was found and callers
// launch one. A busy Blender that is not stuck still counts as usable.
BlenderInspection inspectBlender() {
  BlenderInspection out;
  if (auto running = adoptRunningBlender()) {
    if (const auto& health = running->health; health.busy && health.busy->stuck) {
      const auto& b = *health.busy;
      out.trouble = BlenderTrouble{running->client, health.pid,
                                   fmt::format("Blender was stuck on an earlier call ({}, running for {:.0f}s with a {:.0f}s timeout)",
                                               base::goQuote(b.label), b.seconds, b.timeout)};
      return out;
    }
    out.client = running->client;
    out.health = std::move(running->health);
    return out;
  }
  // No Blender could be adopted, so this separates "none runs" (0) from "runs but is silent". The
  // trouble then carries no client, and replaceStuckBlender skips the shutdown request.
  auto pid = unresponsiveBlenderPID();
  if (!pid) {
    out.error = pid.error();
  } else if (*pid > 0) {
    out.trouble = BlenderTrouble{std::nullopt, *pid, "Blender had stopped responding"};
  }
  return out;
}

base::Result<int64_t> unresponsiveBlenderPID() {
  if (recoveryWindowMode()) return 0;
  // Whichever mode started it: one Blender per data folder, whatever this process launched.
  auto live = liveBlenderState();
  if (!live || !live->read.client) return 0;
  const auto& read = live->read;
  auto health = blenderHealth(*read.client);
  // Only a timeout counts as silence; a health answer or a different error yields 0.
  if (health || !isBlenderTimeout(&health.error(), std::nullopt)) return 0;
  if (!blenderProcessRunning(read.state.pid)) return 0;
  // Records the mode of the Blender found, which matchBlenderMode reads from the same variable.
  blenderConfined = live->confined;
  if (auto text = base::readRegularFile(live->path + ".busy", 1 << 20)) {
    if (auto doc = base::parseJson(*text); doc && doc->is_object()) {
      // Types are checked before get, which would throw on a wrong one. A missing or mistyped
      // "until" becomes 0, which lies in the past and so never excuses the silence.
      auto pid = doc->value("pid", base::Json()).is_number_integer() ? (*doc)["pid"].get<int64_t>() : 0;
      double until = doc->value("until", base::Json()).is_number() ? (*doc)["until"].get<double>() : 0;
      std::string label = doc->value("label", base::Json()).is_string() ? (*doc)["label"].get<std::string>() : "";
      auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The pid must match, or a file left by an earlier Blender could excuse this one. With until
      // at 1000, a clock of 990 reports busy, while 1000 falls through and returns the pid.
      if (pid == read.state.pid && std::isfinite(until) && now < until) {
        auto untilTime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(until)));
        return base::fail(fmt::format(
            "Blender is busy with another call ({}, allowed to run until {}) and can't answer until it finishes; try again after that",
            base::goQuote(label), localClock(untilTime)));
      }
    }
  }
  return read.state.pid;
}

// Hands back the given client whenever a restart is unwanted or impossible. Leaving confinement
// takes a wanted mode without a reason: a confined Blender with an empty `why` can be restarted
// unconfined, while one with a reason stays.
base::Result<BlenderClient> matchBlenderMode(mcp::MCPProxy& proxy, const std::string& key, const BlenderClient& client) {
  if (recoveryWindowMode()) return client;
  auto executable = resolveBlenderExecutable();
  if (!executable) return client;
  const auto wanted = blenderWantedMode(key, *executable);
  const bool running = blenderConfined.load();
  if (running == wanted.confine) {
    if (!running) noteAdoptedUnconfinedBlender(wanted.why);
    return client;
  }
  // Confinement that cannot be had here is no reason to leave a confined Blender.
  if (running && !wanted.why.empty()) return client;
  auto health = blenderHealth(client);
  if (!health) return client;  // the call itself reports what is wrong
  // A restart would cut off the running call, so the mode stays as it is.
  if (health->busy) {
    proxy.logf("tools/call blender_mode_kept busy=true confined={}", running);
    if (!running) noteAdoptedUnconfinedBlender("another session started it that way and it is busy, so it was not restarted");
    return client;
  }
  proxy.logf("tools/call blender_restart_for_mode confined={}", wanted.confine);
  auto restart = restartBlenderKeepingScene(client, key);
  // A restart may return both a client and a problem; without a client it is a failure, with one
  // the problem is logged and, unless it is of the stuck kind, added as a notice.
  if (!restart.client) return base::fail(*restart.problem);
  if (restart.problem) {
    proxy.logf("tools/call blender_restart_for_mode_problem err={}", base::goQuote(restart.problem->text()));
    if (!restart.problem->hasKind(kBlenderStuckKind)) proxy.addBlenderNotice("Note: " + restart.problem->text() + ".");
  }
  return *restart.client;
}

// A client is returned from a pass only if no recovery had to be waited for. Otherwise it may
// belong to a Blender that has since been replaced, so the next pass inspects afresh; after three
// such passes the call fails.
base::Result<BlenderClient> connectUsableBlender(mcp::MCPProxy& proxy, const std::string& key,
                                                 std::optional<BlenderHealth>* health) {
  for (int pass = 0; pass < kUsablePasses; ++pass) {
    auto found = inspectBlender();
    if (found.error) return base::fail(*found.error);
    // The inspector is passed along so that the check can be repeated under the recovery lock.
    if (found.trouble) return recoverBlender(proxy, key, inspectBlender);
    std::optional<BlenderClient> client = found.client;
    if (!client) {
      auto launched = ensureBlender(key);
      if (!launched) return base::fail(launched.error());
      client = *launched;
    }
    if (!waitForBlenderRecovery()) {
      auto matched = matchBlenderMode(proxy, key, *client);
      if (!matched) return base::fail(matched.error());
      // Taken after matching, since matchBlenderMode may have just recorded the reason.
      if (auto notice = takeBlenderUnconfinedNotice()) proxy.addBlenderNotice(*notice);
      // Address and token must both be unchanged, because a restart for the mode yields a client
      // that the earlier health answer does not describe.
      const bool inspected = found.health && found.client && matched->baseURL == found.client->baseURL &&
                             matched->token == found.client->token;
      if (health && inspected) *health = std::move(found.health);
      return *matched;
    }
  }
  return base::fail("Blender is being restarted again and again by other Kavrino sessions; try again in a minute");
}

// Both locks stay held until the relaunch and restore are over. The inspection comes after locking
// because another session may have repaired Blender meanwhile; its client is then returned without
// a second restart.
base::Result<BlenderClient> recoverBlender(mcp::MCPProxy& proxy, const std::string& key, const BlenderInspector& inspect) {
  std::lock_guard mu(gRecoveryMu);
  auto lock = acquireBlenderLock(blenderRecoverLockPath(), kRecoverLockAge);
  if (!lock) return base::fail(lock.error());
  auto found = inspect();
  if (found.error) return base::fail(*found.error);
  if (found.client) return *found.client;
  if (found.trouble) return replaceStuckBlender(proxy, key, *found.trouble);
  return ensureBlender(key);
}

// The order matters: the state file's time is read before the file is removed, the old process is
// gone before the relaunch, and the scene is reopened in the new Blender. Failure to stop or
// relaunch fails the call; failure to restore the scene does not.
base::Result<BlenderClient> replaceStuckBlender(mcp::MCPProxy& proxy, const std::string& key, const BlenderTrouble& trouble) {
  if (recoveryWindowMode()) return base::fail(fmt::format("{}. Close Blender to continue", trouble.reason));
  proxy.logf("tools/call blender_stuck_restart pid={} reason={}", trouble.pid, base::goQuote(trouble.reason));
  std::chrono::system_clock::time_point since{};
  struct stat st;
  auto live = liveBlenderState();
  // Checkpoints older than this state file are passed over. If no time can be read, since stays at
  // the epoch, so older checkpoints qualify as well.
  if (live && ::stat(live->path.c_str(), &st) == 0) since = mtimeOf(st);
  if (trouble.client) {
    base::Json force = {{"force", true}};
    (void)trouble.client->call("POST", "/shutdown", &force, 3s, nullptr);  // the wait and kill follow
  }
  // Only a Blender this system launched is ever signalled; another process that happens to
  // hold the pid named by the state file is left alone.
  if (trouble.pid > 0 && recordedBlenderStart(trouble.pid)) {
    // Blender gets 10 s to leave by itself, then is killed and given another 10 s.
    if (!waitBlenderProcessExit(trouble.pid, kProcessExitWait)) {
      (void)killBlenderProcess(trouble.pid);
      if (!waitBlenderProcessExit(trouble.pid, kProcessExitWait)) {
        return base::fail(fmt::format(
            "{}, and Kavrino could not stop it (process {}). End Blender in Task Manager or Activity Monitor, then try again",
            trouble.reason, trouble.pid));
      }
    }
  }
  // Only the state of the Blender just stopped goes: another one that runs keeps its own.
  for (const auto& path : {blenderRunStatePath(), blenderLegacyStatePath()}) {
    auto read = readBlenderStateAt(path);
    // For trouble with pid 4711, a state file naming 4712 is kept; a trouble pid of 0 clears both
    // paths.
    if (trouble.pid > 0 && read.state.pid != trouble.pid) continue;
    ::unlink(path.c_str());
    ::unlink((path + ".busy").c_str());
  }
  auto client = ensureBlender(key);
  if (!client) {
    return base::fail(fmt::format("{}, so Kavrino restarted it, but it did not come back: {}", trouble.reason,
                                  client.error().text()));
  }
  std::string notice = "Note: " + trouble.reason + ", so Kavrino restarted Blender. Python variables from earlier calls are gone. ";
  if (auto checkpoint = newestBlenderCheckpointSince(since)) {
    std::string scenePath;
    if (auto s = reopenBlenderCheckpoint(*client, checkpoint->path, &scenePath); s) {
      notice += fmt::format("The scene is back as it was at {}, at the start of a turn; redo any changes made after that.",
                            localClock(checkpoint->modified));
      if (!scenePath.empty()) {
        notice += fmt::format(" It had been saved as {}; save it there again to keep that file current.", scenePath);
      }
    } else {
      // Blender itself is running again, so the client is still returned and the notice says that
      // the scene is empty.
      proxy.logf("tools/call blender_stuck_restore_failed checkpoint={} err={}", base::goQuote(checkpoint->path),
                 base::goQuote(s.error().text()));
      notice += fmt::format("Reopening the scene saved at {} failed ({}), so the scene is empty now.",
                            localClock(checkpoint->modified), s.error().text());
    }
  } else {
    notice += "There was no saved copy of the scene from before it got stuck, so the scene is empty now; rebuild what you need.";
  }
  proxy.addBlenderNotice(notice);
  return *client;
}

// Looks exactly one folder below the root; loose files there are skipped because opendir fails on
// them. A folder that cannot be opened simply adds no candidates.
std::optional<BlenderCheckpoint> newestBlenderCheckpointSince(std::chrono::system_clock::time_point since) {
  // "turn-12.blend" matches, while "turn-12.blend1" does not.
  static const re2::RE2 turnName("^turn-(\\d+)\\.blend$");
  std::string root = blenderCheckpointRoot();
  std::vector<std::string> candidates;
  if (DIR* top = ::opendir(root.c_str())) {
    while (auto* e = ::readdir(top)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string sub = base::joinPath(root, name);
      if (DIR* d = ::opendir(sub.c_str())) {
        while (auto* f = ::readdir(d)) {
          std::string file = f->d_name;
          if (re2::RE2::FullMatch(file, turnName)) candidates.push_back(base::joinPath(sub, file));
        }
        ::closedir(d);
      }
    }
    ::closedir(top);
  }
  // readdir has no fixed order, so sorting settles ties: the first path wins when times are equal.
  // The order is by text, which puts turn-10.blend before turn-9.blend.
  std::sort(candidates.begin(), candidates.end());
  std::optional<BlenderCheckpoint> best;
  for (const auto& path : candidates) {
    struct stat st;
    // lstat keeps links out, even those that point to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = mtimeOf(st);
    if (modified < since) continue;
    if (!best || modified > best->modified) best = BlenderCheckpoint{path, modified};
  }
  return best;
}

// "/a/b.blend" is kept, but "b.blend" and "/a/b.BLEND" give an empty string, which makes the
// caller leave the path out of its notice.
std::string checkpointScenePath(const std::string& filepath) {
  std::string p = base::trimSpaceCopy(filepath);
  // The restore saves over this path: only a scene file may be named.
  if (p.empty() || p.find_first_of("\r\n") != std::string::npos || p[0] != '/' || !p.ends_with(".blend")) return "";
  return p;
}

// Returns the path of the copy that was opened. scenePath must not be null; it is left untouched
// when the side file cannot be read or has no text under "filepath".
base::Result<std::string> reopenBlenderCheckpoint(const BlenderClient& client, const std::string& path,
                                                  std::string* scenePath) {
  // "turn-3.blend" becomes "turn-3.json". The cut is by length alone, so path has to end in
  // ".blend".
  std::string side = path.substr(0, path.size() - std::string_view(".blend").size()) + ".json";
  if (auto text = readBlenderRegular(side)) {
    if (auto doc = base::parseJson(*text); doc && doc->is_object() && doc->contains("filepath") &&
                                           (*doc)["filepath"].is_string()) {
      *scenePath = checkpointScenePath((*doc)["filepath"].get<std::string>());
    }
  }
  // Blender opens a copy, so saving over the opened file leaves the checkpoint unchanged.
  std::string recovered = base::joinPath(blenderWorkDir(), "recovered.blend");
  if (auto s = copyBlenderFile(path, recovered); !s) return base::fail(s.error());
  auto run = runBlenderCode(client, blenderCheckpointRestoreCode(recovered, ""), 120, 130s);
  // No usable reply and a reply saying that the code failed are separate cases; the second carries
  // Blender's own error text.
  if (!run) return base::fail(fmt::format("could not reach Blender: {}", run.error().text()));
  if (!run->ok) return base::fail(base::trimSpaceCopy(run->error.value_or("")));
  return recovered;
}

}  // namespace kavrino::blender
