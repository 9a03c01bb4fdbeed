// The user's release of a turn held for background agents: when it is refused, what a
// release completes, and that a released agent's later events neither re-open the turn
// nor let its continuation result through twice. Events are real stream-json lines fed
// to the observer the way the output reader does.
#include "claude/background_release.h"

#include <gtest/gtest.h>

#include "claude/driver_hooks.h"
#include "claude/prompt_completion.h"
#include "claude/stream_readers.h"
#include "claude/subagents.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::deferredPersistentCompletion;
using session::NewClaudeSession;
using session::StreamCallback;

namespace background_release_test {

using namespace std::chrono_literals;

// Keeps what a callback delivered as plain strings, so a test can compare content and order
// against one vector. A message without content is stored as its type alone ("done"), otherwise as
// type, blank, content. The callback captures this, so the sink must outlive every copy handed to
// a session.
struct Sink {
  std::mutex mu;
  std::vector<std::string> seen;
  StreamCallback callback() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu);
      seen.push_back(m.Content.empty() ? m.Type : m.Type + " " + m.Content);
    };
  }
};

constexpr const char* kInit = R"({"type":"system","subtype":"init"})";
// The id carries blanks while the later lines say "task-1". The two must still match, or the call
// would count as open after its tool_result and the release would be refused.
constexpr const char* kTaskToolUse =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":" task-1 ","name":"Task"}]}})";
// Ties run-1 to task-1. The notification fed later names no run, so this line is what lets the
// continuation result be recognised as this agent's.
constexpr const char* kTaskStarted =
    R"({"type":"system","subtype":"task_started","tool_use_id":"task-1","task_id":"bg-1","run_id":"run-1"})";
constexpr const char* kTaskLaunched =
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"task-1","content":"started"}]}})";
constexpr const char* kResult = R"({"type":"result","subtype":"success","result":"waiting for the agent"})";
constexpr const char* kContinuationResult =
    R"({"type":"result","subtype":"success","result":"the agent said","origin":{"kind":"task-notification","runId":"run-1"}})";

class BackgroundReleaseTest : public ::testing::Test {
 protected:
  // RefusalReasons also calls this once per row to get a fresh session; sink_ is not replaced. The
  // channel has room for one value, so a completion can be signalled before the test reads it.
  void SetUp() override {
    installBackgroundReleaseHooks();
    s_ = NewClaudeSession("chat-bg", "/tmp");
    s_->promptDone = std::make_shared<base::Channel<bool>>(1);
  }
  // Hooks, writer and feed outlive a single test. The last test's writer refers to that test's
  // locals, so it must not stay installed.
  void TearDown() override {
    resetDriverHooksForTesting();
    setIdleEventWriter(nullptr);
    setClaudeFeedHooks({});
  }
  // Makes a prompt own the session and returns its id, which hold() needs. Generation 7 is simply
  // non-zero, so that the reset to 0 on release can be seen.
  uint64_t bindPrompt() {
    std::lock_guard lock(s_->callbackMu);
    s_->currentCallback = sink_.callback();
    s_->currentCallbackProcessGeneration = 7;
    return ++s_->currentPromptID;
  }
  bool observe(std::string_view line) {
    auto ev = parseClaudeStreamEvent(line);
    EXPECT_TRUE(ev) << line;
    return ev && observeBackgroundReleaseEvent(*s_, *ev, line);
  }
  // The final result arrived while task-1 runs in the background: the turn is held.
  void hold(uint64_t promptID) {
    // The agent is marked pending and the final answer is parked with the prompt it belongs to. A
    // release requires that promptID to be the current prompt's, and sends lastText through the
    // parked callback.
    trackPersistentBackgroundTask(*s_, "task-1", true);
    std::lock_guard lock(s_->persistentCompletionMu);
    auto d = std::make_shared<deferredPersistentCompletion>();
    d->promptID = promptID;
    d->callback = sink_.callback();
    d->lastText = "waiting for the agent";
    s_->persistentBackgroundDefer = std::move(d);
  }
  // Leaves the parent idle with its agent still running: the tool_result closes the task-1 call
  // and the result line ends the parent's own output. None of these lines may be dropped.
  void parentLaunchedBackgroundAgent() {
    for (const char* line : {kInit, kTaskToolUse, kTaskStarted, kTaskLaunched, kResult}) EXPECT_FALSE(observe(line));
  }

  ClaudeSessionPtr s_;
  Sink sink_;
};

