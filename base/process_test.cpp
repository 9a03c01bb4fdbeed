#include "base/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/process_group.h"

namespace kavrino::base {
namespace process_test {

using namespace std::chrono_literals;

ProcessPtr sh(const std::string& script, SpawnOptions opts = {}) {
  opts.path = "/bin/sh";
  opts.args = {"-c", script};
  auto p = Process::spawn(opts);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p ? *p : nullptr;
}

std::vector<std::string> readLines(UniqueFd fd, size_t buffer = 64 << 10, size_t maxLine = 0) {
  LineReader r(std::move(fd), buffer, maxLine);
  std::vector<std::string> lines;
  std::string line;
  while (auto more = r.next(line)) {
    if (!*more) break;
    lines.push_back(line);
  }
  return lines;
}

TEST(ProcessTest, PipesEnvironmentAndWorkingFolder) {
  char tmpl[] = "/tmp/proc_test_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  SpawnOptions opts;
  opts.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  opts.dir = dir;
  auto p = sh("read x; echo \"got $x\"; echo \"env $ONLY $HOME\"; pwd; echo oops >&2; exit 3", opts);
  ASSERT_TRUE(p);
  UniqueFd in = p->takeStdin();
  ASSERT_EQ(writeAllFd(in.get(), "hello\n").first, 6u);
  in.reset();
  auto out = readLines(p->takeStdout());
  auto err = readLines(p->takeStderr());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "got hello");
  EXPECT_EQ(out[1], "env this ");  // nothing leaks from our own environment
  EXPECT_EQ(out[2], dir);
  EXPECT_EQ(err, std::vector<std::string>{"oops"});
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->text(), "exit status 3");
  EXPECT_FALSE(p->running());
  ::rmdir(dir.c_str());
}

TEST(ProcessTest, StartFailuresAreErrors) {
  SpawnOptions missing;
  missing.path = "/nonexistent/claude";
  auto p = Process::spawn(missing);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("/nonexistent/claude"), std::string::npos);

  SpawnOptions badDir;
  badDir.path = "/bin/true";
  badDir.dir = "/nonexistent-folder";
  EXPECT_FALSE(Process::spawn(badDir));
}

// A file just written is still open for writing in any child another task forked before
// the writer closed it, until that child's exec drops the copy, and running the file then
// meets ETXTBSY. The spawn waits that out for a bounded while; past it, the busy file is
// the error.
TEST(ProcessTest, SpawnWaitsOutAnExecutableBusyBeingWritten) {
  struct Case {
    const char* name;
    bool releaseOnFirstBusy;
  };
  for (const Case& c : {Case{"the writer goes while the spawn waits", true}, Case{"the writer stays", false}}) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/proc_test_XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string exe = dir + "/tool";
    int writer = ::open(exe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    ASSERT_GE(writer, 0);
    const std::string_view script = "#!/bin/sh\nexit 7\n";
    ASSERT_EQ(writeAllFd(writer, script).first, script.size());
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // The forked holder keeps its copy of the write descriptor until the test closes the
    // pipe's write end.
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(release[1]);
      char b;
      while (::read(release[0], &b, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(release[0]);
    ::close(writer);  // the writer's own descriptor is closed before the run, as ours are
    auto releaseHolder = [&] {
      if (release[1] < 0) return;
      ::close(release[1]);
      release[1] = -1;
      int ws = 0;
      while (::waitpid(holder, &ws, 0) < 0 && errno == EINTR) {
      }
    };
    int busy = 0;
    setBusyExecutableHookForTesting([&] {
      ++busy;
      if (c.releaseOnFirstBusy) releaseHolder();
    });
    SpawnOptions opts;
    opts.path = exe;
    opts.stdinMode = opts.stdoutMode = opts.stderrMode = Stdio::Null;
    auto p = Process::spawn(opts);
    setBusyExecutableHookForTesting(nullptr);
    releaseHolder();
    EXPECT_GE(busy, 1);
    if (c.releaseOnFirstBusy) {
      ASSERT_TRUE(p) << p.error().text();
      auto st = (*p)->wait();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 7);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().sysErrno(), ETXTBSY) << p.error().text();
      EXPECT_NE(p.error().text().find("start " + exe), std::string::npos) << p.error().text();
    }
    std::filesystem::remove_all(dir);
  }
}

