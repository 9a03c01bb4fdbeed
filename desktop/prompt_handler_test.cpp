/*
 * Drives the prompt handler over a loopback WebSocket with the engines replaced through
 * turnHooks(), and checks which messages a chat's turn sends, in what order, and when the chat
 * takes its next prompt. A typical test sends a prompt, waits on entered until the fake engine
 * runs, pushes a Release that scripts the engine's messages and result, reads the client's inbox,
 * then waits on turnEnded. Those channels are what keeps the test thread and the turn tasks in
 * step, so a call that reaches engineCall needs its own Release. The hooks are shared state, saved
 * and restored around a fixture test.
 */
#include "desktop/prompt_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/net/http_server.h"
#include "base/net/websocket_client.h"
#include "base/sync.h"
#include "claude/run_prompt.h"
#include "agentenv/prompt_fakes_test.h"
#include "desktop/ws_conn.h"

namespace kavrino::desktop {
namespace prompt_handler_test {

using nlohmann::json;
using agentenv::testing_support::ScopedTempDir;

// The desktop application's side: a real WebSocket client on loopback whose frames are
// read by a task of its own into a queue.
class DesktopClient {
 public:
  // A failed dial records a test failure and leaves conn_ null with no reader started; the
  // destructor relies on that pairing to return early.
  explicit DesktopClient(int port) {
    base::net::WebSocketDialOptions options;
    options.headers.set("Origin", "https://app.kavrino.com");
    options.headers.set("Sec-WebSocket-Protocol", "kavrino.v1");
    auto dialed = base::net::dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/ws", options);
    if (!dialed) {
      ADD_FAILURE() << dialed.error().text();
      return;
    }
    conn_ = *dialed;
    reader_ = std::thread([this] {
      while (auto m = conn_->read()) inbox_.send(*m);
      inbox_.close();
    });
  }
  // Closing the network makes the blocked read() come back empty, which ends the reader's loop.
  // The join has to follow, since destroying a joinable std::thread terminates the process.
  ~DesktopClient() {
    if (!conn_) return;
    (void)conn_->closeNetwork();
    reader_.join();
  }
  void send(const json& frame) { ASSERT_TRUE(conn_->writeText(frame.dump(), std::chrono::seconds(5))); }
  void sendRaw(const std::string& frame) { ASSERT_TRUE(conn_->writeText(frame, std::chrono::seconds(5))); }
  // The next message, or null after 10 s.
  json next() {
    // After a timeout the caller gets a null json. Indexing it by key turns it into an object
    // holding null, so a missing message shows up as a failed comparison and not as an exception.
    auto m = inbox_.receive(base::Context::withTimeout(nullptr, std::chrono::seconds(10)));
    return m ? json::parse(*m) : json();
  }

