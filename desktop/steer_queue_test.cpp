/*
 * Checks steering at three depths, with a recording engine in place of the real ones except in the
 * last test. The fixture tests send JSON frames through a server and a small client, so a steer
 * passes the reading task, its chat's worker, the engine and the reply. The lifecycle test calls
 * the connection record directly, and the remaining tests call the retry loop, the error
 * classifier and the engine choice on their own. The engine replacement and the session manager
 * are process-wide, so a test that changes them has to undo it before it ends.
 */
#include "desktop/steer_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>

#include "claude/run_prompt.h"
#include "agentenv/playtest_pref.h"
#include "agentenv/prompt_fakes_test.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_client_test.h"
#include "desktop/ws_conn.h"
#include "mcp/auto_playtest.h"

namespace kavrino::desktop {
namespace steer_queue_test {

using namespace std::chrono_literals;
using desktopwire::InferenceRequest;
using nlohmann::json;
using testing_support::TinyClient;

// Stands in for the engines: records each steered text, can hold every call at a gate,
// and fails the texts it was told to fail. Shared with the workers, which may outlive a test.
struct FakeEngine {
  std::mutex mu;
  std::condition_variable cv;
  bool gateClosed = false;
  std::vector<std::string> calls;
  std::map<std::string, base::Error> failures;

