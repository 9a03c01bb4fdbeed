#include "agentenv/session_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/sync.h"

namespace kavrino::agentenv {
namespace session_manager_test {

using std::chrono::minutes;
using std::chrono::seconds;

// A fresh registry per test, the manual clock, and recorders in place of the process
// teardown and the script-mapping store. What the logger writes to standard error goes
// to a file the test can read.
class SessionManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    base::setClockForTesting(&clock_);
    session::setProcessTeardown([this](session::ClaudeSession& s, bool keep) {
      if (gate_) gate_->wait();
      std::lock_guard lock(mu_);
      kills_.push_back({s.sessionID, keep});
      cv_.notify_all();
    });
    setRemoveScriptMappingsForSession([this](const std::string& chatID) {
      std::lock_guard lock(mu_);
      mappingsDropped_.push_back(chatID);
    });
    char tmpl[] = "/tmp/kavrino-sessions-test-XXXXXX";
    logFd_ = ::mkstemp(tmpl);
    ASSERT_GE(logFd_, 0);
    logPath_ = tmpl;
    base::log::setStderrForTesting(logFd_);
  }
  void TearDown() override {
    base::log::setStderrForTesting(-1);
    ::close(logFd_);
    ::unlink(logPath_.c_str());
    session::setProcessTeardown(nullptr);
    setRemoveScriptMappingsForSession(nullptr);
    base::setClockForTesting(nullptr);
  }

  session::ClaudeSessionPtr add(const std::string& chatID, const std::string& provider = "claude") {
    auto s = session::NewClaudeSession(chatID, "/p");
    s->provider = provider;
    manager_.Add(chatID, s);
    return s;
  }

  struct Kill {
    std::string chatID;
    bool keep;
    bool operator==(const Kill&) const = default;
  };
  // Kills may run on a task of their own: wait until n have been recorded. The bound
  // only keeps a broken build from hanging; the comparison that follows fails instead.
  std::vector<Kill> waitForKills(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return kills_.size() >= n; });
    return kills_;
  }
  std::vector<Kill> kills() {
    std::lock_guard lock(mu_);
    return kills_;
  }
  std::vector<std::string> mappingsDropped() {
    std::lock_guard lock(mu_);
    return mappingsDropped_;
  }
  std::string logged() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  base::ManualClock clock_;
  SessionManager manager_;
  std::shared_ptr<base::OneShotEvent> gate_;  // when set, kills wait for it
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Kill> kills_;                  // guarded by mu_
  std::vector<std::string> mappingsDropped_;  // guarded by mu_
  int logFd_ = -1;
  std::string logPath_;
};

TEST_F(SessionManagerTest, ProjectDirsListOnlyRealProjectFolders) {
  std::string tmp = base::tempDir();
  struct Case {
    std::string chat, dir;
  };
  for (const auto& c : std::vector<Case>{{"a", " /games/obby/ "}, {"b", "/games//kart/."}, {"c", "/"},
                                         {"d", tmp}, {"e", tmp + "/"}, {"f", "relative/dir"}, {"g", "/games/obby"}}) {
    manager_.Add(c.chat, session::NewClaudeSession(c.chat, c.dir));
  }
  auto dirs = manager_.projectDirs();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/games/kart", "/games/obby", "/games/obby"}));
}

TEST_F(SessionManagerTest, AddGetCountAndReplace) {
  EXPECT_EQ(manager_.Get("a"), nullptr);
  auto first = add("a");
  add("b");
  EXPECT_EQ(manager_.Get("a"), first);
  EXPECT_EQ(manager_.Count(), 2);
  auto second = session::NewClaudeSession("a", "/p");
  manager_.Add("a", second);
  EXPECT_EQ(manager_.Get("a"), second);
  EXPECT_EQ(manager_.Count(), 2);
  EXPECT_TRUE(kills().empty());  // a replaced session is not ended
}

TEST_F(SessionManagerTest, EvictsAtFifteenMinutesOfIdleAndNotBefore) {
  add("stale");
  add("fresh");
  clock_.advance(seconds(60));
  manager_.Get("fresh")->MarkRequestFinished();  // last request ended a minute later
  auto receivedAt = clock_.steadyNow() + minutes(14);

  EXPECT_EQ(manager_.EvictIdleSessions(minutes(15), receivedAt), 1);
  EXPECT_EQ(manager_.Get("stale"), nullptr);
  EXPECT_NE(manager_.Get("fresh"), nullptr);
  EXPECT_NE(logged().find("[SESSION] Evicting idle session stale after 15m0s"), std::string::npos) << logged();
  EXPECT_EQ(mappingsDropped(), std::vector<std::string>{"stale"});
  // The kill runs on its own task, which keeps the session alive: the test holds no
  // reference any more.
  EXPECT_EQ(waitForKills(1), (std::vector<Kill>{{"stale", false}}));

  // 14 min 59 s after its last request "fresh" stays; at 15 min it goes.
  EXPECT_EQ(manager_.EvictIdleSessions(minutes(15), receivedAt + seconds(59)), 0);
  EXPECT_EQ(manager_.EvictIdleSessions(minutes(15), receivedAt + minutes(1)), 1);
  EXPECT_EQ(manager_.Count(), 0);
  EXPECT_EQ(waitForKills(2).size(), 2u);
}

