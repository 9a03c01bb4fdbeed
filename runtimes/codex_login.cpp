/*
 * Runs "codex login" and "codex logout" as child processes for the setup HTTP handlers and keeps
 * one login state for the whole process. A start claims that state under its mutex with a new
 * generation number, spawns the command and leaves it to three detached tasks: two read its
 * output, and one waits for its end and reports through finish. A stop or restart raises the
 * generation, so a late report from an older login is dropped. Status requests read a snapshot,
 * including the output so far. Logout stops a running login, runs the command, then removes the
 * credentials files itself.
 */
#include "runtimes/codex_login.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "runtimes/codex_account.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_fs_errors.h"
#include "runtimes/codex_install_route.h"
#include "runtimes/codex_launch_copy.h"
#include "runtimes/testing_knobs.h"

namespace kavrino::runtimes {

namespace {

// The login prints its sign-in address, whose query carries the sign-in's state: the log
// keeps the shape of the output with every address, path and quoted value masked.
std::string codexLoginOutputForLog(std::string_view output) {
  // Copies whitespace as it is and looks at one word at a time; a word containing "://" is
  // replaced whole, so its query goes with it. The cast to unsigned char is needed because isspace
  // is undefined for negative values.
  std::string masked;
  masked.reserve(output.size());
  for (size_t i = 0; i < output.size();) {
    if (std::isspace(static_cast<unsigned char>(output[i]))) {
      masked += output[i++];
      continue;
    }
    size_t end = i;
    while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end]))) ++end;
    const std::string_view word = output.substr(i, end - i);
    masked.append(word.find("://") != std::string_view::npos ? std::string_view("<url>") : word);
    i = end;
  }
  return sanitizeCodexEngineGenericForLog(masked);
}

constexpr size_t kLoginOutputLimit = 32768;
// Reported for a time that is not set, so started_at and completed_at are present as text in every
// reply.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

using WallTime = std::optional<std::chrono::system_clock::time_point>;

// The generation says who may write: a task holding an older number has lost its claim. running
// becomes true before the command is spawned, so for a while pid is 0 and process is null although
// a login counts as running.
struct codexLoginState {
  std::mutex mu;
  uint64_t generation = 0;  // every field guarded by mu
  bool running = false;
  int pid = 0;
  WallTime startedAt, completedAt;
  std::string error, output;
  base::ProcessPtr process;  // the running login, for stopping it
  // The running login's output so far: `codex login` prints the sign-in address, which
  // the desktop must see while the login waits (this server opens no browser).
  std::shared_ptr<threadSafeLimitedBuffer> liveOutput;
};

// Allocated once and never destroyed, so a detached waiter can still lock it while the program is
// shutting down.
codexLoginState& loginState() {
  static codexLoginState* s = new codexLoginState;
  return *s;
}

std::string timeText(const WallTime& t) { return t ? base::rfc3339NanoLocal(*t) : kZeroTime; }

WallTime wallNow() { return base::clock().wallNow(); }

void killCodexLoginProcess(const base::ProcessPtr& process) {
  if (!process) return;
  // The group reaches what the login started (its local callback server); a process
  // already gone is not an error here.
  (void)process->killTree(SIGKILL);
  (void)process->signal(SIGKILL);
}

void finish(uint64_t generation, const std::string& error, const std::string& output) {
  auto& s = loginState();
  std::lock_guard lock(s.mu);
  // Example: login 4 is restarted, stopLocked raises the number to 5 and the new claim makes it 6.
  // When the waiter of login 4 arrives, 4 differs from 6 and it changes nothing.
  if (s.generation != generation) return;
  s.running = false;
  s.pid = 0;
  s.process.reset();
  s.liveOutput.reset();
  s.completedAt = wallNow();
  s.error = base::trimSpaceCopy(error);
  // Blank output leaves the stored text as it was.
  if (std::string trimmed = base::trimSpaceCopy(output); !trimmed.empty()) s.output = trimmed;
}

// The caller holds s.mu. The buffer's own lock is taken inside it, never the other way round, so
// the two cannot deadlock.
codexLoginSnapshot snapshotLocked(codexLoginState& s, bool alreadyRunning) {
  codexLoginSnapshot snap;
  snap.running = s.running;
  snap.pid = s.pid;
  snap.startedAt = timeText(s.startedAt);
  snap.completedAt = timeText(s.completedAt);
  snap.error = s.error;
  snap.output = s.running && s.liveOutput ? s.liveOutput->String() : s.output;
  // This means only that no error is recorded, so it is also true before a first login and while
  // one is running.
  snap.success = s.error.empty();
  snap.alreadyRunning = alreadyRunning;
  return snap;
}