// The descriptor numbers the child holds open, as the shell sees its own /proc entry
// (builtins only: they open nothing themselves).
std::vector<std::string> childDescriptors(SpawnOptions opts, const std::string& extra = "") {
  opts.path = "/bin/bash";
  opts.args = {"-c", extra + "for ((n = 0; n < 4096; n++)); do [ -e /proc/$$/fd/$n ] && echo $n; done; true"};
  auto p = Process::spawn(opts);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  if (!p) return {};
  auto lines = readLines((*p)->takeStdout());
  (void)(*p)->wait();
  return lines;
}

// Our sockets, files and other children's pipes must not reach a child: one that outlives
// us would keep a port bound or hold a connection open. Only what is passed on purpose,
// under the number asked for, is there.
TEST(ProcessTest, ChildSeesOnlyStandardAndPassedDescriptors) {
  int leakyFile = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  int leakySocket = ::socket(AF_INET, SOCK_STREAM, 0);
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_GE(leakyFile, 0);
  ASSERT_GE(leakySocket, 0);

  EXPECT_EQ(childDescriptors({}), (std::vector<std::string>{"0", "1", "2"}));

  // Two descriptors swapped on the way in: each lands where asked, neither clobbers the other.
  SpawnOptions opts;
  opts.passFds = {{a[1], b[1]}, {b[1], a[1]}};
  auto passed = childDescriptors(opts, fmt::format("echo to-a >&{}; echo to-b >&{}; ", b[1], a[1]));
  ::close(a[1]);
  ::close(b[1]);
  EXPECT_EQ(passed, (std::vector<std::string>{"0", "1", "2", std::to_string(std::min(a[1], b[1])),
                                              std::to_string(std::max(a[1], b[1]))}));
  EXPECT_EQ(readLines(UniqueFd(a[0])), std::vector<std::string>{"to-a"});
  EXPECT_EQ(readLines(UniqueFd(b[0])), std::vector<std::string>{"to-b"});

  SpawnOptions bad;
  bad.path = "/bin/true";
  bad.passFds = {{leakyFile, 1}};
  EXPECT_FALSE(Process::spawn(bad));
  ::close(leakyFile);
  ::close(leakySocket);
}

TEST(ProcessTest, BothOutputStreamsToOneFileWithNothingOnStdin) {
  char dir[] = "/tmp/proc-file-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/out.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions opts;
  opts.stdinMode = Stdio::Null;
  opts.stdoutMode = Stdio::File;
  opts.stderrMode = Stdio::MergeWithStdout;
  opts.outputFd = fd;
  auto p = sh("echo out; echo err >&2; cat; ls /proc/self/fd | wc -l >&2", opts);
  ::close(fd);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait()->success());
  // stdin, stdout, stderr and the descriptor ls itself opens: nothing else of ours.
  EXPECT_EQ(*readFile(log), "out\nerr\n4\n");
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, SignalGivesMinusOneAndFinishedChildRefusesSignals) {
  auto p = sh("exec sleep 30");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->running());
  EXPECT_GT(p->pgid(), 0);
  EXPECT_EQ(p->pgid(), p->pid());
  ASSERT_TRUE(p->signal(SIGKILL));
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->text(), "signal: killed");
  auto again = p->signal(SIGKILL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), "finished");
}

TEST(ProcessTest, KillTreeReachesGrandchildren) {
  // The grandchild keeps the output pipe open; only a group kill lets EOF arrive.
  auto p = sh("sleep 30 & echo started; wait");
  ASSERT_TRUE(p);
  LineReader r(p->takeStdout());
  std::string line;
  ASSERT_TRUE(r.next(line).value_or(false));
  EXPECT_EQ(line, "started");
  ASSERT_TRUE(p->killTree(SIGKILL));
  EXPECT_FALSE(r.next(line).value_or(true));  // EOF: nothing holds the pipe any more
  EXPECT_TRUE(p->wait());
}

