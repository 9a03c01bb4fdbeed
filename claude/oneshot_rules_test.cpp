/*
 * Checks the command line and the verdict of a one-shot run on plain structs, without starting a
 * process. The first test builds two launches that between them take both sides of the plan-mode
 * choice and of the new-or-resumed choice. The second sends a table of process ends through the
 * verdict and compares the error text and the resume flag.
 */
#include "claude/oneshot_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavrino::claude {
namespace oneshot_rules_test {

// Looks at the first occurrence of flag and makes sure an element follows before reading it, so a
// flag at the end of the list gives false instead of reading past it.
bool hasPair(const std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  auto at = std::find(args.begin(), args.end(), flag);
  return at != args.end() && at + 1 != args.end() && *(at + 1) == value;
}

TEST(OneShotRules, CommandLine) {
  // Members not named keep their defaults, so the model, agents, MCP config and prompt file stay
  // empty and their flags must be absent below.
  OneShotLaunch fresh{.planMode = true, .newConversation = true, .claudeSession = "c-1"};
  auto args = claudeOneShotArgs(fresh);
  // A system prompt that could not be written leaves the stock one; plan mode keeps its tools.
  EXPECT_TRUE(hasPair(args, "--append-system-prompt", "You are Kavrino, a Roblox development assistant."));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--disallowedTools"), 0);
  EXPECT_TRUE(hasPair(args, "--session-id", "c-1"));
  for (const char* absent : {"--model", "--agents", "--mcp-config", "--resume", "--system-prompt-file"})
    EXPECT_EQ(std::count(args.begin(), args.end(), absent), 0) << absent;

  // planMode and newConversation are left false, which is what brings in the disallowed tools and
  // the resume branch.
  OneShotLaunch resumed{.toolArgs = {"--tools", "x"}, .model = "opus", .claudeSession = "c-1", .resumeAt = "u-3",
                        .mcpConfigPath = "/m.json"};
  args = claudeOneShotArgs(resumed);
  EXPECT_TRUE(hasPair(args, "--disallowedTools", "EnterPlanMode,AskUserQuestion,ExitPlanMode"));
  EXPECT_TRUE(hasPair(args, "--tools", "x"));
  EXPECT_TRUE(hasPair(args, "--resume", "c-1"));
  EXPECT_TRUE(hasPair(args, "--resume-session-at", "u-3"));
  EXPECT_TRUE(hasPair(args, "--mcp-config", "/m.json"));
  EXPECT_EQ(std::count(args.begin(), args.end(), "--session-id"), 0);
  // Compares the last two elements as a pair, so an option appended after the input format would
  // fail here.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--input-format", "stream-json"}));
}

// The ends the run against the fake CLI does not reach on demand.
TEST(OneShotRules, Verdicts) {
  std::vector<std::string> manyLines;
  std::string lastTwenty;
  for (int i = 1; i <= 25; ++i) {
    manyLines.push_back("line " + std::to_string(i));
    if (i > 5) lastTwenty += (i > 6 ? "\n" : "") + manyLines.back();
  }
  struct Case {
    const char* name;
    OneShotEnd end;
    std::string error;  // "": finished
    bool resumeFailed = false;
  };
  // The two answered rows differ in their standard error alone: "Session not found" is a session
  // error and fails the resume, while "warning" is not, and the captured answer then lets the run
  // finish. The signal row leaves hasHistory false, so it skips the resume rule and gets the plain
  // exit error.
  const Case cases[] = {
      {"a stop outranks a recorded error", {.killed = true, .firstError = base::Error("stream idle")},
       "claude prompt interrupted"},
      {"a session error on standard error, though the conversation answered",
       {.exitCode = 1, .hasHistory = true, .sawOutput = true, .answered = true, .stderrLines = {"Error: Session not found"}},
       "session resume failed (exit code 1)", true},
      {"an answered conversation that exits with an error still finishes",
       {.exitCode = 1, .hasHistory = true, .sawOutput = true, .answered = true, .stderrLines = {"warning"}}, ""},
      {"a signal before any output", {.exitCode = -1}, "claude exited with status -1 and no output"},
      {"the refused 1M-context model is named",
       {.exitCode = 2, .stderrLines = {"Opus 1M context is not available on your plan"}},
       "claude opus[1m] unavailable: Opus 1M context is not available on your plan"},
      {"only the last twenty lines of standard error", {.exitCode = 3, .stderrLines = manyLines},
       "claude exited with status 3: " + lastTwenty},
      {"a clean exit", {.sawOutput = true, .answered = true}, ""},
  };
  for (const Case& c : cases) {
    OneShotVerdict v = oneShotVerdict(c.end);
    // A finished run has no failure to look into, so the row ends here, before the dereferences
    // below.
    if (c.error.empty()) {
      EXPECT_FALSE(v.failure) << c.name;
      continue;
    }
    // Both optionals must be filled before they are read; a failed ASSERT leaves the test, so the
    // rows after it do not run.
    ASSERT_TRUE(v.failure && v.failure->error) << c.name;
    EXPECT_EQ(v.failure->error->text(), c.error) << c.name;
    EXPECT_EQ(v.failure->sessionResumeFailed, c.resumeFailed) << c.name;
  }
}

}  // namespace oneshot_rules_test
}  // namespace kavrino::claude