codexLoginSnapshot snapshot(bool alreadyRunning) {
  auto& s = loginState();
  std::lock_guard lock(s.mu);
  return snapshotLocked(s, alreadyRunning);
}

// Puts the error into the reply only, not into the shared state. The caller thus learns of its
// failure even when finish was ignored because a newer login owns the state.
codexLoginSnapshot snapshotWithError(const std::string& error) {
  codexLoginSnapshot snap = snapshot(false);
  snap.success = false;
  snap.error = base::trimSpaceCopy(error);
  return snap;
}

codexLoginSnapshot alreadyRunningReply(codexLoginState& s) {
  codexLoginSnapshot snap = snapshotLocked(s, true);
  snap.success = true;
  snap.message = "OpenAI sign-in is already running.";
  return snap;
}

// Ends a running login: a new generation, so its waiter changes nothing.
base::ProcessPtr stopLocked(codexLoginState& s) {
  // The caller holds s.mu and kills the returned process after releasing it. The result is null
  // when a login was claimed but not yet spawned; startSetupCodexLogin then notices the changed
  // generation and kills the process itself.
  ++s.generation;
  s.running = false;
  s.pid = 0;
  s.completedAt = wallNow();
  if (s.liveOutput) {
    // The output has to be saved here, because the waiter's report for this generation will be
    // dropped.
    if (std::string seen = s.liveOutput->String(); !seen.empty()) s.output = seen;
    s.liveOutput.reset();
  }
  return std::exchange(s.process, nullptr);
}

void stopRunningCodexLogin() {
  auto& s = loginState();
  base::ProcessPtr old;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
    old = stopLocked(s);
  }
  killCodexLoginProcess(old);
}

// Counts the capture tasks of one login so that its waiter can collect their output.
struct CaptureGroup {
  // Shared by both readers and the waiter, so it lives until the last of them ends; the login
  // state holds the buffer separately for live output.
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;  // guarded by mu
  std::shared_ptr<threadSafeLimitedBuffer> buffer = std::make_shared<threadSafeLimitedBuffer>(kLoginOutputLimit);
};

std::chrono::milliseconds codexLogoutWait() {
  // Read from the environment on the first call only; a later change has no effect. The fallback
  // is 15 seconds.
  static const auto value = millisecondsFromEnvOr("KAVRINO_CODEX_LOGOUT_WAIT_FOR_TESTING", std::chrono::milliseconds(15000));
  return value;
}

base::SpawnOptions prepareCodexCommand(const std::function<base::SpawnOptions(const std::string&)>& make,
                                       const std::string& path) {
  // The command is built for the staged path, not the canonical one, and runs in that file's
  // folder. The code-mode answer plays no part in a login or logout.
  std::string launch = prepareCodexLaunchBinaryForCodeMode(path).first;
  base::SpawnOptions opts = make(launch);
  opts.dir = base::dirName(launch);
  return opts;  // env nullopt: the server's whole environment
}

}  // namespace

std::function<base::Result<std::string>()> findCodexBinaryForLogin = [] { return FindCodexBinary(); };
std::function<base::Result<std::string>()> findCodexBinaryForLogout = [] { return FindCodexBinary(); };
std::function<base::SpawnOptions(const std::string&)> codexLoginCommand = [](const std::string& path) {
  return base::SpawnOptions{.path = path, .args = {"login"}};
};
std::function<base::SpawnOptions(const std::string&)> codexLogoutCommand = [](const std::string& path) {
  return base::SpawnOptions{.path = path, .args = {"logout"}};
};

void threadSafeLimitedBuffer::append(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  // Drops the oldest bytes and keeps the newest limit_: with a limit of 32768, 32760 bytes held
  // and 20 added make 32780, so the first 12 go. The cut counts bytes and may fall inside a line.
  if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
}

std::string threadSafeLimitedBuffer::String() const {
  std::lock_guard lock(mu_);
  return base::trimSpaceCopy(data_);
}

// Fields that are blank, zero or false are left out, except success, running and the two times,
// which a reader can count on.
base::Json codexLoginSnapshot::toJson() const {
  base::Json j = base::Json::object();
  j["success"] = success;
  j["running"] = running;
  if (alreadyRunning) j["already_running"] = true;
  if (pid != 0) j["pid"] = pid;
  j["started_at"] = startedAt;
  j["completed_at"] = completedAt;
  if (!error.empty()) j["error"] = error;
  if (!output.empty()) j["output"] = output;
  if (!message.empty()) j["message"] = message;
  return j;
}