// Waits for a process that is not our child to end, through a pidfd that holds it.
bool endsWithin(const PinnedProcess& p, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (p.alive()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A CLI that ended on its own may leave its shells and servers in its group, and a later
// stop must still end them, including one such a leftover started after the reap.
TEST(ProcessTest, KillTreeAfterTheReapEndsWhatTheChildLeftInItsGroup) {
  // The leader leaves a subshell behind; told "go" after the reap, it starts one more.
  auto p = sh("exec 3<&0; (read go <&3; sleep 300 & echo $!; wait) & echo $!; exit 0");
  ASSERT_TRUE(p);
  UniqueFd in = p->takeStdin();
  LineReader out(p->takeStdout());
  std::string line;
  ASSERT_TRUE(out.next(line).value_or(false));
  auto leftover = PinnedProcess::pin(std::stoi(line));
  ASSERT_TRUE(p->wait());
  ASSERT_TRUE(leftover);
  EXPECT_EQ(leftover->record().pgrp, p->pgid());

  ASSERT_EQ(writeAllFd(in.get(), "go\n").first, 3u);
  ASSERT_TRUE(out.next(line).value_or(false));
  auto late = PinnedProcess::pin(std::stoi(line));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->record().ppid, leftover->record().pid);

  EXPECT_TRUE(p->killTree(SIGKILL));
  EXPECT_TRUE(endsWithin(*leftover, 10s));
  EXPECT_TRUE(endsWithin(*late, 10s));
  auto again = p->killTree(SIGKILL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), "finished");
}

// Writes the pid the namespace hands out next, less one.
bool setNextPid(pid_t next) {
  UniqueFd fd(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  std::string text = std::to_string(next - 1);
  return fd.valid() && writeAllFd(fd.get(), text).first == text.size();
}

constexpr const char* kInPidNamespace = "KAVRINO_PROCESS_TEST_IN_PID_NAMESPACE";

// Once a child is reaped its number is free, and the kernel may give it to anyone: here a
// process of another account that leads a group of its own, as every shell job does. A
// kill of the reaped child's tree must not reach it. The number is reused on purpose in a
// PID namespace of our own, where nothing else takes numbers meanwhile.
TEST(ProcessTest, KillTreeAfterTheReapSparesTheProcessThatGotItsNumber) {
  if (!env::get(kInPidNamespace).empty()) {
    if (!setNextPid(2)) GTEST_SKIP() << "ns_last_pid cannot be written here";
    auto p = sh("exit 0");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait());
    SpawnOptions stranger;
    if (auto setpriv = lookPath("setpriv")) {
      stranger.path = *setpriv;
      stranger.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "300"};
    } else {
      stranger.path = *lookPath("sleep");
      stranger.args = {"300"};
    }
    stranger.newSession = true;
    ProcessPtr other;
    for (int attempt = 0; attempt < 50 && !other; ++attempt) {
      ASSERT_TRUE(setNextPid(p->pid()));
      auto s = Process::spawn(stranger);
      ASSERT_TRUE(s) << s.error().text();
      if ((*s)->pid() == p->pid()) {
        other = *s;
      } else {
        (void)(*s)->signal(SIGKILL);
        (void)(*s)->wait();
      }
    }
    ASSERT_TRUE(other) << "pid " << p->pid() << " was never handed out again";
    ASSERT_EQ(other->pgid(), p->pgid());

    auto r = p->killTree(SIGKILL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "finished");
    // A SIGKILL sent before this one would be the one the stranger died of.
    ASSERT_TRUE(other->signal(SIGTERM));
    auto st = other->waitFor(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
    return;
  }
  SpawnOptions probe;
  probe.path = "/usr/bin/unshare";
  probe.args = {"--pid", "--fork", "--mount-proc", "/bin/true"};
  auto can = runCapture(probe, 30s, 1s);
  if (!can || !can->status.success()) GTEST_SKIP() << "no PID namespace can be made here";

  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  SpawnOptions inner;
  inner.path = "/usr/bin/unshare";
  inner.args = {"--pid", "--fork", "--mount-proc", "--kill-child", std::string(self, static_cast<size_t>(n)),
                "--gtest_filter=ProcessTest.KillTreeAfterTheReapSparesTheProcessThatGotItsNumber"};
  inner.env = env::environment();
  inner.env->push_back(std::string(kInPidNamespace) + "=1");
  auto run = runCapture(inner, 120s, 5s, nullptr, 1 << 20, true);
  ASSERT_TRUE(run);
  if (run->out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run->out;
  EXPECT_TRUE(run->status.success()) << run->out;
}

TEST(ProcessTest, WaitHonoursContextAndTimeout) {
  auto p = sh("exec sleep 30");
  ASSERT_TRUE(p);
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  auto st = p->wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), "deadline");
  EXPECT_FALSE(p->waitFor(10ms));
  EXPECT_TRUE(p->running());
  ASSERT_TRUE(p->killTree(SIGKILL));
  EXPECT_TRUE(p->waitFor(5s));
}