 private:
  std::shared_ptr<base::net::WebSocketConn> conn_;
  base::Channel<std::string> inbox_{1024};
  std::thread reader_;
};

// What the test tells a waiting engine call to do.
struct Release {
  // The default Status is success. An error here is returned only after the messages in emit were
  // sent, so a turn can both stream and fail.
  base::Status result{};
  std::vector<desktopwire::StreamMessage> emit{};  // sent through the callback before returning
  // When set, the engine waits for it after emitting (its tail after "done").
  std::shared_ptr<base::OneShotEvent> holdAfterEmit{};
};

const char* const kCodexDown = "the Codex engine could not start";

desktopwire::StreamMessage msg(const std::string& type) {
  desktopwire::StreamMessage m;
  m.Type = type;
  return m;
}

// The server's router with the prompt handler, and a Claude engine whose calls wait for
// the test. Turns end through turnHooks().unpinUserSkillSetForTesting, their last step.
class PromptHandlerTest : public ::testing::Test {
 protected:
  // The current hooks are saved before any is replaced, and the fakes are in place before the
  // server listens, so no connection can start a turn on the default engines.
  void SetUp() override {
    saved_ = turnHooks();
    registerPromptHandler();
    TurnHooks& h = turnHooks();
    h.claudePromptForTesting = [this](session::ClaudeSession& s, const std::string& prompt,
                                      const std::vector<desktopwire::PromptImage>&, const std::string&,
                                      const session::StreamCallback& callback, const std::string&,
                                      const std::string&) { return engineCall(s, prompt, callback); };
    h.claudeCompactForTesting = [this](session::ClaudeSession& s, const std::string&,
                                       const session::StreamCallback& callback) {
      return engineCall(s, "/compact", callback);
    };
    // A Codex prompt fails at once, as an engine that cannot start would.
    h.codexPromptForTesting = [](session::ClaudeSession&, const codex::CodexPromptArgs&,
                                 const session::StreamCallback&) -> base::Status { return base::fail(kCodexDown); };
    h.unpinUserSkillSetForTesting = [this](const std::shared_ptr<extensions::userSkillSet>&) { turnEnded.send(1); };
    h.noteBlenderTurn = [this](const std::string&, int64_t) { blenderCalls++; };
    h.restoreBlenderCheckpoint = [this](const std::string&, int64_t) -> base::Status {
      blenderCalls++;
      return {};
    };
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this] { (void)server_->serve(handleWebSocket); });
    client = std::make_unique<DesktopClient>(server_->port());
  }
  // The client leaves first; closing the server then lets serve() return so that the join can
  // finish. The hooks go back last because the fakes capture this fixture and the serving thread
  // must not see them change under it.
  void TearDown() override {
    client.reset();
    server_->close();
    thread_.join();
    turnHooks() = saved_;
  }

