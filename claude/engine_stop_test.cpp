// Stopping agent processes: the tree kill, the once-only hand-over of a chat's Codex
// engine under racing stop, kill and restart, and the persistent child's event UUID.
#include "claude/engine_stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "claude/fake_cli_for_testing.h"
#include "claude/persistent_process.h"
#include "session/codex_launches.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::CodexEngineClient;
using session::codexLaunchAllowed;
using session::NewClaudeSession;
using session::registerCodexLaunch;
using session::setProcessTeardown;
using session::unregisterCodexLaunch;

namespace {

using namespace std::chrono_literals;

// Live (not zombie) members of a process group, from /proc.
int liveGroupMembers(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

// True once no live process is left in the group. The members are not our children, so
// there is no event to wait on: the kernel is polled.
bool groupGone(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (liveGroupMembers(pgid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Standard error captured in a file for the test's lifetime.
class CapturedLog {
 public:
  CapturedLog() {
    char tmpl[] = "/tmp/kavrino-stop-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    base::log::setStderrForTesting(fd_);
  }
  ~CapturedLog() {
    base::log::setStderrForTesting(-1);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

base::ProcessPtr spawnShell(const std::string& script) {
  base::SpawnOptions opts;
  opts.path = "/bin/sh";
  opts.args = {"-c", script};
  opts.stdinMode = base::Stdio::Null;
  auto p = base::Process::spawn(opts);
  EXPECT_TRUE(p.has_value());
  return p ? *p : nullptr;
}

TEST(KillProcessTreeOnce, KillsTheChildAndWhatItStarted) {
  // The shell leaves a background grandchild in its group and waits.
  auto p = spawnShell("sleep 300 & echo started; wait");
  ASSERT_TRUE(p);
  base::LineReader out(p->takeStdout());
  std::string line;
  ASSERT_TRUE(out.next(line).value_or(false));
  ASSERT_EQ(liveGroupMembers(p->pgid()), 2);
  ASSERT_TRUE(killProcessTreeOnce(p, "TEST").has_value());
  auto st = p->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(groupGone(p->pgid()));
}

TEST(KillProcessTreeOnce, AlsoEndsDescendantsThatMovedToGroupsOfTheirOwn) {
  // As an engine starts its tool servers: a grandchild leading a new group, with a child of
  // its own there. Neither is reached by a kill of the child's group.
  auto p = spawnShell("setsid sh -c 'sleep 300 & echo $$; wait' & wait");
  ASSERT_TRUE(p);
  base::LineReader out(p->takeStdout());
  std::string line;
  ASSERT_TRUE(out.next(line).value_or(false));
  const pid_t ownGroup = std::stoi(line);
  ASSERT_NE(ownGroup, p->pgid());
  ASSERT_EQ(liveGroupMembers(ownGroup), 2);
  ASSERT_TRUE(killProcessTreeOnce(p, "TEST").has_value());
  ASSERT_TRUE(p->wait().has_value());
  EXPECT_TRUE(groupGone(p->pgid()));
  EXPECT_TRUE(groupGone(ownGroup));
}

TEST(KillProcessTreeOnce, NothingToKillIsQuietSuccess) {
  CapturedLog log;
  EXPECT_TRUE(killProcessTreeOnce(nullptr, "TEST").has_value());
  auto p = spawnShell("exit 0");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait().has_value());
  EXPECT_TRUE(killProcessTreeOnce(p, "TEST").has_value());
  EXPECT_TRUE(killProcessTreeOnce(p, "TEST").has_value());
  EXPECT_EQ(log.text(), "");
}

// A retired child first gets SIGTERM and the chance to exit on its own; one that ignores it
// gets SIGKILL once the grace has passed. Either way its group is gone afterwards.
TEST(TerminateProcessTree, SigtermFirstThenSigkillAfterTheGrace) {
  struct Case {
    const char* script;
    int wantCode;
    int wantSignal;
  };
  const Case cases[] = {
      {"trap 'exit 7' TERM; sleep 300 & echo started; wait", 7, 0},
      // Children of a shell that ignores TERM inherit that: the whole group needs SIGKILL.
      {"trap '' TERM; sleep 300 & echo started; while :; do wait; done", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = spawnShell(c.script);
    ASSERT_TRUE(p);
    base::LineReader out(p->takeStdout());
    std::string line;
    ASSERT_TRUE(out.next(line).value_or(false));
    // A grace a loaded machine cannot outrun, so the trapping shell always exits on its own.
    ASSERT_TRUE(terminateProcessTree(p, "TEST", 3s).has_value());
    auto st = p->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.wantCode);
    EXPECT_EQ(st->signal, c.wantSignal);
    EXPECT_TRUE(awaitPendingTerminations(30s));
    EXPECT_TRUE(groupGone(p->pgid()));
  }
}

// Shutdown exits as soon as the wait returns: by then a child that needed SIGKILL is gone,
// not merely signalled.
TEST(TerminateProcessTree, AwaitingPendingTerminationsOutlastsTheChild) {
  auto p = spawnShell("trap '' TERM; echo started; while :; do sleep 1; done");
  ASSERT_TRUE(p);
  base::LineReader out(p->takeStdout());
  std::string line;
  ASSERT_TRUE(out.next(line).value_or(false));
  ASSERT_TRUE(terminateProcessTree(p, "TEST", 100ms).has_value());
  ASSERT_TRUE(awaitPendingTerminations(30s));
  EXPECT_FALSE(p->running());
}

TEST(TerminateProcessTree, ZeroGraceKillsAtOnce) {
  auto p = spawnShell("trap 'exit 7' TERM; echo started; while :; do sleep 1; done");
  ASSERT_TRUE(p);
  base::LineReader out(p->takeStdout());
  std::string line;
  ASSERT_TRUE(out.next(line).value_or(false));
  ASSERT_TRUE(terminateProcessTree(p, "TEST", 0ms).has_value());
  auto st = p->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
}

// A Codex engine client that counts what is done to it.
class FakeEngine : public CodexEngineClient {
 public:
  explicit FakeEngine(base::ProcessPtr p = nullptr) : process_(std::move(p)) {}
  base::ProcessPtr engineProcess() const override { return process_; }
  base::Status interruptActiveTurn(std::chrono::milliseconds limit) override {
    interrupts++;
    lastLimit = limit;
    return {};
  }
  void shutdown() override {
    shutdownCalls++;
    if (!done_.exchange(true)) realShutdowns++;
  }
  std::atomic<int> interrupts{0}, shutdownCalls{0}, realShutdowns{0}, cleanups{0};
  std::chrono::milliseconds lastLimit{0};

 private:
  base::ProcessPtr process_;
  std::atomic<bool> done_{false};
};

void install(ClaudeSession& s, const std::shared_ptr<FakeEngine>& e) {
  std::lock_guard lock(s.mu);
  s.codexClient = e;
  s.codexPersistentCleanup = [e] { e->cleanups++; };
  s.codexPersistentRunning = true;
}

class EngineOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    setProcessTeardown(teardownSessionProcesses);
    s_ = NewClaudeSession("chat-engine", "/tmp");
    std::lock_guard lock(s_->mu);
    s_->provider = "codex";
  }
  void TearDown() override { setProcessTeardown(nullptr); }
  ClaudeSessionPtr s_;
};

TEST_F(EngineOwnership, UserStopInterruptsThenShutsDownAndCleansUpOnce) {
  auto e = std::make_shared<FakeEngine>();
  install(*s_, e);
  InterruptPrompt(*s_);
  EXPECT_EQ(e->interrupts.load(), 1);
  EXPECT_EQ(e->lastLimit, 1500ms);
  EXPECT_EQ(e->realShutdowns.load(), 1);
  EXPECT_EQ(e->cleanups.load(), 1);
  EXPECT_FALSE(s_->IsCodexPersistentRunning());
  // A later kill finds nothing left to shut down.
  s_->killProcesses(false);
  EXPECT_EQ(e->shutdownCalls.load(), 1);
  EXPECT_EQ(e->cleanups.load(), 1);
}

TEST_F(EngineOwnership, StaleClientIsRetiredWithoutTouchingTheCurrentOne) {
  CapturedLog log;
  auto stale = std::make_shared<FakeEngine>();
  auto current = std::make_shared<FakeEngine>();
  install(*s_, current);
  s_->retireCodexEngineIfCurrent(stale, "restart_dead_engine");
  EXPECT_EQ(stale->realShutdowns.load(), 1);
  EXPECT_EQ(stale->cleanups.load(), 0);
  EXPECT_EQ(current->shutdownCalls.load(), 0);
  {
    std::lock_guard lock(s_->mu);
    EXPECT_EQ(s_->codexClient, current);
    EXPECT_TRUE(s_->codexPersistentRunning);
  }
  EXPECT_NE(log.text().find("[CODEX] retiring app-server pid=0 session=chat-engine reason=restart_dead_engine owner=false"),
            std::string::npos)
      << log.text();

  s_->retireCodexEngineIfCurrent(current, "restart_config_changed");
  EXPECT_EQ(current->realShutdowns.load(), 1);
  EXPECT_EQ(current->cleanups.load(), 1);
  EXPECT_FALSE(s_->IsCodexPersistentRunning());
  EXPECT_NE(log.text().find("reason=restart_config_changed owner=true"), std::string::npos);
}

// Stop, kill and restart race on real threads; every client is shut down by exactly one
// owner and its clean-up runs exactly once.
TEST_F(EngineOwnership, RacingStopKillAndRestartHandOverEachClientOnce) {
  for (int round = 0; round < 50; ++round) {
    auto first = std::make_shared<FakeEngine>();
    auto replacement = std::make_shared<FakeEngine>();
    install(*s_, first);
    std::atomic<bool> go{false};
    auto start = [&](auto fn) {
      return std::thread([&go, fn] {
        while (!go.load()) std::this_thread::yield();
        fn();
      });
    };
    std::thread stop = start([&] { InterruptPrompt(*s_); });
    std::thread kill = start([&] { s_->killProcesses(false); });
    std::thread restart = start([&] {
      s_->retireCodexEngineIfCurrent(first, "restart_dead_engine");
      install(*s_, replacement);
    });
    go = true;
    stop.join();
    kill.join();
    restart.join();
    s_->killProcesses(false);  // whatever is still installed

    for (const auto& e : {first, replacement}) {
      EXPECT_EQ(e->realShutdowns.load(), 1) << "round " << round;
      EXPECT_EQ(e->cleanups.load(), 1) << "round " << round;
    }
    std::lock_guard lock(s_->mu);
    EXPECT_EQ(s_->codexClient, nullptr);
  }
}

// An app-server still in its handshake: a teardown that comes after its registration
// ends it; one that came first refuses the registration, and the launch checks the same.
TEST_F(EngineOwnership, LaunchesInFlightAreEndedByTheTeardownOrRefused) {
  for (int round = 0; round < 50; ++round) {
    const uint64_t generation = s_->codexLifecycleGeneration();
    ASSERT_TRUE(codexLaunchAllowed(*s_, generation));
    auto launching = std::make_shared<FakeEngine>();
    std::atomic<bool> go{false};
    bool registered = false;
    std::thread launch([&] {
      while (!go.load()) std::this_thread::yield();
      registered = registerCodexLaunch(*s_, launching, generation);
    });
    std::thread kill([&] {
      while (!go.load()) std::this_thread::yield();
      s_->killProcesses(false);
    });
    go = true;
    launch.join();
    kill.join();
    // Registered before the teardown: the teardown took and ended it. Refused: the launch
    // ends it itself. Either way it is not the chat's, and no launch may start now.
    EXPECT_EQ(launching->realShutdowns.load(), registered ? 1 : 0) << "round " << round;
    EXPECT_FALSE(unregisterCodexLaunch(*s_, launching)) << "round " << round;
    EXPECT_FALSE(codexLaunchAllowed(*s_, generation)) << "round " << round;
    EXPECT_FALSE(registerCodexLaunch(*s_, launching, generation)) << "round " << round;
    s_->beginTurn();  // the next turn re-arms the kill
  }
  // A retired chat refuses every launch, whatever generation it names.
  s_->retire();
  s_->beginTurn();
  EXPECT_FALSE(codexLaunchAllowed(*s_, s_->codexLifecycleGeneration()));
  EXPECT_FALSE(registerCodexLaunch(*s_, std::make_shared<FakeEngine>(), s_->codexLifecycleGeneration()));
}

TEST_F(EngineOwnership, OwnedProcessesInOrder) {
  auto engineChild = spawnShell("exec sleep 300");
  auto oneShot = spawnShell("exec sleep 300");
  auto persistent = spawnShell("exec sleep 300");
  auto e = std::make_shared<FakeEngine>(engineChild);
  install(*s_, e);
  {
    std::lock_guard lock(s_->mu);
    s_->cmd = oneShot;
    s_->persistentCmd = persistent;
  }
  EXPECT_EQ(s_->ownedProcessIDs(), (std::vector<int>{engineChild->pid(), oneShot->pid(), persistent->pid()}));
  EXPECT_EQ(s_->sessionLegacyProcess(), oneShot);
  for (const auto& p : {engineChild, oneShot, persistent}) (void)killProcessTreeOnce(p, "TEST");
  {
    std::lock_guard lock(s_->mu);
    s_->cmd = nullptr;
    s_->persistentCmd = nullptr;
    s_->codexClient = nullptr;
  }
  EXPECT_TRUE(s_->ownedProcessIDs().empty());
}

TEST(LastEventUUID, OnlyTheCurrentPersistentChildRecords) {
  auto s = NewClaudeSession("chat-uuid", "/tmp");
  auto old = spawnShell("exit 0");
  auto current = spawnShell("exit 0");
  {
    std::lock_guard lock(s->mu);
    s->persistentCmd = current;
    s->persistentProcessGeneration = 2;
  }
  EXPECT_TRUE(s->recordLastEventUUIDIfCurrent(current, 2, "u-current"));
  EXPECT_FALSE(s->recordLastEventUUIDIfCurrent(old, 2, "u-late"));      // replaced child, same generation
  EXPECT_FALSE(s->recordLastEventUUIDIfCurrent(current, 1, "u-stale"));  // earlier generation
  EXPECT_EQ(s->lastEventUUIDValue(), "u-current");
  EXPECT_TRUE(s->recordLastEventUUIDIfCurrent(nullptr, 2, "u-any-child"));
  EXPECT_EQ(s->lastEventUUIDValue(), "u-any-child");
}

// The user's stop of a Claude chat ends the CLI and everything in its group.
class ClaudeStopTree : public testing::FakeCLITest {};

TEST_F(ClaudeStopTree, StopLeavesNothingOfTheCLIGroup) {
  // The CLI wrapper starts a background helper in its group, then becomes the CLI.
  std::string wrapper = dir_ + "/claude-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\nsleep 300 &\nexec '" << KAVRINO_FAKE_CLAUDE << "' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);
  setFindClaudeBinary([wrapper]() -> base::Result<std::string> { return wrapper; });
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  // The CLI is up (so the helper was started before it): its record says so.
  auto ready = [&] {
    std::ifstream in(dir_ + "/record");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("\nready") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ready());
  base::ProcessPtr child;
  {
    std::lock_guard lock(s_->mu);
    child = s_->persistentCmd;
  }
  ASSERT_TRUE(child);
  ASSERT_EQ(liveGroupMembers(child->pgid()), 2);
  InterruptPrompt(*s_);
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_TRUE(groupGone(child->pgid()));
}

}  // namespace
}  // namespace kavrino::claude
