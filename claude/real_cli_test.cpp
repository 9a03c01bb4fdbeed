// The real Claude Code CLI (pinned in tests/e2e) as the persistent child: two turns on
// one process, a stop in the middle of a streamed answer, and a resumed conversation on
// the next process. The model API is a mock of the Messages API (streaming server-sent
// events) on 127.0.0.1, reached through the Claude API proxy setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/net/http_server.h"
#include "base/sync.h"
#include "claude/driver_hooks.h"
#include "claude/persistent_process.h"
#include "claude/prompt_completion.h"
#include "claude/stdin_writer.h"
#include "claude/watchdog.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::StreamCallback;

namespace real_cli_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCLI =
    std::string(KAVRINO_SOURCE_DIR) + "/tests/e2e/node_modules/@anthropic-ai/claude-code/bin/claude.exe";

// Builds one server-sent event. The empty line at the end is what closes the event for the client,
// so it must stay even when another event follows at once.
std::string sse(const std::string& event, const base::Json& data) {
  return "event: " + event + "\ndata: " + base::dumpJson(data) + "\n\n";
}

// Later matches overwrite earlier ones, so the result is the last text block of the last user
// message that has text. Content may be a plain string or an array of blocks; for the blocks "x",
// "ping" the answer is "ping". A user message without text blocks leaves the earlier text in
// place, and a request without messages gives an empty string.
std::string lastUserText(const base::Json& req) {
  std::string text;
  for (const auto& m : req.value("messages", base::Json::array())) {
    if (m.value("role", "") != "user") continue;
    const auto& c = m.value("content", base::Json());
    if (c.is_string()) text = c.get<std::string>();
    if (c.is_array())
      for (const auto& b : c)
        if (b.value("type", "") == "text") text = b.value("text", "");
  }
  return text;
}

// Answers "pong <prompt>"; a prompt "slow" starts its answer and then stalls until the
// test releases it, so the stop lands mid-stream.
class MockMessagesAPI {
 public:
  MockMessagesAPI() {
    // Port "0" asks the system for a free port, so parallel runs do not collide. The real port is
    // known only after listening, which is why url() asks the server for its address.
    auto srv = base::net::HttpServer::listen("127.0.0.1", "0");
    EXPECT_TRUE(srv);
    server_ = std::move(*srv);
    thread_ = std::thread([this] {
      (void)server_->serve([this](base::net::ResponseWriter& w, base::net::Request& r) { handle(w, r); });
    });
  }
  ~MockMessagesAPI() {
    // The order matters: a handler stalled on "slow" has to be released first, then closing the
    // server lets serve() return, and only then can the thread be joined.
    release_.fire();
    server_->close();
    thread_.join();
  }
  std::string url() const { return "http://" + server_->address(); }
  // Fired after the opening events of the "slow" answer have been flushed. The test waits for it,
  // so its stop cannot come before the answer has begun.
  base::OneShotEvent slowStarted;