TEST(ProcessTest, ChildGetsDefaultSigpipe) {
  // We ignore SIGPIPE; a child writing to a closed pipe must still die of it, as usual.
  auto p = sh("sleep 0.2; exec yes");
  ASSERT_TRUE(p);
  p->takeStdout().reset();
  auto st = p->waitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGPIPE);
}

TEST(ProcessTest, WriteToDeadChildFailsWithEpipe) {
  auto p = sh("exit 0");
  ASSERT_TRUE(p);
  UniqueFd in = p->takeStdin();
  ASSERT_TRUE(p->wait());
  auto [n, err] = writeAllFd(in.get(), "x\n");
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->sysErrno(), EPIPE);
}

// hasLine() says whether next() can answer from what is already read: a whole buffered
// line or the end of the stream, never a line still missing its newline.
TEST(LineReaderTest, HasLineOnlyForWhatNeedsNoRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd writeEnd(fds[1]);
  writeAllFd(writeEnd.get(), "one\ntwo\nthr");
  LineReader r{UniqueFd(fds[0])};
  EXPECT_FALSE(r.hasLine());  // nothing read yet
  std::string line;
  ASSERT_TRUE(r.next(line).value_or(false));
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(r.hasLine());
  ASSERT_TRUE(r.next(line).value_or(false));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(r.hasLine());  // "thr" has no newline yet
  writeEnd.reset();
  ASSERT_TRUE(r.next(line).value_or(false));
  EXPECT_EQ(line, "thr");
  EXPECT_TRUE(r.hasLine());  // the end is known
  EXPECT_FALSE(r.next(line).value_or(true));
}

TEST(LineReaderTest, Cases) {
  struct Case {
    std::string name, input;
    size_t buffer, maxLine;
    std::vector<std::string> want;
    bool tooLong;
  };
  std::string big(100000, 'x');
  std::vector<Case> cases = {
      {"last line without newline", "a\nb", 4096, 0, {"a", "b"}, false},
      {"crlf and empty lines", "a\r\n\nb\r\r\n", 4096, 0, {"a", "", "b"}, false},
      {"lines longer than the buffer", big + "\nshort\n" + big, 7, 0, {big, "short", big}, false},
      {"cap refuses a longer line", "ok\n" + big + "\n", 4096, 1000, {"ok"}, true},
      {"cap refuses a line longer than the buffer", big, 16, 1000, {}, true},
      {"empty stream", "", 4096, 0, {}, false},
  };
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, w = fds[1]] {
      writeAllFd(w, c.input);
      ::close(w);
    });
    LineReader r(UniqueFd(fds[0]), c.buffer, c.maxLine);
    std::vector<std::string> got;
    std::string line;
    bool tooLong = false;
    for (;;) {
      auto more = r.next(line);
      if (!more) {
        tooLong = more.error().kind() == "too_long";
        break;
      }
      if (!*more) break;
      got.push_back(line);
    }
    // Drain so the writer never blocks on a reader that stopped.
    char buf[4096];
    while (::read(r.fd(), buf, sizeof buf) > 0) {
    }
    writer.join();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tooLong, c.tooLong) << c.name;
  }
}

