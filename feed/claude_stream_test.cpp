// A recorded Claude Code stream (stream-json lines as the CLI prints them) replayed the
// way the stream interpreter hands events to the session's sub-agent methods, with the
// feed's dock and hints behind them as the server wires them: Task tool uses start agents,
// sub-agent events name their model and activity, Task tool results end them, and the
// main agent's usage records become context-usage messages.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "claude/subagents.h"
#include "feed/context_usage.h"
#include "feed/subagent_dock.h"
#include "feed/tool_hints.h"
#include "session/session.h"

namespace kavrino::feed {
namespace claude_stream_test {

using nlohmann::json;

std::vector<std::string> fixtureLines(const std::string& name) {
  std::string dir = __FILE__;
  dir.resize(dir.rfind('/'));
  std::ifstream in(dir + "/testdata/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string parentOf(const json& event) {
  auto it = event.find("parent_tool_use_id");
  return it != event.end() && it->is_string() ? it->get<std::string>() : "";
}

// The dock as the server wires it into the Claude driver.
claude::ClaudeFeedHooks feedHooks() {
  claude::ClaudeFeedHooks h;
  h.observe = [](session::ClaudeSession& s, const std::string& id, const session::StreamCallback& emit,
                 const subagentObservation& o) { sessionSubagentDock(s)->observe(id, emit, o); };
  h.known = [](session::ClaudeSession& s, const std::string& id) { return sessionSubagentDock(s)->known(id); };
  h.toolUseWorkingHintContent = [](const std::string& name, const base::Json& input) {
    return decodedToolUseWorkingHintContent(name, input);
  };
  h.subagentFirstLine = [](const std::string& text) { return subagentFirstLine(text); };
  h.subagentHintActivity = [](const std::string& hint) { return subagentHintActivity(hint); };
  h.withHintAgentID = [](const std::string& hint, const std::string& id) { return withHintAgentID(hint, id); };
  return h;
}

// The sub-agent registry and dock calls of the stream interpreter, in its order.
void replay(session::ClaudeSession& s, const std::string& line, const session::StreamCallback& emit) {
  base::Json event = base::Json::parse(line);
  std::string type = event.value("type", "");
  std::string parent = parentOf(event);
  const base::Json message = event.contains("message") ? event["message"] : base::Json::object();
  if (type == "assistant" && !parent.empty()) claude::dockClaudeSubagentEvent(s, parent, message, emit);
  if (!message.contains("content") || !message["content"].is_array()) return;
  for (const auto& block : message["content"]) {
    std::string blockType = block.value("type", "");
    if (type == "assistant" && blockType == "tool_use") {
      std::string id = block["id"].get<std::string>(), name = block["name"].get<std::string>();
      if (claude::isClaudeTaskToolName(name)) {
        s.claudeSubagents.noteToolUse(id, name, block["input"]);
        claude::dockClaudeAgentToolUse(s, id, name, parent, emit, block["input"]);
      }
      s.claudeSubagents.noteSubagentToolUse(parent, name);
      claude::emitClaudeToolUseHint(s, name, block["input"], parent, emit);
    } else if (type == "user" && blockType == "tool_result") {
      claude::dockClaudeAgentToolResult(s, block["tool_use_id"].get<std::string>(), block["content"],
                                  block.value("is_error", false), emit);
    }
  }
}

TEST(ClaudeStream, SubagentStartsWorksAndEndsInTheDock) {
  claude::setClaudeFeedHooks(feedHooks());
  auto session = session::NewClaudeSession("chat-1", "/tmp");
  base::ManualClock clock;
  auto dock = sessionSubagentDock(*session);
  dock->setClock(&clock);
  int timersArmed = 0;
  dock->setTimers({[&](std::chrono::nanoseconds, std::function<void()>) { return static_cast<uint64_t>(++timersArmed); },
                   [](uint64_t) {}});
  std::vector<desktopwire::StreamMessage> sent;
  session::StreamCallback emit = [&](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };

  for (const auto& line : fixtureLines("claude_task_stream.jsonl")) replay(*session, line, emit);
  claude::setClaudeFeedHooks({});

  std::vector<json> updates;
  std::vector<std::string> hints, rawUpdates;
  for (const auto& m : sent) {
    if (m.Type == "subagent_update") {
      updates.push_back(json::parse(m.Content));
      rawUpdates.push_back(m.Content);
    } else {
      EXPECT_EQ(m.Type, "working_hint");
      hints.push_back(m.Content);
    }
  }

  // Main agent's own hints carry no agent id; the sub-agent's carry its Task id.
  ASSERT_EQ(hints.size(), 4u);
  EXPECT_EQ(hints[0], R"({"label":"Exploring codebase","detail":"Find damage code"})");
  EXPECT_EQ(hints[1], R"({"agent_id":"toolu_task1","detail":"TakeDamage","label":"Searching scripts"})");
  EXPECT_EQ(hints[2],
            R"({"agent_id":"toolu_task1","detail":"src/ServerScriptService/Combat.server.lua","label":"Reading"})");
  EXPECT_EQ(hints[3], R"({"label":"Working on subtask","detail":"Check the spawn script"})");

  ASSERT_EQ(updates.size(), 5u);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
  // Start, as soon as the Task tool use is seen.
  EXPECT_EQ(rawUpdates[0], fmt::format(R"({{"agent_id":"toolu_task1","provider":"claude","kind":"Explore",)"
                                       R"("title":"Find damage code","state":"running","started_at":{}}})",
                                       now));
  // The sub-agent's first assistant event names its model: sent at once.
  EXPECT_EQ(updates[1]["model"], "claude-haiku-4-5-20251001");
  // Its tool uses only change the activity: held back by the throttle, then carried by
  // the end, which is sent at once with the latest activity.
  EXPECT_EQ(timersArmed, 1);
  EXPECT_EQ(updates[2]["state"], "finished");
  EXPECT_EQ(updates[2]["summary"], "Damage is applied in src/ServerScriptService/Combat.server.lua, line 12.");
  EXPECT_EQ(updates[2]["activity"], "Reading src/ServerScriptService/Combat.server.lua");
  EXPECT_EQ(updates[2]["ended_at"], now);
  // The second agent starts in the foreground and fails with its report as the error.
  EXPECT_EQ(updates[3]["agent_id"], "toolu_task2");
  EXPECT_EQ(updates[3]["kind"], "general-purpose");
  EXPECT_FALSE(updates[3].contains("background"));
  EXPECT_EQ(updates[4]["state"], "failed");
  EXPECT_EQ(updates[4]["error"], "Agent stopped: the spawn script could not be found.");
  EXPECT_FALSE(dock->anyRunning("claude"));
}

TEST(ClaudeStream, ContextUsageFromRecordedUsage) {
  auto session = session::NewClaudeSession("chat-1", "/tmp");
  std::vector<json> sent;
  session::StreamCallback callback = [&](desktopwire::StreamMessage m) {
    EXPECT_EQ(m.Type, "context_window_usage");
    sent.push_back(json::parse(m.Content));
  };
  for (const auto& line : fixtureLines("claude_task_stream.jsonl")) {
    emitClaudeContextUsageFromRawLine(*session, line, "claude-sonnet-4-5-20250929", callback);
  }
  // Three main-agent assistant messages and the result; sub-agent lines count for nothing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].dump(), json({{"provider", "claude"},
                                  {"source", "claude_assistant"},
                                  {"model", "claude-sonnet-4-5-20250929"},
                                  {"usedTokens", 16353},
                                  {"inputTokens", 16203},
                                  {"outputTokens", 150},
                                  {"lastUsedTokens", 16353},
                                  {"lastInputTokens", 16203},
                                  {"lastOutputTokens", 150},
                                  {"cacheCreationInputTokens", 1200},
                                  {"cacheReadInputTokens", 15000}})
                                .dump());
  EXPECT_EQ(sent[2]["usedTokens"], 16545);
  EXPECT_FALSE(sent[2].contains("maxTokens"));
  // The result keeps the last assistant call's size and adds the window and the turn total.
  EXPECT_EQ(sent[3]["source"], "claude_result");
  EXPECT_EQ(sent[3]["usedTokens"], 16545);
  EXPECT_EQ(sent[3]["totalProcessedTokens"], 10 + 1600 + 47400 + 260);
  EXPECT_EQ(sent[3]["maxTokens"], 200000);
  EXPECT_EQ(sent[3]["contextWindow"], 200000);
  EXPECT_EQ(sent[3]["maxOutputTokens"], 64000);
  EXPECT_FALSE(sent[3].contains("compactsAutomatically"));

  // The next turn's first assistant message already knows the window.
  resetClaudeContextWindowTurnState(*session);
  emitClaudeContextUsageFromRawLine(*session, fixtureLines("claude_task_stream.jsonl")[1], "claude-sonnet-4-5-20250929",
                                    callback);
  EXPECT_EQ(sent.back()["maxTokens"], 200000);
  // A different model for the prompt forgets it.
  emitClaudeContextUsageFromRawLine(*session, fixtureLines("claude_task_stream.jsonl")[1], "opus", callback);
  EXPECT_FALSE(sent.back().contains("maxTokens"));
}

}  // namespace
}  // namespace kavrino::feed