// Each row starts from the idle parent and changes one condition. A refusal must leave no trace:
// task-1 is not marked released and nothing reaches the sink.
TEST_F(BackgroundReleaseTest, RefusalReasons) {
  struct Case {
    const char* name;
    bool prompt;
    std::vector<std::string> extraLines;  // after the parent launched the agent and ended
    bool held;
    bool heldForOtherPrompt;
    std::string want;
  };
  // The rows also fix which reason wins. Without a prompt, the deferral does not matter. A
  // repeated kTaskToolUse opens a call and restarts output, yet the continuation is reported. In
  // the tool calls row t-2, t-3 and t-4 open, t-4 closes and kResult ends the output, so 2 remain:
  // a result does not clear open calls.
  const Case cases[] = {
      {"no prompt", false, {}, true, false, "no prompt running"},
      {"continuation running",
       true,
       {R"({"type":"system","subtype":"task_notification","tool_use_id":"other","status":"completed"})"},
       true,
       false,
       "the parent is still working (continuation in progress)"},
      {"parent output before its result", true, {kTaskToolUse}, true, false,
       "the parent is still working (continuation in progress)"},
      {"tool calls open",
       true,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t-2"},{"type":"tool_use","id":"t-3"}]}})",
        R"({"type":"tool_use","tool_use_id":"t-4"})", R"({"type":"tool_result","tool_use_id":"t-4"})", kResult},
       true,
       false,
       "the parent has 2 tool call(s) open"},
      {"sub-agent output does not count", true,
       {R"({"type":"assistant","parent_tool_use_id":"task-1","message":{"content":[{"type":"tool_use","id":"s-1"}]}})"},
       false, false, "turn not held for background agents"},
      {"not held", true, {}, false, false, "turn not held for background agents"},
      {"held for another prompt", true, {}, true, true, "turn not held for background agents"},
  };
  for (const auto& c : cases) {
    SetUp();
    uint64_t id = c.prompt ? bindPrompt() : 0;
    parentLaunchedBackgroundAgent();
    for (const auto& line : c.extraLines) observe(line);
    // With id 5, say, the other-prompt row parks the answer for prompt 6, which must read as not
    // held for the current one.
    if (c.held) hold(c.heldForOtherPrompt ? id + 1 : id);
    BackgroundReleaseOutcome out = releaseBackgroundWait(*s_);
    EXPECT_FALSE(out.released) << c.name;
    EXPECT_EQ(out.reason, c.want) << c.name;
    EXPECT_FALSE(isBackgroundReleased(*s_, "task-1")) << c.name;
  }
  // Checked once after the loop, because sink_ collects over the rows.
  std::lock_guard lock(sink_.mu);
  EXPECT_TRUE(sink_.seen.empty());
}

// Follows one agent from the release through its late progress and report to the parent's
// continuation.
TEST_F(BackgroundReleaseTest, ReleaseCompletesTheTurnAndForgetsTheAgentsLaterEvents) {
  uint64_t id = bindPrompt();
  parentLaunchedBackgroundAgent();
  hold(id);
  BackgroundReleaseOutcome out = releaseBackgroundWait(*s_);
  ASSERT_TRUE(out.released) << out.reason;
  EXPECT_EQ(out.reason, "");
  {
    std::lock_guard lock(sink_.mu);
    // The order matters: the parked text has to go out before "done" closes the turn.
    EXPECT_EQ(sink_.seen, (std::vector<std::string>{R"(emit {"message":"waiting for the agent"})", "done"}));
  }
  // The wait is bounded, so a missing completion signal fails the test instead of hanging it.
  EXPECT_TRUE(s_->promptDone->receiveFor(1s).has_value());
  {
    // The prompt is unbound, with the generation back from 7 to 0. That is why a second release
    // below answers "no prompt running" and not "turn not held".
    std::lock_guard lock(s_->callbackMu);
    EXPECT_FALSE(s_->currentCallback);
    EXPECT_EQ(s_->currentCallbackProcessGeneration, 0u);
  }
  EXPECT_FALSE(hasPendingBackgroundTasks(*s_));
  EXPECT_EQ(releaseBackgroundWait(*s_).reason, "no prompt running");

  // The agent keeps reporting progress: it never becomes pending again.
  EXPECT_TRUE(isBackgroundReleased(*s_, " task-1 "));
  // Tracking a released agent again must have no effect; otherwise its next progress event would
  // hold a later turn open.
  trackPersistentBackgroundTask(*s_, "task-1", true);
  EXPECT_FALSE(isPersistentBackgroundTaskPending(*s_, "task-1"));

  // Its report makes the CLI continue the parent; that continuation's result is dropped
  // once, and a second result of the same run is the parent's own again.
  EXPECT_FALSE(observe(R"({"type":"system","subtype":"task_notification","tool_use_id":"task-1","status":"completed"})"));
  // The report uses up the released mark, yet the next result is still dropped, so that drop
  // cannot depend on the mark.
  EXPECT_FALSE(isBackgroundReleased(*s_, "task-1"));
  EXPECT_TRUE(observe(kContinuationResult));
  EXPECT_FALSE(observe(kContinuationResult));
}