  // Stands in for one engine run: it reports the prompt, blocks until the test sends a Release,
  // replays the messages through the handler's callback and returns the scripted result. The 30 s
  // limits turn a forgotten release into a failed turn instead of a hang.
  base::Status engineCall(session::ClaudeSession& s, const std::string& prompt,
                          const session::StreamCallback& callback) {
    // Stored before entered.send, so a test that has returned from waitEntered reads the value set
    // by this call.
    traceAttached = s.getActiveLatencyTrace() != nullptr;
    // fetch_add returns the count before this call: 0 when no run is inside, 1 when another has
    // not left yet. The flag is not cleared again, so even a brief overlap is still visible at the
    // end of the test.
    if (enginesRunning.fetch_add(1) > 0) enginesOverlapped = true;
    // Lowers the count on each return path, the timeout included. It runs after the holdAfterEmit
    // wait, so an engine in its tail still counts as running.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{enginesRunning};
    entered.send(prompt);
    auto r = releases.receive(base::Context::withTimeout(nullptr, std::chrono::seconds(30)));
    if (!r) return base::fail("test never released the engine");
    for (const auto& m : r->emit) callback(m);
    if (r->holdAfterEmit) r->holdAfterEmit->waitFor(std::chrono::seconds(30));
    return r->result;
  }
  std::string waitEntered() {
    auto p = entered.receive(base::Context::withTimeout(nullptr, std::chrono::seconds(10)));
    return p.value_or("<engine not called>");
  }
  // Takes one entry, and the unpin hook adds one per call. A test that leaves an entry behind
  // would have its next wait return before the turn it means has ended.
  bool waitTurnEnded() { return turnEnded.receive(base::Context::withTimeout(nullptr, std::chrono::seconds(10))).has_value(); }
  // Asks through a fresh connection object without a socket. This works because the mark goes with
  // the chat and is not held in the connection that runs the turn.
  bool processing(const std::string& chatID) { return wsConn(nullptr, false).isProcessing(chatID); }
  // The refusal is written before the chat's mark is cleared on the reading task.
  bool markClearedSoon(const std::string& chatID) {
    // At most 500 sleeps of 10 ms, so about 5 s before the caller sees a failure.
    for (int i = 0; i < 500 && processing(chatID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !processing(chatID);
  }
  // Proves that nothing else was sent: the answer to a bad frame is the next message.
  void expectNothingMore() {
    // The reading task answers this frame even while a turn runs, so the check also works
    // mid-turn; it covers messages queued before the answer, not ones a turn sends later.
    client->sendRaw("not json");
    EXPECT_EQ(client->next(), json::parse(R"({"type":"error","error":"Invalid request format"})"));
  }
  static json prompt(const std::string& chatID, const std::string& text, int64_t index = 1) {
    return {{"session_id", chatID}, {"prompt", text}, {"message_index", index}, {"provider", "claude"}};
  }

  ScopedTempDir tmp;
  std::unique_ptr<DesktopClient> client;
  base::Channel<std::string> entered{16};
  base::Channel<Release> releases{16};
  base::Channel<int> turnEnded{16};
  std::atomic<bool> traceAttached{false};
  std::atomic<int> blenderCalls{0};
  std::atomic<int> enginesRunning{0};
  std::atomic<bool> enginesOverlapped{false};

 private:
  TurnHooks saved_;
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

TEST_F(PromptHandlerTest, OneTurnPerChatAndOneTerminalMessage) {
  const std::string chat = "ph-busy";
  client->send(prompt(chat, "first", 4));
  EXPECT_EQ(waitEntered(), "first");
  EXPECT_TRUE(traceAttached) << "the engine sees the request's latency trace";

  // The first engine call is still blocked waiting for its Release, so the chat is certainly busy
  // when this prompt arrives.
  client->send(prompt(chat, "second", 5));
  json busy = client->next();
  EXPECT_EQ(busy["type"], "error");
  EXPECT_EQ(busy["session_id"], chat);
  EXPECT_EQ(busy["error"], "Session is already processing a request. Please wait or stop the current request.");

  // The engine's messages are stamped; a cost message carries the prompt's index.
  auto cost = msg("kavrino_credits_cost");
  // Differs from the prompt's index, 4, so the 4 expected below can only come from the handler
  // overwriting the engine's value.
  cost.MessageIndex = 99;
  // The engine fails without sending a terminal message itself, which leaves the handler to write
  // the "error" with the Status text.
  releases.send({base::fail("upstream exploded"), {msg("text"), cost}});
  json text = client->next();
  EXPECT_EQ(text["type"], "text");
  EXPECT_EQ(text["session_id"], chat);
  json costSeen = client->next();
  EXPECT_EQ(costSeen["type"], "kavrino_credits_cost");
  EXPECT_EQ(costSeen["message_index"], 4);
  json terminal = client->next();
  EXPECT_EQ(terminal["type"], "error");
  EXPECT_EQ(terminal["session_id"], chat);
  EXPECT_EQ(terminal["error"], "upstream exploded");
  EXPECT_TRUE(terminal.contains("claude_session_id"));
  ASSERT_TRUE(waitTurnEnded());
  EXPECT_FALSE(processing(chat));
  expectNothingMore();

  // The chat takes a prompt again; a turn whose engine succeeded gets only the engine's "done".
  client->send(prompt(chat, "third", 6));
  EXPECT_EQ(waitEntered(), "third");
  // Success plus the engine's own "done": a second terminal message from the handler would be
  // caught by expectNothingMore below.
  releases.send({{}, {msg("done")}});
  json done = client->next();
  EXPECT_EQ(done["type"], "done");
  EXPECT_TRUE(done.contains("claude_session_id"));
  ASSERT_TRUE(waitTurnEnded());
  expectNothingMore();
}

TEST_F(PromptHandlerTest, APromptSentOnDoneIsAcceptedAndWaitsForThePreviousEnginesTail) {
  const std::string chat = "ph-on-done";
  for (int round = 0; round < 3; ++round) {
    client->send(prompt(chat, "turn " + std::to_string(round)));
    EXPECT_EQ(waitEntered(), "turn " + std::to_string(round));
    // The engine sends "done" and then still runs its tail.
    auto tail = std::make_shared<base::OneShotEvent>();
    releases.send({{}, {msg("done")}, tail});
    json done = client->next();
    ASSERT_EQ(done["type"], "done");
    EXPECT_FALSE(processing(chat)) << "the mark is released as \"done\" is written";

    // Sent while the previous engine is held in its tail: the chat's mark is already free, but the
    // session's engine is not, so the prompt is accepted and its turn has to wait.
    client->send(prompt(chat, "next " + std::to_string(round)));
    expectNothingMore();  // no busy refusal
    EXPECT_TRUE(processing(chat));
    tail->fire();
    // This entry must belong to the first turn, because the "next" turn cannot end before its own
    // Release is sent further down.
    ASSERT_TRUE(waitTurnEnded());
    EXPECT_EQ(waitEntered(), "next " + std::to_string(round));
    releases.send({{}, {msg("done")}});
    EXPECT_EQ(client->next()["type"], "done");
    ASSERT_TRUE(waitTurnEnded());
  }
  EXPECT_FALSE(enginesOverlapped) << "one engine run per session at a time";
  expectNothingMore();
}

TEST_F(PromptHandlerTest, DeletingAChatMidTurnEndsThatTurnBeforeTheNextBegins) {
  const std::string chat = "ph-delete";
  client->send(prompt(chat, "old turn"));
  EXPECT_EQ(waitEntered(), "old turn");
  // The engine is still blocked here, so the delete cannot finish the turn. The test expects no
  // reply to the delete: the next message read is the refusal of "too early".
  client->send({{"type", "delete_session"}, {"session_id", chat}});
  // The old turn has not ended: its chat stays busy, so its "stopped" cannot land inside
  // a newer turn.
  client->send(prompt(chat, "too early"));
  EXPECT_EQ(client->next()["error"],
            "Session is already processing a request. Please wait or stop the current request.");

  // The engine sees the kill and ends; even a "done" it sends then becomes "stopped".
  releases.send({base::fail(claude::errClaudePromptInterrupted()), {msg("done")}});
  json stopped = client->next();
  EXPECT_EQ(stopped["type"], "stopped");
  EXPECT_EQ(stopped["session_id"], chat);
  ASSERT_TRUE(waitTurnEnded());

  // Were a second terminal message written for the old turn, it would be read below in place of
  // this turn's "done".
  client->send(prompt(chat, "new turn"));
  EXPECT_EQ(waitEntered(), "new turn");
  releases.send({{}, {msg("done")}});
  EXPECT_EQ(client->next()["type"], "done");
  ASSERT_TRUE(waitTurnEnded());
  expectNothingMore();
}

TEST_F(PromptHandlerTest, KeyedPromptWithoutMCPConfigurationIsRefused) {
  const std::string chat = "ph-no-config";
  base::env::set("TMPDIR", tmp / "missing");  // no configuration file can be created

  json keyed = prompt(chat, "hello");
  // The key is what makes the MCP configuration file a requirement for this turn.
  keyed["api_key"] = "kv-test-key";
  client->send(keyed);
  json refused = client->next();
  EXPECT_EQ(refused["type"], "error");
  EXPECT_EQ(refused["session_id"], chat);
  EXPECT_EQ(refused["error"],
            "Kavrino couldn't start its Roblox Studio tools (a temporary file could not be created). Please try again "
            "\xE2\x80\x94 if this keeps happening, restart Kavrino Studio.");
  EXPECT_TRUE(markClearedSoon(chat));
  EXPECT_TRUE(waitTurnEnded()) << "the refusal releases the skill set's pin";

  // Without a key the turn runs on the engine's own tools.
  client->send(prompt(chat, "no key"));
  EXPECT_EQ(waitEntered(), "no key");
  releases.send({{}, {msg("done")}});
  EXPECT_EQ(client->next()["type"], "done");
  ASSERT_TRUE(waitTurnEnded());
}

TEST_F(PromptHandlerTest, CompactionDoneCarriesTheEnginesState) {
  turnHooks().codexCompactForTesting = [this](session::ClaudeSession& s, const session::StreamCallback& cb) {
    return engineCall(s, "/codex-compact", cb);
  };
  struct Case {
    std::string provider;
    json request;
    std::vector<std::string> wantKeys;
    bool wantContextReset;
  };
  const Case cases[] = {
      {"claude",
       {{"claude_session_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}, {"turn_checkpoints", {{"1", "ev-1"}}}},
       {"claude_session_id", "has_history", "turn_checkpoints"},
       false},
      {"codex", {{"codex_thread_id", "thread-z"}}, {"codex_thread_id", "has_history"}, true},
  };
  for (const auto& c : cases) {
    const std::string chat = "ph-compact-" + c.provider;
    json req = c.request;
    // Merges the common fields into the case's own, which carry the provider state that the
    // decorated "done" should give back.
    req.update({{"type", "compact"}, {"session_id", chat}, {"provider", c.provider}, {"message_index", 3},
                {"has_history", true}});
    client->send(req);
    EXPECT_EQ(waitEntered(), c.provider == "codex" ? "/codex-compact" : "/compact");
    releases.send({{}, {msg("text"), msg("done")}});
    json text = client->next();
    EXPECT_FALSE(text.contains("has_history")) << c.provider << ": only the done is decorated";
    json done = client->next();
    EXPECT_EQ(done["type"], "done") << c.provider;
    for (const auto& k : c.wantKeys) EXPECT_TRUE(done.contains(k)) << c.provider << " " << k << " " << done;
    // A missing field reads as false, so the Claude case passes whether context_reset is absent or
    // false.
    EXPECT_EQ(done.value("context_reset", false), c.wantContextReset) << c.provider;
    ASSERT_TRUE(waitTurnEnded());
  }

  // Names no provider and still reaches the Claude compaction. The rewind flag is set to show that
  // it does not trigger a checkpoint restore here.
  client->send({{"type", "compact"}, {"session_id", "ph-compact-rewind"}, {"message_index", 2}, {"rewind", true}});
  EXPECT_EQ(waitEntered(), "/compact");
  releases.send({{}, {}});
  ASSERT_TRUE(waitTurnEnded());
  // The counter is shared by the note and restore hooks and runs for the whole test, so 0 covers
  // the two compactions in the loop as well.
  EXPECT_EQ(blenderCalls, 0) << "a compaction never touches the Blender checkpoints";
}

TEST_F(PromptHandlerTest, SkillsNoticeComesFirstAndCodexFailsOnce) {
  turnHooks().failedSkillsForTesting = [](const std::shared_ptr<extensions::userSkillSet>&) {
    return FailedSkills{{"lua-style", "gizmo"}, "no network"};
  };
  const std::string chat = "ph-skills";
  // The Codex fake fails at once without going through engineCall, so this test neither waits on
  // entered nor sends a Release.
  json req = prompt(chat, "make a sword");
  req["provider"] = "codex";
  client->send(req);

  json notice = client->next();
  EXPECT_EQ(notice["type"], "skills_notice");
  EXPECT_EQ(notice["session_id"], chat);
  EXPECT_EQ(notice["content"]["text"],
            "2 skills couldn't be set up on this computer, so the AI can't use them this turn: \"lua-style\", "
            "\"gizmo\".");
  EXPECT_EQ(notice["content"]["reason"], "no network");

  json terminal = client->next();
  EXPECT_EQ(terminal["type"], "error");
  EXPECT_EQ(terminal["error"], kCodexDown);
  ASSERT_TRUE(waitTurnEnded());
  expectNothingMore();
}

// The first result is compared as raw text because key order is part of the check. With no names
// the content is empty even when a reason is given.
TEST(SkillsNoticeContent, NamesTheSkillsInKeyOrderReasonSkillsText) {
  EXPECT_EQ(skillsNoticeContent({}, "x"), "");
  EXPECT_EQ(skillsNoticeContent({"lua-style"}, "offline"),
            R"({"reason":"offline","skills":["lua-style"],"text":"The skill \"lua-style\" couldn't be set up on this )"
            R"(computer, so the AI can't use it this turn."})");
  // Quotes inside a name are escaped in the sentence itself, on top of JSON's own escaping: after
  // parsing, Level "1" still reads "Level \"1\"".
  auto two = json::parse(skillsNoticeContent({"Level \"1\"", "b"}, ""));
  EXPECT_EQ(two["text"], "2 skills couldn't be set up on this computer, so the AI can't use them this turn: "
                         "\"Level \\\"1\\\"\", \"b\".");
}

}  // namespace
}  // namespace kavrino::desktop