  // Records the call before waiting at the gate, so waitCalls can see a call that is still held.
  // The wait releases mu, which lets several workers be held here at once. The failure is looked
  // up by the whole prompt after the gate opens, and failed attempts stay in calls too.
  base::Status steer(const InferenceRequest& r) {
    std::unique_lock lock(mu);
    calls.push_back(r.Prompt);
    cv.notify_all();
    cv.wait(lock, [&] { return !gateClosed; });
    if (auto it = failures.find(r.Prompt); it != failures.end()) return base::fail(it->second);
    return {};
  }
  void setGate(bool closed) {
    std::lock_guard lock(mu);
    gateClosed = closed;
    cv.notify_all();
  }
  // Counts calls since the engine was made, not those in progress, and returns false when the
  // limit passes first.
  bool waitCalls(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  std::vector<std::string> callsSnapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Keys in extra are merged last, so they would replace one of the three standard fields; an empty
// object adds nothing.
std::string steerJSON(const std::string& chat, const std::string& prompt, json extra = json::object()) {
  json j = {{"type", "steer"}, {"session_id", chat}, {"prompt", prompt}};
  j.update(extra);
  return j.dump();
}

// With this flag a steer is answered by steer_accepted or steer_rejected. Without it a success
// gets no frame and a failure gets a plain "error".
const json kSupported = {{"steer_rejection_supported", true}};

class SteerQueueTest : public testing_support::DesktopServerTest {
 protected:
  void SetUp() override {
    DesktopServerTest::SetUp();
    registerTurnControlHandlers();
    engine_ = std::make_shared<FakeEngine>();
    // The lambda holds its own reference to the engine, so a worker still inside a call after the
    // fixture is gone does not touch freed memory.
    setSteerEngineForTesting([e = engine_](session::ClaudeSession&, const InferenceRequest& r) { return e->steer(r); });
  }
  void TearDown() override {
    // Opened before anything else: a held call waits without a time limit, so its worker could
    // never end while the gate stays closed.
    engine_->setGate(false);
    // Both clean-up calls run for every name, whichever helper added it. A chat that was marked
    // and also given a session, such as "prep-chat", is listed twice.
    for (const auto& chat : chats_) {
      agentenv::sessionManager().Remove(chat);
      marker_->endProcessing(chat);
    }
    DesktopServerTest::TearDown();
    // The fake stays installed until the server fixture is torn down, so a late steer cannot reach
    // a real engine.
    setSteerEngineForTesting(nullptr);
  }
  session::ClaudeSessionPtr addSession(const std::string& chat) {
    auto s = session::NewClaudeSession(chat, "/tmp");
    agentenv::sessionManager().Add(chat, s);
    chats_.push_back(chat);
    return s;
  }
  void markProcessing(const std::string& chat) {
    marker_->beginProcessing(chat);
    chats_.push_back(chat);
  }

  std::shared_ptr<FakeEngine> engine_;
  // The processing marks are process-wide; any connection record sets them.
  std::shared_ptr<wsConn> marker_ = std::make_shared<wsConn>(nullptr, true);
  std::vector<std::string> chats_;
};

TEST_F(SteerQueueTest, RepliesByOutcomeAndByWhetherTheApplicationUnderstandsThem) {
  addSession("shape-chat");
  engine_->failures.emplace("boom", base::Error("model refused"));
  // A readiness error, but the chat is not marked as processing, so it is answered after one
  // attempt instead of being retried.
  engine_->failures.emplace("not-ready", base::Error("No active Claude turn to steer"));
  engine_->failures.emplace("finished", errSteerTurnAlreadyFinished());
  engine_->failures.emplace("send-failed", base::wrap(claude::errPersistentPromptSend(), "write steer"));

  struct Case {
    std::string prompt;
    json extra;
    json want;  // null: no reply
  };
  // Each frame is compared whole, so request_id and client_sent_at_ms must come back when they
  // were sent and be absent otherwise. The eight cases give seven frames, as "ok-quiet" has none,
  // and seven engine calls, as the blank prompt never gets that far.
  const std::vector<Case> cases = {
      {"ok", {{"steer_rejection_supported", true}, {"client_sent_at_ms", 17}, {"request_id", "r1"}},
       {{"type", "steer_accepted"}, {"session_id", "shape-chat"}, {"client_sent_at_ms", 17}, {"request_id", "r1"},
        {"session_processing", false}}},
      {"boom", kSupported,
       {{"type", "steer_rejected"}, {"session_id", "shape-chat"}, {"error", "model refused"}, {"reason", "steer_rejected"},
        {"session_processing", false}}},
      {"not-ready", kSupported,
       {{"type", "steer_rejected"}, {"session_id", "shape-chat"}, {"error", "No active Claude turn to steer"},
        {"reason", "no_active_parent_turn"}, {"queue_for_next_turn", true}, {"session_processing", false}}},
      // A finished turn is not retried but is still answered as "send it with the next prompt".
      {"finished", kSupported,
       {{"type", "steer_rejected"}, {"session_id", "shape-chat"},
        {"error", "no active turn to steer: the previous turn already finished"}, {"reason", "no_active_parent_turn"},
        {"queue_for_next_turn", true}, {"session_processing", false}}},
      {"send-failed", kSupported,
       {{"type", "steer_rejected"}, {"session_id", "shape-chat"},
        {"error", "write steer: persistent claude prompt send failed"}, {"reason", "no_active_parent_turn"},
        {"queue_for_next_turn", true}, {"session_processing", false}}},
      {" \n ", kSupported,
       {{"type", "steer_rejected"}, {"session_id", "shape-chat"}, {"error", "prompt cannot be empty"},
        {"reason", "steer_rejected"}, {"session_processing", false}}},
      {"ok-quiet", json::object(), nullptr},
      {"boom", json::object(), {{"type", "error"}, {"session_id", "shape-chat"}, {"error", "model refused"}}},
  };

  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  // One chat's steers are answered in arrival order, so the frames line up with the cases.
  for (const Case& k : cases) c.sendText(steerJSON("  shape-chat \t", k.prompt, k.extra));
  // The identifiers were sent with white space around them, while the expected replies carry the
  // trimmed "shape-chat".
  for (const Case& k : cases) {
    // Reading here would take the frame of the following "boom" and shift every later comparison
    // by one.
    if (k.want.is_null()) continue;
    std::string frame = c.readText();
    ASSERT_FALSE(frame.empty()) << "no reply for " << k.prompt;
    EXPECT_EQ(json::parse(frame), k.want) << k.prompt;
  }
  EXPECT_EQ(c.readText(300), "") << "a quiet success must not be answered";
  EXPECT_EQ(engine_->callsSnapshot(),
            (std::vector<std::string>{"ok", "boom", "not-ready", "finished", "send-failed", "ok-quiet", "boom"}))
      << "blank input is never attempted";
}

TEST_F(SteerQueueTest, EightQueuedSteersKeepTheirTextTheNinthIsRejectedUnattempted) {
  addSession("full-chat");
  engine_->setGate(true);
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(steerJSON("full-chat", "s0", kSupported));
  // s0 must have left the queue before the others arrive. It then takes none of the eight full
  // places, which go to s1 to s8, and s9 is the first one over.
  ASSERT_TRUE(engine_->waitCalls(1));
  for (int i = 1; i <= 9; ++i) c.sendText(steerJSON("full-chat", "s" + std::to_string(i), {{"steer_rejection_supported", true}, {"request_id", "r" + std::to_string(i)}}));
  // Let the reading task queue all nine before the first attempt ends.
  c.sendText("x");
  // The reading task answers an invalid frame itself and in order, so this reply proves that s1 to
  // s9 have already been queued.
  ASSERT_EQ(json::parse(c.readText())["error"], "Invalid request format");
  engine_->setGate(false);

  for (int i = 0; i <= 8; ++i) {
    json r = json::parse(c.readText());
    EXPECT_EQ(r["type"], "steer_accepted") << i;
  }
  // The refusal is settled when s9 is queued, yet its answer still waits its turn behind s0 to s8.
  // The request_id shows that the fields needed for the answer outlive the dropped text.
  json ninth = json::parse(c.readText());
  EXPECT_EQ(ninth, json({{"type", "steer_rejected"}, {"session_id", "full-chat"}, {"error", "steering queue is full"},
                         {"reason", "steer_queue_full"}, {"request_id", "r9"}, {"queue_for_next_turn", true},
                         {"session_processing", false}}));
  EXPECT_EQ(engine_->callsSnapshot(), (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
}

TEST_F(SteerQueueTest, ThirtyThirdChatIsAnsweredBusyAtOnce) {
  engine_->setGate(true);
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  for (int i = 0; i < 32; ++i) {
    std::string chat = "busy-" + std::to_string(i);
    addSession(chat);
    c.sendText(steerJSON(chat, "held", kSupported));
  }
  // All 32 workers are now held inside the engine, so none can leave the table before the next
  // chat asks for one.
  ASSERT_TRUE(engine_->waitCalls(32));
  // This chat has no session either. The busy error, rather than "No active session for steering",
  // shows that it is refused before any session is looked up.
  c.sendText(steerJSON("busy-extra", "one more", kSupported));
  EXPECT_EQ(json::parse(c.readText()),
            json({{"type", "steer_rejected"}, {"session_id", "busy-extra"}, {"error", "steering dispatcher is busy"},
                  {"reason", "steer_dispatch_busy"}, {"queue_for_next_turn", true}, {"session_processing", false}}));
  c.sendText(steerJSON("busy-extra", "again", json::object()));
  EXPECT_EQ(json::parse(c.readText()),
            json({{"type", "error"}, {"session_id", "busy-extra"}, {"error", "steering dispatcher is busy"}}));

  engine_->setGate(false);
  // Different chats' workers reply in no fixed order, so the identifiers go into a set; 32
  // distinct ones from 32 frames mean one answer per chat.
  std::set<std::string> accepted;
  for (int i = 0; i < 32; ++i) accepted.insert(json::parse(c.readText())["session_id"].get<std::string>());
  EXPECT_EQ(accepted.size(), 32u);
  // The workers have ended, so a new chat gets one again.
  addSession("busy-later");
  // A worker can still be in the table just after its reply was read, so the first tries may be
  // answered busy. Each try reads exactly one frame, which keeps requests and replies paired.
  for (int tries = 0; tries < 100; ++tries) {
    c.sendText(steerJSON("busy-later", "later", kSupported));
    json r = json::parse(c.readText());
    if (r["type"] == "steer_accepted") return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "workers never left the table";
}

TEST_F(SteerQueueTest, OneHundredTwentyNinthQueuedSteerClosesTheConnectionUnanswered) {
  addSession("flood-chat");
  engine_->setGate(true);
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(steerJSON("flood-chat", "first", kSupported));
  // Keeps the count exact: "first" is in the engine, the next 128 fill the queue, and "overflow"
  // is the 129th queued.
  ASSERT_TRUE(engine_->waitCalls(1));
  for (size_t i = 0; i < kMaxSteerQueueItems; ++i) c.sendText(steerJSON("flood-chat", "q", kSupported));
  c.sendText(steerJSON("flood-chat", "overflow", kSupported));
  // Steers past the eighth are already marked for refusal, but their answers wait behind the held
  // call, so nothing was sent before the close.
  EXPECT_EQ(c.readText(), "");
  // An empty read alone could also mean that no frame came in time; this tells the two apart.
  EXPECT_TRUE(c.peerClosed());
  engine_->setGate(false);
  // Gives the released worker time to make a wrong attempt, since a missing call can only be
  // checked after a wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(engine_->callsSnapshot(), std::vector<std::string>{"first"}) << "queued steers are dropped";
}

TEST_F(SteerQueueTest, SteerDuringPromptPreparationSucceedsOnceTheSessionExists) {
  markProcessing("prep-chat");
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(steerJSON("prep-chat", "while preparing", kSupported));
  // Long enough for several retries at kSteerRetryInterval (300 / 75 = 4). None reaches the
  // engine, because there is no session to hand over. The session is looked up again on each
  // attempt, which is how the one added below is found.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(engine_->callsSnapshot().empty());
  addSession("prep-chat");
  EXPECT_EQ(json::parse(c.readText()), json({{"type", "steer_accepted"}, {"session_id", "prep-chat"}, {"session_processing", true}}));

  // A chat that runs no turn is answered at once with the readiness error.
  c.sendText(steerJSON("idle-chat", "hello", kSupported));
  EXPECT_EQ(json::parse(c.readText()),
            json({{"type", "steer_rejected"}, {"session_id", "idle-chat"}, {"error", "No active session for steering"},
                  {"reason", "no_active_parent_turn"}, {"queue_for_next_turn", true}, {"session_processing", false}}));
}

TEST_F(SteerQueueTest, SucceededSteerAskingForAPlaytestMarksAnExistingPreferenceFile) {
  agentenv::testing_support::ScopedTempDir tmp;
  addSession("pt-chat");
  ASSERT_TRUE(agentenv::writeSessionAutoPlaytestFile("pt-chat", false, false));
  // The refused prompt contains the same request as the accepted one, so only the outcome can
  // explain why one marks the file and the other does not.
  engine_->failures.emplace("refused: please playtest the lobby", base::Error("model refused"));
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());

  c.sendText(steerJSON("pt-chat", "refused: please playtest the lobby", kSupported));
  ASSERT_EQ(json::parse(c.readText())["type"], "steer_rejected");
  EXPECT_FALSE(mcp::readSessionAutoPlaytestFile("pt-chat").userRequested);

  c.sendText(steerJSON("pt-chat", "please playtest the lobby", kSupported));
  ASSERT_EQ(json::parse(c.readText())["type"], "steer_accepted");
  // Read straight after the reply, so the mark has to be written before steer_accepted is sent.
  EXPECT_TRUE(mcp::readSessionAutoPlaytestFile("pt-chat").userRequested);
}

TEST_F(SteerQueueTest, AfterDisconnectQueuedSteersAreDroppedUnanswered) {
  addSession("gone-chat");
  engine_->setGate(true);
  {
    TinyClient c(port());
    ASSERT_TRUE(c.upgraded());
    c.sendText(steerJSON("gone-chat", "first", kSupported));
    ASSERT_TRUE(engine_->waitCalls(1));
    c.sendText(steerJSON("gone-chat", "second", kSupported));
    c.sendText(steerJSON("gone-chat", "third", kSupported));
    // The answer to this invalid frame shows that "second" and "third" are queued before the
    // client goes out of scope and disconnects.
    c.sendText("x");
    ASSERT_FALSE(c.readText().empty());
  }
  // The gate stays closed while the server notices the disconnect; opened sooner, the worker could
  // rightly go on to "second".
  std::this_thread::sleep_for(100ms);
  engine_->setGate(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine_->callsSnapshot(), std::vector<std::string>{"first"});
}

// The connection record without a network connection: what the read loop's end does.
TEST(SteerLifecycle, StopEndsWorkersAndTheWaitSeesThemGo) {
  auto engine = std::make_shared<FakeEngine>();
  setSteerEngineForTesting([engine](session::ClaudeSession&, const InferenceRequest& r) { return engine->steer(r); });
  auto session = session::NewClaudeSession("life-chat", "/tmp");
  agentenv::sessionManager().Add("life-chat", session);
  auto conn = std::make_shared<wsConn>(nullptr, true);

  // False even though no worker exists: the wait can succeed only after stopSteerWorkers.
  EXPECT_FALSE(conn->waitForSteerWorkers(10ms)) << "not stopped yet";
  engine->setGate(true);
  InferenceRequest r;
  r.Type = "steer";
  r.SessionID = "life-chat";
  r.Prompt = "held";
  conn->dispatchSteer(r);
  ASSERT_TRUE(engine->waitCalls(1));
  r.Prompt = "queued";
  conn->dispatchSteer(r);

  // Stopping neither interrupts nor waits for the call in progress. It drops "queued", and the
  // later dispatch of "after stop" must not reach the engine either.
  conn->stopSteerWorkers();
  EXPECT_FALSE(conn->waitForSteerWorkers(50ms)) << "a worker is still inside the engine";
  r.Prompt = "after stop";
  conn->dispatchSteer(r);
  engine->setGate(false);
  EXPECT_TRUE(conn->waitForSteerWorkers(30s));  // returns once they are gone; a loaded machine may be slow
  EXPECT_EQ(engine->callsSnapshot(), std::vector<std::string>{"held"});

  agentenv::sessionManager().Remove("life-chat");
  setSteerEngineForTesting(nullptr);
}

TEST(SteerRetry, RetriesReadinessErrorsOnlyWhileTheChatIsProcessing) {
  auto session = session::NewClaudeSession("retry-chat", "/tmp");
  struct Case {
    std::string name;
    std::vector<base::Error> results;  // one per attempt; past the end: success
    bool processing;
    std::chrono::milliseconds limit;
    std::string wantError;  // empty: success
    // 0 stands for a count that depends on timing and is only checked against bounds.
    size_t wantAttempts;
  };
  const std::vector<Case> cases = {
      {"ready after two tries", {base::Error("no active claude turn to steer"), base::Error("No active Claude persistent session to steer")},
       true, 5s, "", 3},
      {"other errors are final", {base::Error("bad image")}, true, 5s, "bad image", 1},
      {"not processing answers the first error", {base::Error("no active Codex turn to steer")}, false, 5s,
       "no active Codex turn to steer", 1},
      {"finished turn is final", {errSteerTurnAlreadyFinished()}, true, 5s,
       "no active turn to steer: the previous turn already finished", 1},
      {"window ends with the last error",
       std::vector<base::Error>(100, base::Error("no active codex app-server session to steer")), true, 50ms,
       "no active codex app-server session to steer", 0},
  };
  for (const Case& c : cases) {
    size_t attempts = 0;
    // Installed anew for each case, because it refers to this round's attempts and c.
    setSteerEngineForTesting([&](session::ClaudeSession&, const InferenceRequest&) -> base::Status {
      // Attempt number i + 1 takes results[i]. In the first case indexes 0 and 1 fail and index 2
      // is past the end, so the third attempt succeeds.
      size_t i = attempts++;
      if (i < c.results.size()) return base::fail(c.results[i]);
      return {};
    });
    InferenceRequest r;
    r.Prompt = "go";
    auto st = steerSessionPromptWithRetryUntil([&] { return session; }, [&] { return c.processing; }, c.limit, 5ms,
                                               std::make_shared<base::OneShotEvent>(), r);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.wantError) << c.name;
    }
    if (c.wantAttempts > 0) {
      EXPECT_EQ(attempts, c.wantAttempts) << c.name;
    } else {
      // A 50 ms window at 5 ms intervals allows roughly ten attempts. Fewer than 100 shows that
      // the window ended the loop and not the list of errors, after which an attempt would
      // succeed.
      EXPECT_GT(attempts, 2u) << c.name;
      EXPECT_LT(attempts, 100u) << c.name;
    }
  }

  // A stop ends the retry wait at once; a stop before the first attempt attempts nothing.
  size_t attempts = 0;
  auto attempted = std::make_shared<base::OneShotEvent>();
  setSteerEngineForTesting([&](session::ClaudeSession&, const InferenceRequest&) -> base::Status {
    ++attempts;
    attempted->fire();
    return base::fail("no active claude turn to steer");
  });
  auto stop = std::make_shared<base::OneShotEvent>();
  // The stop comes during the wait after the first attempt (a fixed 50 ms could come
  // before that attempt on a loaded machine).
  std::thread stopper([&] {
    attempted->wait();
    stop->fire();
  });
  InferenceRequest r;
  r.Prompt = "go";
  // The 10 s interval leaves ample time for the stop to arrive during the wait; a loop that slept
  // through it would make a second attempt.
  auto st = steerSessionPromptWithRetryUntil([&] { return session; }, [] { return true; }, 30s, 10s, stop, r);
  // Joined before the assertions, because returning early with a joinable thread would terminate
  // the process.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errSteeringDispatcherStopped()));
  EXPECT_EQ(attempts, 1u);
  // The event stays fired, so this call must return before its first attempt and leave the count
  // at 1.
  st = steerSessionPromptWithRetryUntil([&] { return session; }, [] { return true; }, 30s, 10s, stop, r);
  EXPECT_TRUE(st.error().is(errSteeringDispatcherStopped()));
  EXPECT_EQ(attempts, 1u);
  // The installed lambda refers to locals of this test and must not outlive them.
  setSteerEngineForTesting(nullptr);
}

// The wording is matched without regard to case and behind a prefix such as "write: ". A finished
// turn counts as transient here although the retry loop treats it as final, so true does not by
// itself mean another attempt.
TEST(SteerReadiness, TransientErrors) {
  struct Case {
    base::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {base::wrap(claude::errPersistentPromptSend(), "steer"), true},
      {base::Error("write: Persistent Claude Prompt Send Failed"), true},
      {base::Error("No active session for steering"), true},
      {base::Error("no active Claude turn to steer"), true},
      {base::Error("no active claude persistent session to steer"), true},
      {base::Error("No active Codex app-server session to steer"), true},
      {base::Error("no active codex turn to steer"), true},
      {errSteerTurnAlreadyFinished(), true},
      {base::Error("steering queue is full"), false},
      {base::Error("empty Codex steering input"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTransientSteeringReadinessError(&c.err), c.want) << c.err.text();
  EXPECT_FALSE(isTransientSteeringReadinessError(nullptr));
}

TEST(SteerEngines, EachSessionGoesToItsOwnEngine) {
  // Neither chat runs a turn: each engine's own refusal shows where the steer went.
  struct Case {
    const char* provider;
    const char* want;
  };
  const Case cases[] = {
      {"codex", "no active Codex app-server session to steer"},
      {"claude", "no active Claude turn to steer"},
      {"", "no active Claude turn to steer"},
  };
  // No replacement is installed here, so the real engines answer. An empty provider goes to the
  // Claude engine, as does everything else that is not "codex".
  for (const Case& c : cases) {
    auto s = session::NewClaudeSession("engine-chat", "/tmp");
    s->provider = c.provider;
    InferenceRequest r;
    r.Prompt = "more";
    auto st = steerSessionPrompt(*s, r);
    ASSERT_FALSE(st) << c.provider;
    EXPECT_EQ(st.error().text(), c.want) << c.provider;
    EXPECT_TRUE(isTransientSteeringReadinessError(&st.error())) << c.provider;
  }
}

}  // namespace
}  // namespace kavrino::desktop