base::Json codexLogoutResult::toJson() const {
  base::Json j = base::Json::object();
  j["success"] = success;
  j["removed"] = removed;
  if (!output.empty()) j["output"] = output;
  if (!error.empty()) j["error"] = error;
  return j;
}

// Adds each line as soon as it is read, so a status request can show the sign-in address while the
// login still waits. A read error becomes part of the output and ends the capture; a plain end of
// the stream adds nothing.
void captureCodexLoginOutput(const std::string& label, base::UniqueFd stream, threadSafeLimitedBuffer& buffer) {
  base::LineReader reader(std::move(stream), 4096, 1 << 20, false);
  std::string line;
  while (true) {
    auto more = reader.next(line);
    if (!more) {
      buffer.append(fmt::format("[{} read error] {}\n", label, more.error().text()));
      return;
    }
    if (!*more) return;
    buffer.append(line + "\n");
  }
}

codexLoginSnapshot startSetupCodexLogin(bool restart) {
  auto& s = loginState();
  base::ProcessPtr old;
  {
    std::lock_guard lock(s.mu);
    if (s.running && !restart) return alreadyRunningReply(s);
    if (s.running) {
      old = stopLocked(s);
      s.error.clear();
      s.output.clear();
    }
  }
  // Killed outside the lock, so status requests are not held up by it.
  killCodexLoginProcess(old);

  uint64_t generation = 0;
  {
    std::lock_guard lock(s.mu);
    // The lock was released for the kill, so another request may have claimed the state meanwhile;
    // this second check keeps two logins from running.
    if (s.running) return alreadyRunningReply(s);
    // Claimed before the slow lookup and spawn, so a second request during them gets the
    // already-running reply instead of starting its own login.
    generation = ++s.generation;
    s.running = true;
    s.pid = 0;
    s.process.reset();
    s.startedAt = wallNow();
    s.completedAt.reset();
    s.error.clear();
    s.output.clear();
  }
  // Records the failure for later status requests and returns it to this caller. finish locks
  // s.mu, which is not recursive, so fail must not be called with that lock held.
  auto fail = [&](const std::string& text) {
    finish(generation, text, "");
    return snapshotWithError(text);
  };

  auto path = findCodexBinaryForLogin();
  if (!path) return fail(path.error().text());
  base::SpawnOptions opts = prepareCodexCommand(codexLoginCommand, *path);
  opts.stdinMode = base::Stdio::Null;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  // A group of its own lets a later kill reach the login's children without touching the server.
  opts.newProcessGroup = true;
  auto proc = base::Process::spawn(opts);
  if (!proc) return fail("failed to start Codex login: " + proc.error().text());
  base::ProcessPtr process = *proc;
  base::UniqueFd out = process->takeStdout(), err = process->takeStderr();

  auto group = std::make_shared<CaptureGroup>();
  // Set before any reader starts; otherwise the waiter could see 0 and take the output before it
  // was read.
  group->open = 2;
  bool current = false;
  {
    std::lock_guard lock(s.mu);
    current = s.generation == generation;
    if (current) {
      s.pid = process->pid();
      s.process = process;
      s.liveOutput = group->buffer;
    }
  }
  // A logout or restart that came while this one started did not see the process yet.
  if (!current) killCodexLoginProcess(process);

  // Holds the group by value, so the buffer outlives this function's return.
  auto capture = [group](std::string label, base::UniqueFd fd) {
    captureCodexLoginOutput(label, std::move(fd), *group->buffer);
    std::lock_guard lock(group->mu);
    --group->open;
    group->cv.notify_all();
  };
  // Started even for a login that was just killed, because the waiter still has to collect the
  // exited process; its finish then changes nothing. Each start depends on the one before, so a
  // single failure leads to the clean-up below.
  base::Status started = base::startDetached("codex login output reader", capture, "stdout", std::move(out));
  if (started) started = base::startDetached("codex login error reader", capture, "stderr", std::move(err));
  if (started) started = base::startDetached("codex login waiter", [process, group, generation] {
    auto status = process->wait();
    {
      // What the login started may keep its output open; its own output is in by now.
      std::unique_lock lock(group->mu);
      group->cv.wait_for(lock, std::chrono::seconds(1), [&] { return group->open == 0; });
    }
    std::string output = group->buffer->String();
    // Blank text counts as a clean exit; anything else, from the exit status or from a failed
    // wait, becomes the recorded error.
    std::string error = status ? status->text() : status.error().text();
    if (!error.empty()) {
      KLOG("[CODEX LOGIN] login command exited with error: {} output={}", error,
           base::goQuote(codexLoginOutputForLog(output)));
    } else {
      KLOG("[CODEX LOGIN] login command exited successfully");
    }
    finish(generation, error, output);
  });
  if (!started) {
    // Nobody would read the login's output or see it end.
    killCodexLoginProcess(process);
    (void)process->wait();
    return fail("failed to start Codex login: " + started.error().text());
  }

  // Success here means that the login was started, not that the user has signed in; the outcome
  // shows up in later status requests.
  codexLoginSnapshot snap = snapshot(false);
  snap.success = true;
  snap.message = "OpenAI sign-in opened. Complete login in your browser.";
  return snap;
}

