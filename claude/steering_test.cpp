// Steering against the fake CLI: the input reaches the running child as one more user
// line, the turn ends only after the output went quiet, and every refusal leaves the
// turn and the history as they were.
#include "claude/steering.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "claude/fake_cli_for_testing.h"
#include "claude/prompt_completion.h"
#include "claude/run_prompt.h"
#include "claude/stdin_writer.h"
#include "session/history.h"

namespace kavrino::claude {
namespace steering_test {

using namespace std::chrono_literals;
using testing::MessageSink;

class SteeringTest : public testing::FakeCLITest {
 protected:
  // What the prompt turn does: bind the callback to the child and write the prompt.
  void beginPrompt(MessageSink& sink, const std::string& text) {
    resetPersistentCompletionState(*s_);
    uint64_t gen;
    {
      std::lock_guard lock(s_->mu);
      s_->promptDone = std::make_shared<base::Channel<bool>>(1);
      gen = s_->persistentProcessGeneration;
    }
    {
      std::lock_guard lock(s_->callbackMu);
      ++s_->currentPromptID;
      s_->currentCallback = sink.callback();
      s_->currentCallbackProcessGeneration = gen;
    }
    ASSERT_TRUE(sendPersistentPrompt(*s_, text, {}));
  }
  bool waitDone() {
    std::shared_ptr<base::Channel<bool>> done;
    {
      std::lock_guard lock(s_->mu);
      done = s_->promptDone;
    }
    return done->receiveFor(10s).has_value();
  }
};

TEST_F(SteeringTest, SteerReachesTheRunningTurnWhichEndsAfterTheQuietPeriod) {
  // The first answer takes a while, so the steer is written while the turn runs; each
  // input line then gets its own answer and result.
  script("@input 1\n"
         R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"first answer"}]}})" "\n"
         "sleep 300\n"
         R"(out {"type":"result","subtype":"success","num_turns":1,"result":"first"})" "\n"
         "@input 2\n"
         R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"answer to {text}"}]}})" "\n"
         R"(out {"type":"result","subtype":"success","num_turns":1,"result":"second"})" "\n");
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  MessageSink sink;
  beginPrompt(sink, "build a tower");
  ASSERT_TRUE(SteerClaudePrompt(*s_, "make it red", {}));
  EXPECT_TRUE(hasPersistentSteerDuringPrompt(*s_));

  ASSERT_TRUE(waitDone());
  // Without the quiet period the first result would have ended the turn with the first
  // answer, and the steered answer would have gone nowhere.
  auto view = sink.view();
  ASSERT_FALSE(view.empty());
  EXPECT_EQ(view.back(), "done");
  EXPECT_NE(view.front().find("answer to make it red"), std::string::npos) << view.front();
  EXPECT_EQ(sink.count("done"), 1u);

  auto inputs = seen().inputs;
  ASSERT_EQ(inputs.size(), 2u);
  auto steer = base::parseJson(inputs[1]);
  ASSERT_TRUE(steer);
  EXPECT_EQ((*steer)["type"], "user");
  EXPECT_EQ((*steer)["message"]["content"], "make it red");
  auto entries = s_->history->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().Role, "user");
  EXPECT_EQ(entries.back().Blocks.at(0).Text, "make it red");
}

TEST_F(SteeringTest, RefusalsInTheirOrderLeaveHistoryAlone) {
  MessageSink sink;
  struct Case {
    const char* name;
    std::string text;
    bool callback, running;
    std::string want;
  };
  const Case cases[] = {
      {"blank beats everything", "  \n", false, false, "prompt cannot be empty"},
      {"no turn", "go on", false, true, "no active Claude turn to steer"},
      {"one-shot turn", "go on", true, false, "no active Claude persistent session to steer"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(s_->callbackMu);
      s_->currentCallback = c.callback ? sink.callback() : nullptr;
    }
    {
      std::lock_guard lock(s_->mu);
      s_->persistentRunning = c.running;
    }
    auto r = SteerClaudePrompt(*s_, c.text, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_FALSE(hasPersistentSteerDuringPrompt(*s_)) << c.name;
  }
  EXPECT_EQ(s_->history->Len(), 0u);
  std::lock_guard lock(s_->mu);
  s_->persistentRunning = false;
}

TEST_F(SteeringTest, FailedWriteRestoresTheSteeredFlag) {
  // A child whose input pipe has no reader: the write fails with EPIPE. An image-only
  // steer passes validation and reaches the write.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  MessageSink sink;
  {
    std::lock_guard lock(s_->callbackMu);
    s_->currentCallback = sink.callback();
  }
  {
    std::lock_guard lock(s_->mu);
    s_->persistentRunning = true;
  }
  {
    std::lock_guard lock(s_->stdinMu);
    s_->persistentStdin = fds[1];
  }
  std::vector<desktopwire::PromptImage> image = {{"image/png", "iVBORw0KGgo=", ""}};
  for (bool before : {false, true}) {
    setPersistentSteered(*s_, before);
    auto r = SteerClaudePrompt(*s_, "", image);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errPersistentPromptSend())) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("persistent claude prompt send failed: ", 0), 0u) << r.error().text();
    EXPECT_EQ(hasPersistentSteerDuringPrompt(*s_), before);
  }
  EXPECT_EQ(s_->history->Len(), 0u);
  {
    std::lock_guard lock(s_->stdinMu);
    s_->persistentStdin = -1;
  }
  ::close(fds[1]);
  std::lock_guard lock(s_->mu);
  s_->persistentRunning = false;
}

}  // namespace
}  // namespace kavrino::claude