TEST_F(SessionManagerTest, IdleTimeInTheLogIsRoundedToWholeSeconds) {
  add("rounded");
  EXPECT_EQ(manager_.EvictIdleSessions(minutes(15), clock_.steadyNow() + minutes(16) + std::chrono::milliseconds(1500)), 1);
  EXPECT_NE(logged().find("[SESSION] Evicting idle session rounded after 16m2s"), std::string::npos) << logged();
  EXPECT_EQ(waitForKills(1).size(), 1u);
}

TEST_F(SessionManagerTest, BusySessionIsNeverEvicted) {
  add("busy")->MarkRequestStarted();
  EXPECT_EQ(manager_.EvictIdleSessions(minutes(15), clock_.steadyNow() + std::chrono::hours(24)), 0);
  EXPECT_NE(manager_.Get("busy"), nullptr);
  EXPECT_TRUE(mappingsDropped().empty());
  EXPECT_TRUE(kills().empty());
}

TEST_F(SessionManagerTest, RemoveEndsTheSessionAndAlwaysDropsMappings) {
  add("doomed");
  manager_.Remove("doomed");
  EXPECT_EQ(manager_.Get("doomed"), nullptr);
  EXPECT_EQ(kills(), (std::vector<Kill>{{"doomed", false}}));  // ended before Remove returns

  manager_.Remove("never-had-a-session");
  EXPECT_EQ(kills().size(), 1u);
  EXPECT_EQ(mappingsDropped(), (std::vector<std::string>{"doomed", "never-had-a-session"}));
}

TEST_F(SessionManagerTest, ResetClaudeProcessesKeepsConfigsAndSkipsCodex) {
  add("claude-1");
  add("codex-1", "codex");
  add("claude-2");
  EXPECT_EQ(manager_.ResetClaudeProcesses(), 2);
  EXPECT_EQ(manager_.Count(), 3);
  EXPECT_EQ(kills(), (std::vector<Kill>{{"claude-1", true}, {"claude-2", true}}));
  EXPECT_TRUE(mappingsDropped().empty());
}

TEST_F(SessionManagerTest, KillAllOnEmptyRegistryDoesNothing) {
  manager_.killAllWithReason("DISCONNECT");
  EXPECT_EQ(logged(), "");
  EXPECT_TRUE(mappingsDropped().empty());
}

TEST_F(SessionManagerTest, KillAllEmptiesTheRegistryAndEndsEverySession) {
  add("one");
  add("two");
  manager_.killAllWithReason("SHUTDOWN");
  EXPECT_EQ(manager_.Count(), 0);
  EXPECT_EQ(kills(), (std::vector<Kill>{{"one", false}, {"two", false}}));
  EXPECT_EQ(mappingsDropped(), (std::vector<std::string>{"one", "two"}));
  std::string log = logged();
  for (const char* line : {"[SHUTDOWN] Killing 2 session(s)...", "[SHUTDOWN] Killing session one",
                           "[SHUTDOWN] Killing session two", "[SHUTDOWN] Session cleanup complete"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(SessionManagerTest, KillAllGivesUpWaitingForAStuckKill) {
  gate_ = std::make_shared<base::OneShotEvent>();
  manager_.setKillAllWaitForTesting(std::chrono::milliseconds(20));
  add("stuck");
  manager_.killAllWithReason("DISCONNECT");  // returns although the kill has not ended
  EXPECT_EQ(manager_.Count(), 0);
  EXPECT_NE(logged().find("[DISCONNECT] Timed out after 20ms waiting for processes to exit"), std::string::npos)
      << logged();
  // A new session for the chat can be prepared meanwhile.
  add("stuck");
  EXPECT_EQ(manager_.Count(), 1);

  gate_->fire();
  EXPECT_EQ(waitForKills(1), (std::vector<Kill>{{"stuck", false}}));
}

// The desktop leaving and the shutdown arrive together: the shutdown finds the registry
// already emptied, and must still let the leave's kill finish before the process exits.
TEST_F(SessionManagerTest, AKillBegunBeforeTheShutdownIsWaitedFor) {
  gate_ = std::make_shared<base::OneShotEvent>();
  manager_.setKillAllWaitForTesting(std::chrono::milliseconds(20));
  add("leaving");
  manager_.killAllWithReason("DISCONNECT");
  manager_.killAllWithReason("SHUTDOWN");  // nothing left to take: returns at once
  EXPECT_FALSE(session::awaitSessionTeardowns(std::chrono::milliseconds(50)));
  gate_->fire();
  EXPECT_TRUE(session::awaitSessionTeardowns(seconds(10)));
  EXPECT_EQ(kills(), (std::vector<Kill>{{"leaving", false}}));

  // From the moment the registry is emptied: the mappings are dropped after that, and a
  // shutdown at that moment must already find the clean-up under way.
  add("next");
  bool countedWhileEmpty = false;
  setRemoveScriptMappingsForSession(
      [&](const std::string&) { countedWhileEmpty = !session::awaitSessionTeardowns(std::chrono::nanoseconds(0)); });
  manager_.killAllWithReason("DISCONNECT");
  EXPECT_TRUE(countedWhileEmpty);
  EXPECT_TRUE(session::awaitSessionTeardowns(seconds(10)));
}

TEST_F(SessionManagerTest, ProcessWideRegistryIsOneInstance) {
  EXPECT_EQ(&sessionManager(), &sessionManager());
}

}  // namespace
}  // namespace kavrino::agentenv
