// Child processes over posix_spawn: pipes for the three standard streams, an explicit
// environment list, a working folder, a process group of its own, signals to the child
// or its whole group, and a wait that honours a Context. Also a line reader for child
// output and a bounded "run and capture" for short probes.
//
// Every child gets one reaper task at spawn that waits for it without reaping, lists what
// else is in its group, marks it exited under the handle's lock and only then reaps it,
// so a signal sent through the handle can never reach a recycled pid or group number.
// Handles are thread-safe and held by shared_ptr.
//
// SIGPIPE must be ignored process-wide so that writing to a dead child's input fails
// with EPIPE instead of ending the server: spawn() makes sure of that once, and children
// get the default disposition back.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::base {

// An owned file descriptor; closes on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Ignores SIGPIPE for the whole process (idempotent).
void ignoreSigpipe();

// MergeWithStdout (standard error only) sends it wherever standard output goes. File
// (standard output only) writes to SpawnOptions::outputFd, a descriptor of ours.
enum class Stdio { Pipe, Null, Inherit, MergeWithStdout, File };

struct SpawnOptions {
  std::string path{};               // the executable; use lookPath for a bare name
  std::vector<std::string> args{};  // arguments after argv[0] (argv[0] is path)
  // The child's whole environment, "NAME=value" entries; nullopt gives it env::environment().
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working folder; empty keeps ours
  Stdio stdinMode = Stdio::Pipe;
  Stdio stdoutMode = Stdio::Pipe;
  Stdio stderrMode = Stdio::Pipe;
  int outputFd = -1;  // with stdoutMode File: a log file both output streams may share
  // A process group of its own (pgid = pid), so killTree reaches what it starts and a
  // terminal's Ctrl-C does not. newSession also detaches it from our terminal.
  bool newProcessGroup = true;
  bool newSession = false;
  // Descriptors the child gets on purpose, beyond its standard three: our descriptor
  // `parent` becomes the child's `child` (>= 3). Every other descriptor is closed in the
  // child, so nothing of ours (sockets, pipes of other children) leaks into it.
  struct PassFd {
    int parent = -1;
    int child = -1;
  };
  std::vector<PassFd> passFds{};
};

struct ExitStatus {
  int code = 0;    // exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, 0 for a normal exit
  bool success() const { return code == 0 && signal == 0; }
  // "" for success, else "exit status N" or "signal: killed".
  std::string text() const;
};

class Process {
 public:
  // Starts the child. Fails with "start <path>: <reason>" when it cannot be executed
  // (missing, not executable, bad working folder). An executable busy being written is
  // waited out for a short while (spawnPastBusyExecutable).
  static Result<std::shared_ptr<Process>> spawn(const SpawnOptions& opts);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The child's process group, 0 when it shares ours.
  pid_t pgid() const { return pgid_; }

  // The parent's ends of the pipes. Each can be taken once; the caller then owns it.
  UniqueFd takeStdin();
  UniqueFd takeStdout();
  UniqueFd takeStderr();

  // Sends sig to the child alone. Fails with kind "finished" once the child has exited,
  // and never signals a pid <= 0.
  Status signal(int sig);
  // Sends sig to the child's whole process group (killpg) while the child is unreaped.
  // After the reap the group number may name another's group, so what the child left in
  // its group is reached only as far as it is proven ours (signalGroupLeftovers in
  // base/process_group.h); kind "finished" when nothing is left. A child that shares our
  // group (killpg would signal us) gets signal() instead.
  Status killTree(int sig);

  // True until the child has exited. Never blocks.
  bool running() const;
  // The exit status once the child has exited.
  std::optional<ExitStatus> exitStatus() const;
  // Waits for the child; fails with the context's error when ctx ends first (the child
  // is left running).
  Result<ExitStatus> wait(const ContextPtr& ctx = nullptr);
  // Waits at most d; nullopt on time-out.
  std::optional<ExitStatus> waitFor(std::chrono::nanoseconds d);

  struct State;  // shared with the reaper task; defined in process.cpp

 private:
  Process() = default;
  pid_t pid_ = -1;
  pid_t pgid_ = 0;
  UniqueFd stdin_, stdout_, stderr_;
  std::mutex fdMu_;  // guards the three descriptors above while they are taken
  std::shared_ptr<State> st_;
};

using ProcessPtr = std::shared_ptr<Process>;

// posix_spawn that waits out a busy executable: ETXTBSY is retried with a growing pause for
// about a second in all, then returned. A file this process has just written and closed
// is still open for writing in any child another task started meanwhile, until that
// child's exec (or its descriptor sweep) drops the copy, and the kernel refuses to run a
// file open for writing; on a loaded machine that window is long enough to be met. Returns
// posix_spawn's error number (0 on success). Every spawn of ours goes through it.
int spawnPastBusyExecutable(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);

// Called each time spawnPastBusyExecutable meets a busy executable, before its pause, so
// that a test can release the writer then; nullptr (the default) calls nothing.
void setBusyExecutableHookForTesting(std::function<void()> hook);

// The executable for a bare name, searched in the overlay's PATH; a name with a "/" is
// checked as it stands. Error: exec: "name": executable file not found in $PATH.
Result<std::string> lookPath(std::string_view name);

// Reads lines from a descriptor it owns. The line feed is dropped (and a carriage
// return before it when stripCR); the last line is delivered even without a line feed.
// maxLine 0 reads lines of any length whole; otherwise a longer line fails with kind
// "too_long" as soon as it passes the cap, and the rest of it is skipped without being
// kept: a caller that goes on reading gets the line after it, so memory stays bounded
// by maxLine plus the buffer.
class LineReader {
 public:
  LineReader(UniqueFd fd, size_t bufferSize = 64 << 10, size_t maxLine = 0, bool stripCR = true);
  // true with a line in out, false at the end of the stream; an error for a failed read.
  Result<bool> next(std::string& out);
  // True when next() will answer without reading: a whole line is buffered, or the stream
  // has ended.
  bool hasLine() const;
  int fd() const { return fd_.get(); }

 private:
  bool take(std::string& out, size_t end, size_t skip);
  static Result<bool> tooLong(std::string& out);
  UniqueFd fd_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  std::string partial_;  // the start of a line longer than the buffer
  size_t maxLine_;
  bool skipping_ = false;  // inside a line already refused as too long
  bool stripCR_;
  bool eof_ = false;
};

// Writes all of data to fd (retrying short writes and EINTR). Returns the bytes
// written and the error that stopped it, if any.
std::pair<size_t, std::optional<Error>> writeAllFd(int fd, std::string_view data);

struct CaptureResult {
  ExitStatus status;
  std::string out;  // standard output (and standard error when mergeStderr)
  bool timedOut = false;
};

// Runs a short command and collects its output: the child (and its group) is killed
// when limit passes or ctx ends, and the output is collected for at most drain more
// once the child has ended, so a grandchild holding the pipe cannot stall the caller.
// Output past maxOutput bytes is dropped. Fails only when the child cannot start.
Result<CaptureResult> runCapture(SpawnOptions opts, std::chrono::nanoseconds limit, std::chrono::nanoseconds drain,
                                 const ContextPtr& ctx = nullptr, size_t maxOutput = 1 << 20,
                                 bool mergeStderr = false);

}  // namespace kavrino::base
