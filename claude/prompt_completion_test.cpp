// A prompt completes exactly once, whichever path gets there first: results, the quiet
// period after steering, the background hold watcher. Time is a manual clock whose sleeps
// the test releases one at a time.
#include "claude/prompt_completion.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::StreamCallback;

namespace prompt_completion_test {

using namespace std::chrono_literals;

struct Sent {
  std::mutex mu;
  std::vector<desktopwire::StreamMessage> msgs;
  StreamCallback cb() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    };
  }
  std::vector<std::string> view() {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    for (auto& m : msgs) v.push_back(m.Type + (m.Content.empty() ? "" : " " + m.Content));
    return v;
  }
};

// Each sleep of a completion task advances the clock and waits for the test's go.
class SteppedTime {
 public:
  SteppedTime() {
    base::setClockForTesting(&clock_);
    setCompletionSleepForTesting([this](std::chrono::nanoseconds d) {
      entered_.send(true);
      go_.receive();
      clock_.advance(d);
    });
  }
  ~SteppedTime() {
    go_.close();
    setCompletionSleepForTesting(nullptr);
    base::setClockForTesting(nullptr);
  }
  // Waits until a task sleeps, then lets it wake after its interval.
  bool step() {
    if (!entered_.receiveFor(5s)) return false;
    go_.send(true);
    return true;
  }
  bool anotherSleeper(std::chrono::milliseconds d) { return entered_.receiveFor(d).has_value(); }

 private:
  base::ManualClock clock_;
  base::Channel<bool> entered_{16};
  base::Channel<bool> go_{16};
};

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = NewClaudeSession("chat", "/tmp");
    s_->promptDone = std::make_shared<base::Channel<bool>>(1);
    std::lock_guard lock(s_->callbackMu);
    id_ = ++s_->currentPromptID;
    s_->currentCallback = sent_.cb();
  }
  // Completion runs on another task; wait for its token (long enough for a loaded machine,
  // and only the checks that expect no token pass a short wait).
  bool done(std::chrono::milliseconds d = 30s) { return s_->promptDone->receiveFor(d).has_value(); }

  ClaudeSessionPtr s_;
  uint64_t id_ = 0;
  Sent sent_;
};

TEST_F(CompletionTest, FallbackTextAndExactlyOnce) {
  struct Case {
    bool hasAgentText;
    std::string lastText;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {true, "ignored", {"done"}},
      {false, "He said \"hi\"", {R"(emit {"message":"He said \"hi\""})", "done"}},
      {false, "",
       {R"(emit {"message":"I processed your request but no response text was captured. Please try again."})", "done"}},
  };
  for (auto& c : cases) {
    Sent sent;
    {
      std::lock_guard lock(s_->callbackMu);
      id_ = ++s_->currentPromptID;
    }
    EXPECT_TRUE(finishPersistentPrompt(*s_, id_, sent.cb(), c.hasAgentText, c.lastText));
    EXPECT_FALSE(finishPersistentPrompt(*s_, id_, sent.cb(), c.hasAgentText, c.lastText));
    EXPECT_FALSE(finishPersistentPromptWithError(*s_, id_));
    EXPECT_EQ(sent.view(), c.want);
    EXPECT_TRUE(done());
    EXPECT_FALSE(done(10ms)) << "one token per prompt";
  }
  EXPECT_TRUE(s_->hasHistory);
}

TEST_F(CompletionTest, StoppedPromptCompletesNothing) {
  {
    std::lock_guard lock(s_->callbackMu);
    s_->currentCallback = nullptr;  // the user's stop
  }
  EXPECT_FALSE(finishPersistentPrompt(*s_, id_, sent_.cb(), false, "late"));
  EXPECT_TRUE(sent_.view().empty());
  EXPECT_FALSE(s_->hasHistory);
}