// No prompt is bound here, so an event travels from the driver seam through the feed hooks and the
// idle emitter to the writer.
TEST_F(BackgroundReleaseTest, ReportAfterTheTurnClosedGoesToTheActiveConnection) {
  std::vector<std::string> written;
  bool writerFails = false;
  setIdleEventWriter([&](std::string_view bytes) -> base::Status {
    if (writerFails) return base::fail("no active desktop connection");
    written.emplace_back(bytes);
    return {};
  });
  ClaudeFeedHooks feed;
  // Stands in for the dock: an event whose agent is not known here must write nothing.
  feed.known = [](ClaudeSession&, const std::string& id) { return id == "task-1"; };
  // The message gets no session id here, so the "session_id" checked below must be added by the
  // emitter.
  feed.observe = [](ClaudeSession&, const std::string& id, const StreamCallback& emit, const subagentObservation& obs) {
    desktopwire::StreamMessage m;
    m.Type = "subagent_update";
    m.Content = base::dumpJson({{"id", id}, {"state", obs.state}});
    emit(m);
  };
  setClaudeFeedHooks(feed);
  trackPersistentBackgroundTask(*s_, "task-1", true);
  // Maps bg-1 to task-1, which lets a notification carrying just a task_id find its dock entry.
  s_->claudeSubagents.noteTaskStarted("task-1", "bg-1", "general-purpose", true);

  auto forward = [&](std::string_view line) {
    auto ev = parseClaudeStreamEvent(line);
    ASSERT_TRUE(ev);
    // Goes through driverHooks() instead of a direct call, so it also proves that the seam was
    // filled.
    driverHooks().forwardIdleBackgroundAgentEvent(*s_, *ev, line);
  };
  forward(R"({"type":"system","subtype":"task_notification","task_id":"bg-9","status":"completed"})");  // not in the dock
  // Names no agent at all, so there is no entry to forward it to.
  forward(R"({"type":"assistant","message":{"content":[]}})");
  EXPECT_TRUE(written.empty());

  // Known by its task id alone.
  forward(R"({"type":"system","subtype":"task_notification","task_id":"bg-1","status":"completed","summary":"built"})");
  ASSERT_EQ(written.size(), 1u);
  auto msg = base::parseJson(written[0]);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["type"], "subagent_update");
  EXPECT_EQ((*msg)["session_id"], "chat-bg");
  // The CLI's "completed" arrives at the feed as state "finished", under the tool use id and not
  // bg-1.
  EXPECT_EQ((*msg)["content"], (base::Json{{"id", "task-1"}, {"state", "finished"}}));
  EXPECT_FALSE(isPersistentBackgroundTaskPending(*s_, "task-1"));

  // Without a desktop connection the write error is only logged.
  writerFails = true;
  // The writer fails before it records anything, so the count stays at 1.
  forward(R"({"type":"system","subtype":"task_progress","tool_use_id":"task-1","summary":"still going"})");
  EXPECT_EQ(written.size(), 1u);

  // A session id of blanks counts as blank, and the emitter is then an empty function that callers
  // must test before use.
  s_->sessionID = "  ";
  EXPECT_FALSE(idleAppEmitter(*s_));
}

// Compares the exact text, which pins the key order and the bare JSON false.
TEST(BackgroundWaitReleaseAck, ContentKeysSorted) {
  auto m = backgroundWaitReleaseAck("chat-1", false, "no prompt running");
  EXPECT_EQ(m.Type, "background_wait_release_result");
  EXPECT_EQ(m.SessionID, "chat-1");
  EXPECT_EQ(m.Content, R"({"reason":"no prompt running","released":false})");
}

}  // namespace
}  // namespace kavrino::claude
