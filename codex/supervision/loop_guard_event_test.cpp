/*
 * Pins down how a loop-guard verdict becomes a tool class, a stop message for the user and an
 * event payload, and which turns send that event at all. The tool class is derived from the
 * fingerprint text and shows up again in both the message and the payload. The last test replaces
 * the global poster and changes an environment variable, so it puts the poster back and unsets the
 * variable before the payload checks.
 */
#include "codex/supervision/loop_guard_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace kavrino::codex::supervision {
namespace loop_guard_event_test {

using base::Json;

// A shell wrapper is looked through, so bash -lc 'echo hi' is classed by its echo. Bars inside the
// JSON arguments are data: {"cmd":"a|b"} still parses and gives shell_other. A fingerprint with
// too few fields, such as mcp|broken, falls back to other_tool.
TEST(CodexLoopGuardEvent, ToolClassesOfRecordedFingerprints) {
  struct Case {
    const char* fingerprint;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"file|src/a.lua|@@ -1 +1 @@", "file_change"},
           {"cmd|ls", "placeholder"},
           {"cmd|pwd", "placeholder"},
           {"cmd|sleep 5", "placeholder"},
           {"cmd|cd src", "placeholder"},
           {"cmd|cat init.lua", "shell_other"},
           {"cmd|python3 tools/build.py", "shell_other"},
           {"cmd|/bin/bash -lc 'echo hi'", "placeholder"},
           {"cmd|cat ~/kavrino-roblox-tester-instructions.md", "own_doc"},
           {R"(mcp|kavrino|kavrino_search|{"query":"x"})", "studio_tool"},
           {R"(mcp|kavrino|exec_command|{"cmd":"cat kavrino-src/Workspace/a.lua"})", "mirror_read"},
           {R"(mcp|kavrino|exec_command|{"cmd":"rg -n foo kavrino-src"})", "mirror_search"},
           {R"(mcp|kavrino|shell_command|{"command":"bash -lc \"ls kavrino-src | head\""})", "mirror_search"},
           {R"(mcp|kavrino|exec_command|{"cmd":"a|b"})", "shell_other"},
           {R"(mcp|other|fetch|{})", "other_tool"},
           {"mcp|broken", "other_tool"},
       }) {
    EXPECT_EQ(codexLoopToolClass(c.fingerprint), c.want) << c.fingerprint;
  }
}

TEST(CodexLoopGuardEvent, StopMessageByModelCreditsAndCase) {
  codexDegenerationVerdict shellRun{"no_progress", 0, 0, 30, "cmd|python3 tools/build.py"};
  const std::string plain =
      "The model got stuck repeating itself, so Kavrino stopped this turn. Try rephrasing, start a new chat, or switch "
      "to GPT-6.1 Sol. (agent_loop_degenerated)";
  // Being on credits is not enough, and neither is a luna model: the advice to switch and the case
  // suffix need both.
  EXPECT_EQ(codexDegenerationStopMessageFor("gpt-5.4", true, shellRun), plain);
  EXPECT_EQ(codexDegenerationStopMessageFor(" LUNA-2 ", false, shellRun), plain);
  EXPECT_EQ(codexDegenerationStopMessageFor(" LUNA-2 ", true, shellRun),
            "The model got stuck repeating the same step, so Kavrino stopped this turn. Switching this chat to GPT-6.1 "
            "Sol usually gets it done. (agent_loop_degenerated case=shell_run_30 tool=shell_other)");
  // An echo is classed as a placeholder, so the same guard now reports noop_shell with its count
  // of 12 instead of shell_run.
  codexDegenerationVerdict echoes{"no_progress", 0, 0, 12, "cmd|echo 12"};
  EXPECT_THAT(codexDegenerationStopMessageFor("luna", true, echoes), ::testing::EndsWith("case=noop_shell_12 tool=placeholder)"));
  EXPECT_THAT(codexDegenerationStopMessageFor("luna", true, codexDegenerationVerdict{"odd"}),
              ::testing::EndsWith("gets it done. (agent_loop_degenerated)"));
}

TEST(CodexLoopGuardEvent, EventIsSentOnlyWhenEnabledForLunaCreditsTurns) {
  std::vector<Json> sent;
  auto saved = codexLoopGuardEventPoster;
  // The lambda refers to the local vector, so it must not stay installed past this test.
  codexLoopGuardEventPoster = [&](const std::string&, const Json& e) { sent.push_back(e); };
  codexDegenerationVerdict v{"repeat_cycle", 2, 3, 0, R"(mcp|kavrino|kavrino_search|{})"};
  struct Case {
    const char* env;
    const char* model;
    bool credits;
    const char* turn;
    bool want;
  };
  // An unset variable means enabled, the padded OFF and false disable it, and yes leaves it on.
  // The last three rows each fail one other condition: credits, the model, or a turn id that is
  // blank after trimming.
  for (const Case& c : std::vector<Case>{{nullptr, "luna", true, "t1", true},
                                         {" OFF ", "luna", true, "t1", false},
                                         {"false", "luna", true, "t1", false},
                                         {"yes", "luna", true, "t1", true},
                                         {"1", "luna", false, "t1", false},
                                         {nullptr, "gpt-5.4", true, "t1", false},
                                         {nullptr, "luna", true, "  ", false}}) {
    if (c.env) {
      base::env::set("KAVRINO_HELPER_LOOP_GUARD_EVENTS", c.env);
    } else {
      base::env::unset("KAVRINO_HELPER_LOOP_GUARD_EVENTS");
    }
    sent.clear();
    postCodexLoopGuardEvent(" chat-1 ", "k", "nudge", c.turn, c.model, c.credits, v);
    EXPECT_EQ(sent.size(), c.want ? 1u : 0u) << (c.env ? c.env : "unset") << " " << c.model;
  }
  base::env::unset("KAVRINO_HELPER_LOOP_GUARD_EVENTS");
  codexLoopGuardEventPoster = saved;

  Json nudge = codexLoopGuardEventPayload(" chat-1 ", " s:3 ", "luna", "nudge", true, v);
  Json stop = codexLoopGuardEventPayload(" chat-1 ", " s:3 ", "luna", "stop", true, v);
  // The action is part of the id, so a nudge and a stop of one turn stay two separate events.
  EXPECT_EQ(nudge["event_id"], "s:3:loop_guard:nudge");
  EXPECT_EQ(stop["event_id"], "s:3:loop_guard:stop");
  EXPECT_EQ(nudge["chat_id"], "chat-1");
  // Despite their names these fields carry the verdict's own numbers, 3 and 2, and not times.
  EXPECT_EQ(nudge["duration_ms"], 3);
  EXPECT_EQ(nudge["threshold_ms"], 2);
  EXPECT_EQ(nudge["loop"], (Json{{"case", "short_cycle"}, {"tool", "studio_tool"}}));
  std::vector<std::string> keys;
  for (auto it = nudge.begin(); it != nudge.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also requires Json to keep its keys in
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "event_id", "source", "reason", "chat_id", "turn_id",
                                            "provider", "model", "use_kavrino_credits", "duration_ms", "threshold_ms",
                                            "loop", "client"}));
}

}  // namespace loop_guard_event_test
}  // namespace kavrino::codex::supervision