codexLoginSnapshot codexLoginStatusSnapshot() { return snapshot(false); }

// Failures come back as text in the output, not as an error, since logoutCodexAccount judges
// success by the files that remain. Trimming removes the leading newline when the command printed
// nothing.
std::string runCodexLogoutCommand(const std::string& path) {
  base::SpawnOptions opts = prepareCodexCommand(codexLogoutCommand, path);
  opts.stdinMode = base::Stdio::Null;
  opts.newProcessGroup = true;
  auto run = base::runCapture(opts, codexLogoutWait(), std::chrono::seconds(1), nullptr, 1 << 20, true);
  if (!run) return base::trimSpaceCopy("\n[codex logout] " + run.error().text());
  if (run->timedOut) return "[codex logout] timed out";
  std::string output = base::trimSpaceCopy(run->out);
  if (!run->status.success()) return base::trimSpaceCopy(output + "\n[codex logout] " + run->status.text());
  return output;
}

codexLogoutResult logoutCodexAccount() {
  // Done first, so that a login still under way does not write new credentials after the files are
  // removed.
  stopRunningCodexLogin();
  codexLogoutResult result;
  // Without a Codex binary the command is skipped, and the files are still removed below.
  if (auto path = findCodexBinaryForLogout()) result.output = runCodexLogoutCommand(*path);

  std::optional<std::string> removeError;
  const auto homes = codexHomeCandidates();
  for (const auto& home : homes) {
    std::string file = base::joinPath(home, "auth.json");
    if (::unlink(file.c_str()) == 0) {
      result.removed = true;
    } else if (errno != ENOENT) {
      removeError = base::errnoError("remove " + file, errno).text();
    }
  }
  // Success depends on this second look, not on the unlink results. If the logout command already
  // deleted the only file, removed stays false and the logout still succeeds. lstat does not
  // follow links, so even a dangling link counts as left.
  bool left = false;
  for (const auto& home : homes) {
    struct stat st {};
    if (::lstat(base::joinPath(home, "auth.json").c_str(), &st) == 0) left = true;
  }
  if (left) {
    result.error = "the ChatGPT credentials file could not be removed";
    if (removeError) result.error += ": " + *removeError;
  } else {
    result.success = true;
  }
  return result;
}

void handleSetupStartCodexLogin(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  bool restart = parseBoolQuery(r, "restart") || parseBoolQuery(r, "force");
  codexLoginSnapshot snap = startSetupCodexLogin(restart);
  // A login already running answers 200, because that reply is marked successful; 500 means that
  // the start failed.
  base::net::writeJSON(w, snap.success ? 200 : 500, snap.toJson());
}

void handleSetupCodexLoginStatus(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "POST") return base::net::methodNotAllowed(w, "GET, HEAD, POST");
  base::net::writeJSON(w, 200, codexLoginStatusSnapshot().toJson());
}

void handleSetupCodexLogout(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  codexLogoutResult result = logoutCodexAccount();
  base::net::writeJSON(w, result.success ? 200 : 500, result.toJson());
}

void resetCodexLoginForTesting() {
  // Must come before the lock below, since it takes the same mutex.
  stopRunningCodexLogin();
  auto& s = loginState();
  std::lock_guard lock(s.mu);
  // Raised even when nothing was running, so a waiter left over from one test cannot write into
  // the next.
  ++s.generation;
  s.running = false;
  s.pid = 0;
  s.startedAt.reset();
  s.completedAt.reset();
  s.error.clear();
  s.output.clear();
  s.process.reset();
}

}  // namespace kavrino::runtimes
