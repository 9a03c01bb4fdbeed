/*
 * Starts children with posix_spawn and follows them to their end through a reaper task. spawn()
 * builds the pipes, file actions and attributes, then hands pid, group and a shared State to
 * reap(), which publishes the exit status there and wakes wait() and waitFor(). signal() and
 * killTree() take the same State lock as the reaper, so a child cannot be reaped between their
 * check and their kill. runCapture() ties these together for short commands: spawn, poll the
 * output pipe, kill at the deadline, collect the status. LineReader and writeAllFd() move data
 * through descriptors such as the pipe ends a caller has taken.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/env.h"
#include "base/process_group.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string ExitStatus::text() const {
  // The signal is tested first because reap() gives a signalled child code -1 as well: code -1
  // with signal 9 must read as a signal, not as "exit status -1".
  if (signal != 0) return "signal: " + goSignalName(signal);
  if (code != 0) return fmt::format("exit status {}", code);
  return "";
}

// Shared between the handle, its reaper task and context callbacks of waiters.
struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // guarded by mu; once true the pid and the group number may be recycled
  ExitStatus status;    // guarded by mu
  // Guarded by mu: the other members of the child's group when it was reaped, the only
  // ones a later killTree may signal without further proof of who they are.
  std::vector<ProcessRecord> leftovers;
};

namespace {

// Waits without reaping, marks the child exited under the lock, then reaps it: a
// signal() or killTree() that takes the lock either sees the child unreaped (its zombie
// keeps the pid and the group number from being reused) or sees it marked. The group's
// other members are listed before the reap, while its number can still only be ours.
void reap(pid_t pid, pid_t pgid, std::shared_ptr<Process::State> st) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::vector<ProcessRecord> leftovers;
  // The child itself is a zombie by now and liveGroupMembers skips zombies, so the list holds just
  // the others.
  if (rc == 0 && pgid > 0) leftovers = liveGroupMembers(pgid);
  ExitStatus status;
  if (rc == 0) {
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.code = -1;
      status.signal = info.si_status;
    }
  } else {
    status.code = -1;  // someone else reaped it; report an unknown end
  }
  std::lock_guard lock(st->mu);
  st->exited = true;
  st->status = status;
  st->leftovers = std::move(leftovers);
  // The reap happens before the lock is released, and only when waitid found the child; after a
  // failed waitid the pid may no longer be ours to wait for.
  if (rc == 0) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  st->cv.notify_all();
}
}  // namespace

// Dropping the handle neither kills nor waits for the child: the reaper holds its own reference to
// State and still reaps it.
Process::~Process() = default;

namespace {

std::mutex gBusyHookMu;
std::function<void()> gBusyHook;  // guarded by gBusyHookMu

}  // namespace

void setBusyExecutableHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(gBusyHookMu);
  gBusyHook = std::move(hook);
}

int spawnPastBusyExecutable(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Clock = std::chrono::steady_clock;
  // Pauses run 1, 2, 4 up to 64 ms and then stay at 100 ms. The limit is tested after an attempt,
  // so there is at least one attempt and the last may start slightly past the second.
  const auto giveUp = Clock::now() + std::chrono::seconds(1);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int rc = ::posix_spawn(pid, path, actions, attr, argv, envp);
    if (rc != ETXTBSY || Clock::now() >= giveUp) return rc;
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called outside it, so it may block or call
      // setBusyExecutableHookForTesting itself without a deadlock.
      std::lock_guard lock(gBusyHookMu);
      hook = gBusyHook;
    }
    if (hook) hook();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

Result<std::shared_ptr<Process>> Process::spawn(const SpawnOptions& opts) {
  ignoreSigpipe();
  if (opts.path.empty()) return fail("start: empty executable path");

  // -1 marks an end that was never opened, so closeAll can run after any of the three pipe2 calls
  // fails and closes just what exists.
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inPipe, outPipe, errPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((opts.stdinMode == Stdio::Pipe && ::pipe2(inPipe, O_CLOEXEC) < 0) ||
      (opts.stdoutMode == Stdio::Pipe && ::pipe2(outPipe, O_CLOEXEC) < 0) ||
      (opts.stderrMode == Stdio::Pipe && ::pipe2(errPipe, O_CLOEXEC) < 0)) {
    int e = errno;
    closeAll();
    return fail(errnoError("start " + opts.path + ": pipe", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stdio = [&](Stdio mode, int pipeEnd, int target, int openFlags) {
    switch (mode) {
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(&fa, pipeEnd, target); break;
      case Stdio::Null: posix_spawn_file_actions_addopen(&fa, target, "/dev/null", openFlags, 0); break;
      case Stdio::MergeWithStdout: posix_spawn_file_actions_adddup2(&fa, 1, target); break;
      case Stdio::File: posix_spawn_file_actions_adddup2(&fa, opts.outputFd, target); break;
      case Stdio::Inherit: break;
    }
  };
  // The order matters: MergeWithStdout copies descriptor 1, which must already be the child's
  // final output when standard error is set up. dup2 leaves its target without close-on-exec, so
  // the pipe ends survive the exec as 0, 1 and 2.
  stdio(opts.stdinMode, inPipe[0], 0, O_RDONLY);
  stdio(opts.stdoutMode, outPipe[1], 1, O_WRONLY);
  stdio(opts.stderrMode, errPipe[1], 2, O_WRONLY);
  // Passed descriptors go through fresh copies above every target number, so that one
  // pass cannot overwrite the source of another; the copies are close-on-exec.
  std::vector<int> passCopies;
  auto closeCopies = [&] {
    for (int fd : passCopies) ::close(fd);
  };
  // With targets 3 and 5, firstClosed is 6: the copies land at 6 or above, 4 is closed singly, and
  // 6 upwards is closed at once, which also drops the copies after their dup2.
  int firstClosed = 3;
  for (const auto& pass : opts.passFds) firstClosed = std::max(firstClosed, pass.child + 1);
  for (const auto& pass : opts.passFds) {
    if (pass.child < 3 || pass.parent < 0) {
      closeCopies();
      closeAll();
      posix_spawn_file_actions_destroy(&fa);
      return fail("start " + opts.path + ": descriptor to pass must be a valid descriptor mapped to 3 or above");
    }
    int copy = ::fcntl(pass.parent, F_DUPFD_CLOEXEC, firstClosed);
    if (copy < 0) {
      int e = errno;
      closeCopies();
      closeAll();
      posix_spawn_file_actions_destroy(&fa);
      return fail(errnoError("start " + opts.path + ": pass descriptor", e));
    }
    passCopies.push_back(copy);
    posix_spawn_file_actions_adddup2(&fa, copy, pass.child);
  }
  // Below the highest passed number, everything that is not a target is closed one by
  // one (a descriptor that is not open is skipped); above it, all at once.
  for (int fd = 3; fd < firstClosed; ++fd) {
    bool target = std::any_of(opts.passFds.begin(), opts.passFds.end(), [fd](const auto& p) { return p.child == fd; });
    if (!target) posix_spawn_file_actions_addclose(&fa, fd);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, firstClosed);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  // An ignored signal and the signal mask both survive an exec. Without the reset the child would
  // inherit our ignored SIGPIPE and whatever the calling thread has blocked.
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A new session already makes the child leader of a group numbered by its pid, and a session
  // leader cannot change its group, so setpgroup is used only without a session.
  if (opts.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // argv and envp hold bare pointers into opts and envList, so both must stay unchanged until the
  // spawn has returned.
  std::vector<std::string> envList = opts.env ? *opts.env : env::environment();
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(opts.path.c_str()));
  for (auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envList) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = spawnPastBusyExecutable(&pid, opts.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  closeCopies();
  if (rc != 0) {
    closeAll();
    return fail(errnoError("start " + opts.path, rc));
  }

  auto p = std::shared_ptr<Process>(new Process());
  p->pid_ = pid;
  // Both options make the child's group number equal its pid; 0 records that it shares ours and
  // sends killTree to signal().
  p->pgid_ = (opts.newSession || opts.newProcessGroup) ? pid : 0;
  for (int* pp : {inPipe, outPipe, errPipe}) {
    // The child's ends are closed here so that EOF arrives when the child exits.
    if (pp == inPipe && pp[0] >= 0) ::close(pp[0]);
    if (pp != inPipe && pp[1] >= 0) ::close(pp[1]);
  }
  p->stdin_.reset(inPipe[1]);
  p->stdout_.reset(outPipe[0]);
  p->stderr_.reset(errPipe[0]);
  p->st_ = std::make_shared<State>();
  if (auto started = startDetached("reaper of " + opts.path, reap, pid, p->pgid_, p->st_); !started) {
    // Nothing would ever wait for the child: it is ended now rather than left behind.
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return fail(started.error());
  }
  return p;
}

// The move leaves -1 behind, so a second call returns an invalid descriptor and not a second
// owner.
UniqueFd Process::takeStdin() {
  std::lock_guard lock(fdMu_);
  return std::move(stdin_);
}
UniqueFd Process::takeStdout() {
  std::lock_guard lock(fdMu_);
  return std::move(stdout_);
}
UniqueFd Process::takeStderr() {
  std::lock_guard lock(fdMu_);
  return std::move(stderr_);
}

Status Process::signal(int sig) {
  if (pid_ <= 0) return fail("signal: invalid pid");
  // Held across the kill: the reaper cannot mark and reap the child in between, so pid_ still
  // names it.
  std::lock_guard lock(st_->mu);
  if (st_->exited) return fail(Error("os: process already finished", "finished"));
  if (::kill(pid_, sig) < 0) return fail(errnoError("kill", errno));
  return {};
}

Status Process::killTree(int sig) {
  if (pgid_ <= 0) {
    // Sharing our group: killpg would reach this process too, so only the child is hit.
    return signal(sig);
  }
  std::lock_guard lock(st_->mu);
  if (st_->exited) {
    // The number may name a stranger's group by now: only proven members are signalled.
    return signalGroupLeftovers(pgid_, st_->leftovers, sig);
  }
  // Unreaped (the reaper needs this lock to reap): the number is still our child's group.
  if (::killpg(pgid_, sig) < 0) {
    if (errno == ESRCH) return fail(Error("os: process already finished", "finished"));
    return fail(errnoError("killpg", errno));
  }
  return {};
}

bool Process::running() const {
  std::lock_guard lock(st_->mu);
  return !st_->exited;
}

std::optional<ExitStatus> Process::exitStatus() const {
  std::lock_guard lock(st_->mu);
  if (!st_->exited) return std::nullopt;
  return st_->status;
}

Result<ExitStatus> Process::wait(const ContextPtr& ctx) {
  Context::CallbackId id = 0;
  if (ctx) {
    // The callback is registered before mu is taken because it locks mu itself. Taking that lock
    // also closes the gap between a waiter's test and its sleep, where a notification would be
    // lost. The weak pointer keeps a registered callback from holding State alive.
    std::weak_ptr<State> weak = st_;
    id = ctx->onDone([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->mu);
        s->cv.notify_all();
      }
    });
  }
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->exited || (ctx && ctx->done()); });
  // Read first so that an exit wins when the context ends at the same moment.
  bool exited = st_->exited;
  ExitStatus status = st_->status;
  // Released before removeCallback, since a callback running now needs mu and a removal that
  // waited for it would deadlock.
  lock.unlock();
  if (ctx && id != 0) ctx->removeCallback(id);
  if (!exited) return fail(*ctx->err());
  return status;
}

std::optional<ExitStatus> Process::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(st_->mu);
  if (!st_->cv.wait_for(lock, d, [&] { return st_->exited; })) return std::nullopt;
  return st_->status;
}

Result<std::string> lookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (executable(n)) return n;
    return fail(fmt::format("exec: {}: no such executable file", goQuote(n)));
  }
  std::string path = env::get("PATH");
  for (auto dir : split(path, ':')) {
    // An empty PATH entry stands for the working folder: in "/a::/b" the second entry gives
    // "./name".
    std::string d = dir.empty() ? "." : std::string(dir);
    std::string candidate = d + "/" + n;
    if (executable(candidate)) return candidate;
  }
  return fail(Error(fmt::format("exec: {}: executable file not found in $PATH", goQuote(n)), "not_found"));
}

// With a buffer of 0 bytes, read would be asked for nothing and return 0, which next() takes for
// the end, so 4096 is used.
LineReader::LineReader(UniqueFd fd, size_t bufferSize, size_t maxLine, bool stripCR)
    : fd_(std::move(fd)), buf_(bufferSize == 0 ? 4096 : bufferSize), maxLine_(maxLine), stripCR_(stripCR) {}

// Delivers the bytes from begin_ to end, put after partial_ if a longer line was begun, and steps
// over skip bytes: 1 for a line feed, 0 at the end of the stream. Returns false when the line
// passes maxLine_, which counts neither the line feed nor stripped carriage returns.
bool LineReader::take(std::string& out, size_t end, size_t skip) {
  if (partial_.empty()) {
    out.assign(buf_.data() + begin_, end - begin_);
  } else {
    partial_.append(buf_.data() + begin_, end - begin_);
    out = std::move(partial_);
    partial_.clear();
  }
  begin_ = end + skip;
  if (stripCR_)
    while (!out.empty() && out.back() == '\r') out.pop_back();
  return maxLine_ == 0 || out.size() <= maxLine_;
}

bool LineReader::hasLine() const {
  if (eof_) return true;
  return begin_ < end_ && std::memchr(buf_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

// Each turn answers from the buffer, ends, or makes room and reads. With a 4-byte buffer,
// "abcdef\n" first fills it with "abcd", which moves to partial_; "ef\n" then completes "abcdef".
// With maxLine 3 the first step already fails, and the next call drops "ef\n" and goes on with the
// following line.
Result<bool> LineReader::next(std::string& out) {
  for (;;) {
    if (begin_ < end_) {
      const void* nl = std::memchr(buf_.data() + begin_, '\n', end_ - begin_);
      if (nl) {
        size_t pos = static_cast<const char*>(nl) - buf_.data();
        if (skipping_) {
          skipping_ = false;
          begin_ = pos + 1;
          continue;
        }
        if (!take(out, pos, 1)) return tooLong(out);
        return true;
      }
      if (skipping_) begin_ = end_;
    }
    if (eof_) {
      if (skipping_) {
        skipping_ = false;
        begin_ = end_;
      }
      if (begin_ == end_ && partial_.empty()) return false;
      if (!take(out, end_, 0)) return tooLong(out);
      return true;
    }
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buf_.size()) {
      if (begin_ > 0) {
        // Moving the unread bytes to the front frees room for the read; at least one byte must be
        // free, since a read of 0 bytes would look like the end.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        // A line longer than the buffer: keep its start aside and refill.
        partial_.append(buf_.data(), end_);
        begin_ = end_ = 0;
        if (maxLine_ != 0 && partial_.size() > maxLine_) {
          std::string().swap(partial_);
          skipping_ = true;
          return tooLong(out);
        }
      }
    }
    ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", errno));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    end_ += static_cast<size_t>(n);
  }
}

Result<bool> LineReader::tooLong(std::string& out) {
  std::string().swap(out);
  return fail(Error("line too long", "too_long"));
}

std::pair<size_t, std::optional<Error>> writeAllFd(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errnoError("write", errno)};
    }
    if (n == 0) return {done, Error("short write")};
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

Result<CaptureResult> runCapture(SpawnOptions opts, std::chrono::nanoseconds limit, std::chrono::nanoseconds drain,
                                 const ContextPtr& ctx, size_t maxOutput, bool mergeStderr) {
  using Clock = std::chrono::steady_clock;
  opts.stdinMode = Stdio::Null;
  opts.stdoutMode = Stdio::Pipe;
  opts.stderrMode = mergeStderr ? Stdio::MergeWithStdout : Stdio::Null;
  auto child = Process::spawn(opts);
  if (!child) return fail(child.error());
  ProcessPtr p = *child;
  UniqueFd out = p->takeStdout();
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);

  CaptureResult res;
  auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> drainUntil;
  bool killed = false;
  char buf[16 << 10];
  for (;;) {
    auto now = Clock::now();
    if (!killed && (now >= deadline || (ctx && ctx->done()))) {
      (void)p->killTree(SIGKILL);
      killed = true;
      res.timedOut = true;
    }
    // The drain time counts from the turn that first sees the child ended, whether it was killed
    // or ended by itself.
    if (!drainUntil && !p->running()) drainUntil = now + drain;
    if (drainUntil && now >= *drainUntil) break;
    pollfd pfd{out.get(), POLLIN, 0};
    // The 10 ms cap lets the loop notice an exit, the deadline or a done ctx while no output
    // comes.
    int rc = ::poll(&pfd, 1, 10);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      // With maxOutput 10 and 8 bytes held, a read of 5 keeps 2. Reading goes on past the cap so
      // that the child does not block on a full pipe.
      size_t room = maxOutput > res.out.size() ? maxOutput - res.out.size() : 0;
      res.out.append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) break;  // every writer closed the pipe
    if (errno != EAGAIN && errno != EINTR) break;
  }
  // Closed before the wait so that a child still writing gets SIGPIPE or an error instead of
  // blocking on a pipe nobody reads.
  out.reset();
  if (!p->running() || p->waitFor(std::chrono::seconds(0))) {
    res.status = *p->exitStatus();
  } else {
    // Output closed but the child lingers: it gets the rest of the limit, then a kill.
    auto left = deadline - Clock::now();
    auto st = p->waitFor(left > Clock::duration::zero() ? left : Clock::duration::zero());
    if (!st) {
      (void)p->killTree(SIGKILL);
      res.timedOut = true;
      if (auto w = p->wait()) st = *w;
    }
    res.status = st.value_or(ExitStatus{-1, SIGKILL});
  }
  return res;
}

}  // namespace kavrino::base