TEST_F(CompletionTest, QuietPeriodAfterSteering) {
  SteppedTime time;
  // Output after the steered result: the quiet task leaves the prompt open.
  finishPersistentPromptAfterQuiet(s_, id_, currentPersistentOutputSeq(*s_), sent_.cb(), true, "");
  markPersistentOutputEvent(*s_, "assistant");
  ASSERT_TRUE(time.step());
  EXPECT_FALSE(done(200ms));
  // A rate-limit event is not output; the next quiet result completes it.
  finishPersistentPromptAfterQuiet(s_, id_, markPersistentOutputEvent(*s_, "result"), sent_.cb(), true, "");
  markPersistentOutputEvent(*s_, "rate_limit_event");
  ASSERT_TRUE(time.step());
  EXPECT_TRUE(done());
  EXPECT_EQ(sent_.view(), std::vector<std::string>{"done"});
}

TEST_F(CompletionTest, HoldCompletesAtTheFirstQuietCheck) {
  SteppedTime time;
  trackPersistentBackgroundTask(*s_, "bg-1", false);
  deferPersistentCompletionForBackgroundTasks(s_, sent_.cb(), true, "first");
  markPersistentOutputEvent(*s_, "assistant");  // background output during the first minute
  ASSERT_TRUE(time.step());
  EXPECT_FALSE(done(100ms));
  // A second result during the hold replaces the parked one and starts no second watcher.
  deferPersistentCompletionForBackgroundTasks(s_, sent_.cb(), false, "second");
  ASSERT_TRUE(time.step());  // a quiet minute
  ASSERT_TRUE(done());
  EXPECT_EQ(sent_.view(), (std::vector<std::string>{R"(emit {"message":"second"})", "done"}));
  EXPECT_FALSE(hasPendingBackgroundTasks(*s_));
  EXPECT_FALSE(time.anotherSleeper(100ms)) << "the watcher ended";
}

TEST_F(CompletionTest, ConfirmedBackgroundTaskNeedsFifteenQuietMinutes) {
  SteppedTime time;
  trackPersistentBackgroundTask(*s_, "bg-1", true);
  deferPersistentCompletionForBackgroundTasks(s_, sent_.cb(), true, "");
  for (int minute = 1; minute < 15; ++minute) {
    ASSERT_TRUE(time.step()) << minute;
    EXPECT_FALSE(done(5ms)) << minute;
  }
  ASSERT_TRUE(time.step());
  EXPECT_TRUE(done());
}

TEST_F(CompletionTest, HoldWatcherEndsWhenTheResultCompletesFirst) {
  SteppedTime time;
  trackPersistentBackgroundTask(*s_, "bg-1", false);
  deferPersistentCompletionForBackgroundTasks(s_, sent_.cb(), true, "");
  EXPECT_TRUE(finishPersistentPrompt(*s_, id_, sent_.cb(), true, ""));
  ASSERT_TRUE(time.step());
  EXPECT_FALSE(time.anotherSleeper(100ms));
  EXPECT_EQ(sent_.view(), std::vector<std::string>{"done"});
}

TEST_F(CompletionTest, TaskAndBackgroundBookkeeping) {
  trackPersistentTaskToolUse(*s_, " t1 ");
  EXPECT_TRUE(hasActivePersistentTaskToolUse(*s_));
  clearPersistentTaskToolUse(*s_, "t1");
  EXPECT_TRUE(isPersistentTaskResolved(*s_, "t1"));
  trackPersistentTaskToolUse(*s_, "t1");  // a resolved use is not tracked again
  EXPECT_FALSE(hasActivePersistentTaskToolUse(*s_));

  trackPersistentBackgroundTask(*s_, "", true);
  EXPECT_EQ(pendingBackgroundTaskCount(*s_), 0);
  EXPECT_TRUE(shouldEmitBackgroundProgressHint(*s_, "b", "Running tests"));
  EXPECT_FALSE(shouldEmitBackgroundProgressHint(*s_, "b", "Running tests"));
  EXPECT_TRUE(markPersistentEmptyResultSkipped(*s_));
  EXPECT_FALSE(markPersistentEmptyResultSkipped(*s_));
}

}  // namespace
}  // namespace kavrino::claude