 private:
  void handle(base::net::ResponseWriter& w, base::net::Request& r) {
    // The body is limited to 64 << 20 bytes, which is 64 MiB. A failed read is replaced by an
    // empty JSON object, so the prompt is then empty.
    auto body = r.readBody(64 << 20);
    auto req = base::parseJson(body.value_or("{}"));
    if (r.method != "POST" || r.path != "/v1/messages" || !req) return base::net::notFound(w);
    std::string prompt = lastUserText(*req);
    std::string model = req->value("model", "model");
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    w.write(sse("message_start",
                {{"type", "message_start"},
                 {"message",
                  {{"id", "msg_mock"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                   {"content", base::Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                   {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}}));
    w.write(sse("content_block_start", {{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}}));
    // Pushes the opening events out before the possible stall; otherwise they could sit in a
    // buffer while the test believes that the answer is under way.
    w.flush();
    if (prompt == "slow") {
      slowStarted.fire();
      // The limit of 30 seconds keeps a failing test from hanging here. Returning without the
      // closing events leaves the answer unfinished on purpose.
      release_.waitFor(30s);
      return;
    }
    w.write(sse("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", "pong " + prompt}}}}));
    w.write(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    w.write(sse("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                  {"usage", {{"output_tokens", 2}}}}));
    w.write(sse("message_stop", {{"type", "message_stop"}}));
  }

  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
  base::OneShotEvent release_;
};

// Gathers what a turn sends to its callback. The callback holds a pointer to this object, so the
// object must outlive the turn it is bound to; the mutex lets text() be called while messages may
// still arrive.
struct Collected {
  std::mutex mu;
  std::vector<desktopwire::StreamMessage> msgs;
  StreamCallback cb() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    };
  }
  // Gives one "type:content" line per message, which lets a test look for a message type with a
  // plain search such as "done:".
  std::string text() {
    std::lock_guard lock(mu);
    std::string t;
    for (auto& m : msgs) t += m.Type + ":" + m.Content + "\n";
    return t;
  }
};

class RealClaudeCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before anything is created, so s_ stays null and TearDown has nothing to undo.
    if (::access(kCLI.c_str(), X_OK) != 0)
      GTEST_SKIP() << "Claude Code CLI not installed at " << kCLI << " (run scripts/setup.sh: npm ci in tests/e2e)";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/claude_real_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/project");
    fs::create_directories(dir_ + "/config");
    // The mock has to be listening before the environment is set, because the proxy URL contains
    // its port.
    api_ = std::make_unique<MockMessagesAPI>();
    for (auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"TMPDIR", dir_},
             {"KAVRINO_CLAUDE_API_PROXY_URL", api_->url() + "/"},
             {"CLAUDE_CONFIG_DIR", dir_ + "/config"},
             {"ANTHROPIC_AUTH_TOKEN", "mock-token"},
             {"IS_SANDBOX", "1"},  // the permission flag is refused to root otherwise
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}})
      base::env::set(k, v);
    // The reset comes before the two setters so that it cannot undo them.
    resetDriverHooksForTesting();
    setFindClaudeBinary([]() -> base::Result<std::string> { return kCLI; });
    setClaudeCLIVersionProbe(claudeCLIVersionProbe);
    s_ = NewClaudeSession("real-cli-chat", dir_ + "/project");
  }
  void TearDown() override {
    // A skipped test has no session, and none of the steps below would apply to it.
    if (!s_) return;
    s_->killProcesses(false);
    // The server installs the process teardown at start-up; a test ends its children itself.
    teardownSessionProcesses(*s_, false);
    // The mock goes away only after the children have been ended, so they do not lose their API
    // while still running.
    api_.reset();
    setFindClaudeBinary(nullptr);
    for (const char* k : {"KAVRINO_CLAUDE_API_PROXY_URL", "CLAUDE_CONFIG_DIR", "ANTHROPIC_AUTH_TOKEN", "IS_SANDBOX",
                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"})
      base::env::unset(k);
    // With an error code the removal does not throw, so leftover files cannot turn a passed test
    // into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The prompt turn's part: bind the callback to this child, write, wait.
  bool turn(Collected& out, const std::string& text, std::chrono::seconds limit = 60s) {
    resetPersistentCompletionState(*s_);
    // Room for one value lets the completion be signalled before receiveFor starts, without losing
    // it.
    auto done = std::make_shared<base::Channel<bool>>(1);
    uint64_t gen;
    {
      std::lock_guard lock(s_->mu);
      s_->promptDone = done;
      // The callback below is tied to this generation, so it belongs to the child that is running
      // now and not to a later one.
      gen = s_->persistentProcessGeneration;
    }
    {
      std::lock_guard lock(s_->callbackMu);
      ++s_->currentPromptID;
      s_->currentCallback = out.cb();
      s_->currentCallbackProcessGeneration = gen;
    }
    EXPECT_TRUE(sendPersistentPrompt(*s_, text, {}));
    // False means that no completion arrived within the limit; a stop also wakes this wait.
    return done->receiveFor(limit).has_value();
  }
  pid_t pid() {
    std::lock_guard lock(s_->mu);
    return s_->persistentCmd ? s_->persistentCmd->pid() : -1;
  }

  std::string dir_;
  std::unique_ptr<MockMessagesAPI> api_;
  ClaudeSessionPtr s_;
};

TEST_F(RealClaudeCLITest, TwoTurnsStopAndResume) {
  const std::string model = "claude-sonnet-4-5";
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", model, ""));
  pid_t first = pid();

  Collected one, two;
  // The mock answers "pong " plus the prompt it finds in the request, so "pong ping" proves the
  // text went to the API and back.
  ASSERT_TRUE(turn(one, "ping")) << one.text();
  EXPECT_NE(one.text().find("pong ping"), std::string::npos) << one.text();
  EXPECT_NE(one.text().find("done:"), std::string::npos);
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", model, ""));
  EXPECT_EQ(pid(), first) << "unchanged settings reuse the child";
  ASSERT_TRUE(turn(two, "again")) << two.text();
  EXPECT_NE(two.text().find("pong again"), std::string::npos) << two.text();
  EXPECT_TRUE(s_->hasHistory);

  // A stop while the model is still answering.
  Collected stopped;
  // turn() blocks until the prompt ends, so the stop has to come from a second thread.
  std::thread stopper([&] {
    if (api_->slowStarted.waitFor(60s)) InterruptPrompt(*s_);
  });
  bool woke = turn(stopped, "slow");
  stopper.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(api_->slowStarted.fired());
  EXPECT_FALSE(s_->IsPersistentRunning());
  // A stopped turn must not report itself as finished, even though part of its answer was already
  // streamed.
  EXPECT_EQ(stopped.text().find("done:"), std::string::npos) << stopped.text();

  // The next prompt starts a new child that resumes the saved conversation.
  s_->resetTurnSignals();
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", model, ""));
  EXPECT_NE(pid(), first);
  Collected resumed;
  ASSERT_TRUE(turn(resumed, "back")) << resumed.text();
  EXPECT_NE(resumed.text().find("pong back"), std::string::npos) << resumed.text();

  bool transcript = false;
  // The file is looked for by name at every depth below the config directory, so the test does not
  // depend on how the CLI names its project folders.
  for (auto& e : fs::recursive_directory_iterator(dir_ + "/config"))
    if (e.path().filename() == s_->claudeSession + ".jsonl") transcript = true;
  EXPECT_TRUE(transcript) << "the CLI saved the conversation it resumed";
}

}  // namespace
}  // namespace kavrino::claude
