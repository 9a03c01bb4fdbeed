/*
 * Exercises the path a user's answer takes when a chat is waiting on a question or a plan
 * decision. A small WebSocket client sends the answer to the desktop server; for a Claude chat the
 * test then reads what reached the stdin of a fake child, and for a Codex chat it reads the
 * inference request handed to the prompt handler. Tests put the pending tool on the session
 * themselves before they send the answer. Where success produces no reply, a malformed message
 * follows as a barrier, so silence can be checked without waiting for a timeout.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.h"
#include "claude/driver_hooks.h"
#include "claude/persistent_process.h"
#include "claude/stdin_writer.h"
#include "claude/watchdog.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_client_test.h"
#include "desktop/ws_conn.h"
#include "feed/plan_mode.h"

namespace kavrino::desktop {
namespace interactive_answers_test {

using namespace std::chrono_literals;
using desktopwire::InferenceRequest;
using nlohmann::json;
using testing_support::TinyClient;

class InteractiveAnswersTest : public testing_support::DesktopServerTest {
 protected:
  void SetUp() override {
    DesktopServerTest::SetUp();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kavrino-answers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("TMPDIR", dir_);
    base::env::set("KAVRINO_ENABLE_PLAN_MODE", "on");
    claude::resetDriverHooksForTesting();
    // What start-up wires: answers reach the chat's running Claude child.
    feed::setSendPersistentToolResult([](session::ClaudeSession& s, const std::string& id, const std::string& content,
                                         bool isError) { return claude::sendPersistentToolResult(s, id, content, isError); });
    feed::setSendPersistentPrompt(
        [](session::ClaudeSession& s, const std::string& text) { return claude::sendPersistentPrompt(s, text, {}); });
    // The handler records the request and runs no engine, so prompts_ shows exactly which answers
    // would have started a turn.
    setPromptHandler([this](wsConn&, InferenceRequest& req) {
      std::lock_guard lock(mu_);
      prompts_.push_back(req);
    });
  }
  // Children are killed before the folder is deleted, because the fake child keeps its record
  // there. The prompt handler captures this fixture, so it is cleared before the fixture goes
  // away.
  void TearDown() override {
    for (auto& [chat, s] : sessions_) {
      claude::KillPersistentProcess(*s);
      agentenv::sessionManager().Remove(chat);
    }
    setPromptHandler(nullptr);
    feed::setSendPersistentToolResult(nullptr);
    feed::setSendPersistentPrompt(nullptr);
    claude::setFindClaudeBinary(nullptr);
    claude::resetDriverHooksForTesting();
    base::env::unset("KAVRINO_ENABLE_PLAN_MODE");
    base::env::unset("FAKE_CLAUDE_RECORD");
    base::env::unset("FAKE_CLAUDE_SCRIPT");
    DesktopServerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // The session goes into the session manager, where the server can find it by chat ID, and into
  // sessions_, from which TearDown kills its process and removes it.
  session::ClaudeSessionPtr addSession(const std::string& chat, const std::string& provider) {
    auto s = session::NewClaudeSession(chat, dir_);
    s->provider = provider;
    agentenv::sessionManager().Add(chat, s);
    sessions_.emplace_back(chat, s);
    return s;
  }
  // The scripted fake Claude CLI as the chat's persistent child; it records its stdin.
  void startFakeClaude(session::ClaudeSession& s) {
    // The environment is set before the child starts, because a child gets its variables at
    // launch.
    base::env::set("FAKE_CLAUDE_RECORD", dir_ + "/record");
    base::env::set("FAKE_CLAUDE_SCRIPT", dir_ + "/no-script");
    claude::setFindClaudeBinary([]() -> base::Result<std::string> { return std::string(KAVRINO_FAKE_CLAUDE); });
    claude::setClaudeCLIVersionProbe(claude::claudeCLIVersionProbe);
    s.claudeAPIProxyEnabled = false;
    // A failed ASSERT leaves this helper but not the calling test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(claude::ensurePersistentProcess(s, "", "", ""));
  }
  // The stdin lines the child has recorded, waiting until there are n.
  std::vector<json> childInput(size_t n) {
    // Reads the whole record again on each round, up to 250 rounds with 20 ms between them, or
    // about 5 seconds. On timeout it returns what it has, so callers must check the size
    // themselves. If n lines are already there it returns at once.
    std::vector<json> lines;
    for (int i = 0; i < 250; ++i) {
      lines.clear();
      std::ifstream in(dir_ + "/record");
      std::string line;
      while (std::getline(in, line)) {
        // Stdin lines are marked with "in" and a tab, three characters in all, which is why
        // decoding starts at index 3.
        if (!line.starts_with("in\t")) continue;
        std::string raw;
        for (size_t k = 3; k < line.size(); ++k) {
          // Undoes the record's escaping: backslash-n becomes a newline, backslash-t a tab, and
          // another escaped character stands for itself, so two backslashes give one. A lone
          // backslash at the end of the line is kept.
          if (line[k] == '\\' && k + 1 < line.size()) {
            char e = line[++k];
            raw += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            raw += line[k];
          }
        }
        // Parsing without exceptions turns a malformed line into a discarded value, which still
        // counts towards n.
        lines.push_back(json::parse(raw, nullptr, false));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }
  // Returns a copy made under the lock, so a test can inspect it while the server is still able to
  // add requests.
  std::vector<InferenceRequest> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  // Sends text that is not JSON and returns the next reply. If the message before it had produced
  // a reply, that one would be read here first and the comparison with kBarrier would fail.
  static json nextAfterBarrier(TinyClient& c) {
    c.sendText("x");
    return json::parse(c.readText());
  }

  std::string dir_;
  std::vector<std::pair<std::string, session::ClaudeSessionPtr>> sessions_;
  std::mutex mu_;
  // Guarded by mu_, since the prompt handler appends to it while the test reads it.
  std::vector<InferenceRequest> prompts_;
};

const json kBarrier = {{"type", "error"}, {"error", "Invalid request format"}};

// One message shape serves both types: tool_use_id is there for the question and action for the
// plan decision. The expected error has no session_id because the chat is unknown.
TEST_F(InteractiveAnswersTest, AnswerWithoutSessionIsAnErrorWithoutChat) {
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  for (const char* type : {"ask_user_answer", "plan_mode_response"}) {
    c.sendText(json({{"type", type}, {"session_id", "nobody"}, {"tool_use_id", "q"}, {"action", "approve"}}).dump());
    EXPECT_EQ(json::parse(c.readText()), json({{"type", "error"}, {"error", "No active session for interactive response"}}));
  }
}

TEST_F(InteractiveAnswersTest, ClaudeAnswersGoIntoTheRunningChild) {
  auto s = addSession("claude-chat", "claude");
  ASSERT_NO_FATAL_FAILURE(startFakeClaude(*s));
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());

  feed::setPendingAskQuestionTool(*s, "q1");
  c.sendText(json({{"type", "ask_user_answer"}, {"session_id", "claude-chat"}, {"tool_use_id", "q1"},
                   {"answers", {{"Color", "red"}}}})
                 .dump());
  EXPECT_EQ(nextAfterBarrier(c), kBarrier) << "the turn goes on without a reply";
  auto in = childInput(1);
  ASSERT_EQ(in.size(), 1u);
  // dump() escapes the newline again, so the expected text holds a backslash and an n instead of a
  // line break.
  EXPECT_NE(in[0].dump().find("Use these planning answers:\\n- Color: red"), std::string::npos) << in[0].dump();

  // Approve, then reject with feedback: each decision is the plan tool's result.
  feed::setPendingPlanModeTool(*s, "ExitPlanMode", "plan-1");
  c.sendText(json({{"type", "plan_mode_response"}, {"session_id", "claude-chat"}, {"action", "approve"}}).dump());
  EXPECT_EQ(nextAfterBarrier(c), kBarrier);
  feed::setPendingPlanModeTool(*s, "ExitPlanMode", "plan-2");
  c.sendText(json({{"type", "plan_mode_response"}, {"session_id", "claude-chat"}, {"action", "reject"},
                   {"feedback", "smaller map"}})
                 .dump());
  EXPECT_EQ(nextAfterBarrier(c), kBarrier);
  in = childInput(3);
  // The record is cumulative: entry 0 is still the answer to q1, and the two plan decisions follow
  // at 1 and 2, hence the i + 1 below.
  ASSERT_EQ(in.size(), 3u);
  struct Want {
    std::string id, content;
  };
  // The tool result's content is a string holding JSON, so it is compared character by character
  // and the order of its keys matters.
  const Want wants[] = {{"plan-1", R"({"action":"approve"})"}, {"plan-2", R"({"action":"reject","feedback":"smaller map"})"}};
  for (int i = 0; i < 2; ++i) {
    const json& block = in[i + 1]["message"]["content"][0];
    EXPECT_EQ(block["type"], "tool_result") << in[i + 1].dump();
    EXPECT_EQ(block["tool_use_id"], wants[i].id);
    EXPECT_EQ(block["content"], wants[i].content);
  }

  // A bad verdict is the chat's error; a repeated answer is ignored quietly.
  feed::setPendingPlanModeTool(*s, "ExitPlanMode", "plan-3");
  c.sendText(json({{"type", "plan_mode_response"}, {"session_id", "claude-chat"}, {"action", "maybe"}}).dump());
  EXPECT_EQ(json::parse(c.readText()), json({{"type", "error"}, {"session_id", "claude-chat"},
                                             {"error", R"(invalid plan_mode_response action: "maybe")"}}));
  c.sendText(json({{"type", "ask_user_answer"}, {"session_id", "claude-chat"}, {"tool_use_id", "q1"}}).dump());
  EXPECT_EQ(nextAfterBarrier(c), kBarrier);
  // Still three lines: neither the bad verdict nor the repeated q1 was written to the child.
  EXPECT_EQ(childInput(3).size(), 3u);
  EXPECT_TRUE(prompts().empty());
}

// The session has a pending question but no child was started, so delivery has to fail. The
// wording of the error is left open; it must be non-empty and name the chat.
TEST_F(InteractiveAnswersTest, ClaudeAnswerThatCannotReachTheChildIsTheChatsError) {
  auto s = addSession("no-child", "claude");
  feed::setPendingAskQuestionTool(*s, "q1");
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  c.sendText(json({{"type", "ask_user_answer"}, {"session_id", "no-child"}, {"tool_use_id", "q1"}}).dump());
  json r = json::parse(c.readText());
  EXPECT_EQ(r["type"], "error");
  EXPECT_EQ(r["session_id"], "no-child");
  EXPECT_FALSE(r["error"].get<std::string>().empty());
}

TEST_F(InteractiveAnswersTest, CodexAnswersBecomeTheNextTurnsPrompt) {
  auto s = addSession("codex-chat", "codex");
  s->projectDir = "/games/obby";
  s->apiKey = "key-1";
  // The padding checks trimming: the request is expected to carry "gpt-test".
  s->codexModel = "  gpt-test  ";
  s->reasoningLevel = "medium";
  s->customPrompt = "be brief";
  s->SetMessageIndex(4);
  s->SetCodexThreadID("thread-9");
  s->hasHistory = true;
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());

  feed::setPendingAskQuestionTool(*s, "q1");
  // The answer disagrees with the session on purpose. Model "ignored" and index 99 must lose to
  // the session's own model and index 4, while service_tier, which the session was not given, must
  // survive.
  const json answer = {{"type", "ask_user_answer"}, {"session_id", "codex-chat"}, {"tool_use_id", "q1"},
                       {"answers", {{"Color", "red"}}}, {"provider", "codex"}, {"service_tier", "flex"}, {"model", "ignored"},
                       {"message_index", 99}};
  c.sendText(answer.dump());
  EXPECT_EQ(nextAfterBarrier(c), kBarrier);
  auto got = prompts();
  ASSERT_EQ(got.size(), 1u);
  const InferenceRequest& p = got[0];
  // The answer's own type must not carry over, so that the new request runs as an ordinary prompt.
  EXPECT_EQ(p.Type, "");
  EXPECT_EQ(p.Prompt,
            "Use these planning answers:\n- Color: red\nProceed with execution. Do not re-ask the same questions unless "
            "absolutely required.");
  EXPECT_EQ(p.SessionID, "codex-chat");
  EXPECT_EQ(p.Provider, "codex");
  EXPECT_EQ(p.ProjectDir, "/games/obby");
  EXPECT_EQ(p.APIKey, "key-1");
  EXPECT_EQ(p.Model, "gpt-test");
  EXPECT_EQ(p.ReasoningLevel, "medium");
  EXPECT_EQ(p.CustomPrompt, "be brief");
  EXPECT_EQ(p.MessageIndex, 4);
  EXPECT_EQ(p.ServiceTier, "flex") << "other fields keep what the answer carried";

  // The same answer again starts nothing and is answered "done".
  const json done = {{"type", "done"}, {"session_id", "codex-chat"}, {"codex_thread_id", "thread-9"}, {"has_history", true}};
  c.sendText(answer.dump());
  EXPECT_EQ(json::parse(c.readText()), done);

  // Plan exit approved: a new turn with the approval; planning approved: nothing to run.
  feed::setPendingPlanModeTool(*s, "ExitPlanMode", "p1");
  c.sendText(json({{"type", "plan_mode_response"}, {"session_id", "codex-chat"}, {"action", "approve"}}).dump());
  EXPECT_EQ(nextAfterBarrier(c), kBarrier);
  feed::setPendingPlanModeTool(*s, "EnterPlanMode", "p2");
  c.sendText(json({{"type", "plan_mode_response"}, {"session_id", "codex-chat"}, {"action", "approve"}}).dump());
  EXPECT_EQ(json::parse(c.readText()), done);
  got = prompts();
  // Two prompts, not three: the approved ExitPlanMode added one and the approved EnterPlanMode
  // added none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Prompt, "The user approved the plan. Execute it now. Do not restate the full plan unless needed.");

  c.sendText(json({{"type", "ask_user_answer"}, {"session_id", "codex-chat"}}).dump());
  EXPECT_EQ(json::parse(c.readText()), json({{"type", "error"}, {"session_id", "codex-chat"},
                                             {"error", "missing tool_use_id for ask_user_answer"}}));
  EXPECT_EQ(prompts().size(), 2u);
}

}  // namespace
}  // namespace kavrino::desktop