// An MCP server reads on after refusing a line: the refused line is skipped whole,
// however it is split across reads, and the next line arrives intact.
TEST(LineReaderTest, ReadsOnAfterAnOverlongLine) {
  struct Case {
    std::string name, input;
    size_t buffer;
    std::vector<std::string> want;  // "<too long>" marks a refused line
  };
  std::string big(100000, 'x');
  std::vector<Case> cases = {
      {"line within the buffer", "ok\n" + std::string(2000, 'y') + "\nafter\n", 4096, {"ok", "<too long>", "after"}},
      {"line across many reads", "ok\n" + big + "\nafter\n", 16, {"ok", "<too long>", "after"}},
      {"two in a row", big + "\n" + big + "\nlast", 64, {"<too long>", "<too long>", "last"}},
      {"endless last line", "a\n" + big, 64, {"a", "<too long>"}},
      {"line at exactly the cap", std::string(1000, 'z') + "\nb\n", 64, {std::string(1000, 'z'), "b"}},
  };
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, w = fds[1]] {
      writeAllFd(w, c.input);
      ::close(w);
    });
    LineReader r(UniqueFd(fds[0]), c.buffer, 1000);
    std::vector<std::string> got;
    std::string line;
    for (int guard = 0; guard < 100; ++guard) {
      auto more = r.next(line);
      if (!more) {
        ASSERT_EQ(more.error().kind(), "too_long") << c.name;
        EXPECT_TRUE(line.empty()) << c.name;
        got.push_back("<too long>");
        continue;
      }
      if (!*more) break;
      got.push_back(line);
    }
    writer.join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RunCaptureTest, OutputStatusAndLimits) {
  SpawnOptions ok;
  ok.path = "/bin/sh";
  ok.args = {"-c", "echo 2.1.346 '(Claude Code)'; echo err >&2"};
  auto r = runCapture(ok, 5s, 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "2.1.346 (Claude Code)\n");
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->timedOut);

  SpawnOptions hang;
  hang.path = "/bin/sh";
  hang.args = {"-c", "echo partial; exec sleep 30"};
  auto start = std::chrono::steady_clock::now();
  // Time enough for a loaded machine to start the shell and let it print; far short of its sleep.
  auto h = runCapture(hang, 3s, 1s);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->timedOut);
  EXPECT_EQ(h->out, "partial\n");
  EXPECT_EQ(h->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

  // A grandchild that keeps the pipe after the child ended: the drain bounds the wait.
  SpawnOptions holder;
  holder.path = "/bin/sh";
  // The grandchild outlives the bound by far, so a slow start on a loaded machine cannot pass
  // for a wait on it; it still ends on its own soon after.
  holder.args = {"-c", "echo v; (exec sleep 20 &) ; exit 0"};
  start = std::chrono::steady_clock::now();
  auto d = runCapture(holder, 10s, 200ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->out, "v\n");
  EXPECT_TRUE(d->status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  SpawnOptions missing;
  missing.path = "/nonexistent/x";
  EXPECT_FALSE(runCapture(missing, 1s, 1s));
}

TEST(LookPathTest, FindsExecutablesInPath) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->back(), 'h');
  auto none = lookPath("no-such-program-kavrino");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "exec: \"no-such-program-kavrino\": executable file not found in $PATH");
  EXPECT_TRUE(lookPath("/bin/sh"));
}

}  // namespace
}  // namespace kavrino::base
