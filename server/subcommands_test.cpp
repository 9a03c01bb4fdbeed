/*
 * Checks the argument parsers and the legacy-helper detection against tables of literal input, and
 * checks which names runSubcommand rejects. No valid subcommand name is passed to runSubcommand,
 * since that would start the real server or command inside the test process.
 */
#include "server/subcommands.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrino::server {
namespace subcommands_test {

// Each row names just the fields that differ from their defaults, so it also checks that the
// others stay untouched. In the row with nine values, "/p" is slot 0, four empty strings fill
// slots 1 to 4, "turn-1" lands in slot 5, and the ninth value is past the last slot.
TEST(MCPArgs, PositionalForms) {
  struct Case {
    std::vector<std::string> args;
    parsedMCPSubcommandArgs want;
  };
  const std::string key = "kavrino_abcdef123";
  const Case cases[] = {
      {{key}, {.APIKey = key}},
      {{"/work/proj", "chat-1", "7"}, {.WorkingDir = "/work/proj", .SessionID = "chat-1", .MessageIndex = 7}},
      {{key, "/p", "c", "--kavrino-external-mcp", "3", "/state.json"},
       {.ExternalLaunch = true, .APIKey = key, .WorkingDir = "/p", .SessionID = "c", .MessageIndex = 3,
        .SourceControlStateFile = "/state.json"}},
      {{"/p", "c", "abc", "/s", "/log"},
       {.WorkingDir = "/p", .SessionID = "c", .MessageIndex = 0, .SourceControlStateFile = "/s", .LogFile = "/log"}},
      {{"/p", "c", "12x"}, {.WorkingDir = "/p", .SessionID = "c", .MessageIndex = 12}},
      {{"/p", "c", "-4"}, {.WorkingDir = "/p", .SessionID = "c", .MessageIndex = -4}},
      // Empty values keep their positions.
      {{"/p", "", "", "", "", "turn-1", "auth", "/turn.json", "ignored"},
       {.WorkingDir = "/p", .ManagedBillingTurnID = "turn-1", .ManagedBillingAuth = "auth", .TurnStateFile = "/turn.json"}},
      // Without the key prefix it is a folder.
      {{"kavrino-project"}, {.WorkingDir = "kavrino-project"}},
      {{" kavrino_abcdefgh "}, {.APIKey = " kavrino_abcdefgh "}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = parseMCPSubcommandArgs(c.args);
    // The empty row has no first argument to show, hence the substitute text. Several rows start
    // with "/p", so the trace narrows a failure down without always naming one row.
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
    // The struct has no equality operator, so the fields are compared one by one; a new field
    // needs its own line here to be covered.
    EXPECT_EQ(got.ExternalLaunch, c.want.ExternalLaunch);
    EXPECT_EQ(got.APIKey, c.want.APIKey);
    EXPECT_EQ(got.WorkingDir, c.want.WorkingDir);
    EXPECT_EQ(got.SessionID, c.want.SessionID);
    EXPECT_EQ(got.MessageIndex, c.want.MessageIndex);
    EXPECT_EQ(got.SourceControlStateFile, c.want.SourceControlStateFile);
    EXPECT_EQ(got.LogFile, c.want.LogFile);
    EXPECT_EQ(got.ManagedBillingTurnID, c.want.ManagedBillingTurnID);
    EXPECT_EQ(got.ManagedBillingAuth, c.want.ManagedBillingAuth);
    EXPECT_EQ(got.TurnStateFile, c.want.TurnStateFile);
  }
}

// Besides the order of the flag, the rows fix that an empty value is skipped, that the second
// folder is ignored, and that no arguments leave the vault empty.
TEST(ObsidianArgs, FlagOrderDoesNotMatter) {
  const std::pair<std::vector<std::string>, obsidianArgs> cases[] = {
      {{"--read-only", "/vault"}, {"/vault", true}},
      {{"/vault", "--read-only"}, {"/vault", true}},
      {{"", "/vault", "/other"}, {"/vault", false}},
      {{}, {"", false}},
  };
  for (const auto& [args, want] : cases) {
    auto got = parseObsidianMCPArgs(args);
    EXPECT_EQ(got.vault, want.vault);
    EXPECT_EQ(got.readOnly, want.readOnly);
  }
}

TEST(HarnessArgs, MissingValuesAreEmpty) {
  // The subcommand name takes index 0, so this list holds neither a folder nor a port.
  auto none = parseHarnessMCPArgs({"kavrino-harness-mcp"});
  EXPECT_EQ(none.workDir, "");
  EXPECT_EQ(none.port, "");
  auto both = parseHarnessMCPArgs({"kavrino-harness-mcp", "/w", "9000"});
  EXPECT_EQ(both.workDir, "/w");
  EXPECT_EQ(both.port, "9000");
}

TEST(LegacyHelper, Detection) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool want;
  };
  // The rows that expect false mark the limits: "--helpers" shows that the whole argument must
  // match, "Worker" that case counts, and "true" that only "1" switches the variable on.
  const Case cases[] = {
      {{"mcp", "--helper"}, {}, true},
      {{"--helper-worker"}, {}, true},
      {{"--helper-supervisor"}, {}, true},
      {{"--helpers"}, {}, false},
      {{}, {{"KAVRINO_HELPER_ROLE", " worker "}}, true},
      {{}, {{"KAVRINO_HELPER_ROLE", "supervisor"}}, true},
      {{}, {{"KAVRINO_HELPER_ROLE", "Worker"}}, false},
      {{}, {{"KAVRINO_HELPER", " 1 "}}, true},
      {{}, {{"KAVRINO_HELPER", "true"}}, false},
      {{"mcp"}, {}, false},
  };
  for (const auto& c : cases) {
    // The row's map stands in for the process environment, so the test neither reads nor changes
    // real variables.
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(isLegacyHelperInvocation(c.args, lookup), c.want);
  }
}

TEST(Subcommands, UnknownNamesAreNotSubcommands) {
  // The optional itself is tested, not the number in it: a subcommand that ran and returned 0
  // would fail this check.
  EXPECT_FALSE(runSubcommand({}));
  EXPECT_FALSE(runSubcommand({"MCP"}));
  EXPECT_FALSE(runSubcommand({"serve"}));
}

}  // namespace
}  // namespace kavrino::server
