/*
 * Feeds hand-built tool items to a guard on a fake clock and checks the verdicts it returns and
 * the counters it exposes. Two builders make shell and MCP items, and a small fixture stamps them
 * one second apart, so a cut-off time can be computed by counting items. The tests cover repeated
 * cycles, the items and calls that reset the state, fingerprint equality, runs without progress,
 * the one-time nudge and the no-op command test. Thresholds show up here as loop bounds, so
 * changing one in the guard means recounting these loops.
 */
#include "codex/supervision/degeneration_guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrino::codex::supervision {
namespace degeneration_guard_test {

using base::Json;
using namespace std::chrono_literals;

// The id stays the same for all items, so two of them differ by their command alone.
Json cmd(const std::string& c) { return Json{{"type", "commandExecution"}, {"id", "c"}, {"command", c}}; }
Json mcp(const std::string& tool, const Json& args) {
  return Json{{"type", "mcpToolCall"}, {"server", "kavrino"}, {"tool", tool}, {"arguments", args}};
}

// The clock starts at 1000 s and feed advances it before observing, so the n-th item fed is
// stamped 1000 + n. The guard's clock function holds this object's address: a copied or moved
// Clocked would still read the time of the one it came from.
struct Clocked {
  codexDegenerationGuard g;
  std::chrono::system_clock::time_point t{std::chrono::seconds(1000)};
  Clocked() {
    g.now = [this] { return t; };
  }
  std::optional<codexDegenerationVerdict> feed(const Json& item) {
    t += 1s;
    return g.observeCompletedItem(item);
  }
};

TEST(CodexDegenerationGuard, RepeatCyclesOfOneToFourCalls) {
  struct Case {
    std::vector<std::string> cycle;
    int period, repeats;
  };
  // One repeated call needs six rounds, while cycles of two to four calls need three. The runs are
  // therefore 6, 6, 9 and 12 items long, and a verdict must come on the last item and not before.
  for (const Case& c : std::vector<Case>{{{"a"}, 1, 6}, {{"a", "b"}, 2, 3}, {{"a", "b", "c"}, 3, 3},
                                         {{"a", "b", "c", "d"}, 4, 3}}) {
    Clocked g;
    const int need = c.period * c.repeats;
    std::optional<codexDegenerationVerdict> v;
    // A different call first, so the cut-off must be the first item of the run.
    g.feed(mcp("kavrino_other", Json{{"x", 0}}));
    for (int i = 0; i < need; ++i) {
      // The arguments are constant, so the tool name alone tells the calls of a cycle apart.
      v = g.feed(mcp("kavrino_" + c.cycle[i % c.cycle.size()], Json{{"q", 1}}));
      if (i + 1 < need) {
        ASSERT_FALSE(v) << "period " << c.period << " fired early at " << i;
      }
    }
    ASSERT_TRUE(v) << c.period;
    EXPECT_EQ(v->guard, "repeat_cycle");
    EXPECT_EQ(v->period, c.period);
    EXPECT_EQ(v->repeats, c.repeats);
    // The unrelated call was stamped 1001, so the first call of the cycle is at 1002.
    EXPECT_EQ(v->cutoffAt, std::chrono::system_clock::time_point(std::chrono::seconds(1002)));
  }
}

TEST(CodexDegenerationGuard, ResettingItemsAndProgressEmptyTheWindow) {
  for (const char* kind : {"webSearch", "collabAgentToolCall", "function_call_output"}) {
    Clocked g;
    // Five calls are one short of the six that fire. Had the item between not emptied the window,
    // the first "ls" of the second batch would bring a verdict.
    for (int i = 0; i < 5; ++i) g.feed(cmd("ls"));
    EXPECT_FALSE(g.feed(Json{{"type", kind}}));
    EXPECT_EQ(g.g.windowSize(), 0u);
    EXPECT_EQ(g.g.noProgressCalls(), 0);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(g.feed(cmd("ls"))) << kind;
  }
  Clocked g;
  for (int i = 0; i < 5; ++i) g.feed(cmd("ls"));
  // Not tool calls: nothing changes.
  EXPECT_FALSE(g.feed(Json{{"type", "agentMessage"}, {"text", "hi"}}));
  EXPECT_EQ(g.g.windowSize(), 5u);
  g.g.noteProgress();
  EXPECT_EQ(g.g.windowSize(), 0u);
}

TEST(CodexDegenerationGuard, FingerprintsIgnoreSpacingAndKeyOrder) {
  // A run of spaces or tabs counts as one space, and a command given as an array is joined with
  // spaces, as the next check shows.
  EXPECT_EQ(codexDegenToolCallFingerprint(cmd("rg  -n\tfoo   src")).fingerprint, "cmd|rg -n foo src");
  EXPECT_EQ(codexDegenToolCallFingerprint(Json{{"type", "commandExecution"}, {"command", {"ls", "-la"}}}).fingerprint,
            "cmd|ls -la");
  // The two items differ in the case of the tool name and in the order of the argument keys, yet
  // must give one fingerprint.
  auto a = codexDegenToolCallFingerprint(mcp("Exec_Command", Json{{"cmd", "ls"}, {"yield", 1}}));
  auto b = codexDegenToolCallFingerprint(mcp("exec_command", Json{{"yield", 1}, {"cmd", "ls"}}));
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_TRUE(a.counted);
  EXPECT_FALSE(codexDegenToolCallFingerprint(mcp("kavrino_search", Json::object())).counted);
  auto file = codexDegenToolCallFingerprint(Json{{"type", "fileChange"}, {"changes", Json::array()}, {"diff", " d "}});
  EXPECT_EQ(file.fingerprint.substr(0, 5), "file|");
  EXPECT_EQ(file.fingerprint.substr(file.fingerprint.size() - 2), "|d");
  // With no changes and no diff there is nothing to identify, so the fingerprint is empty.
  EXPECT_EQ(codexDegenToolCallFingerprint(Json{{"type", "fileChange"}, {"changes", Json::array()}}).fingerprint, "");
  EXPECT_FALSE(codexDegenToolCallFingerprint(Json{{"type", "reasoning"}}).recognised);
}

TEST(CodexDegenerationGuard, NoProgressRuns) {
  {
    Clocked g;
    std::optional<codexDegenerationVerdict> v;
    // The number makes each command different, which keeps the repeat check out of the way: the
    // verdict must come from twelve no-op commands in a row.
    for (int i = 0; i < 12; ++i) v = g.feed(cmd("echo step " + std::to_string(i)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->guard, "no_progress");
    EXPECT_EQ(v->calls, 12);
  }
  {
    Clocked g;
    for (int i = 0; i < 11; ++i) g.feed(cmd("echo step " + std::to_string(i)));
    // A real command ends the no-op run but is still a shell call, so the no-progress count goes
    // on from 11 to 12.
    EXPECT_FALSE(g.feed(cmd("cat x")));
    EXPECT_EQ(g.g.noOpCalls(), 0);
    EXPECT_EQ(g.g.noProgressCalls(), 12);
  }
  {
    Clocked g;
    std::optional<codexDegenerationVerdict> v;
    for (int i = 0; i < 30 && !v; ++i) {
      v = g.feed(cmd("python3 tools/build.py " + std::to_string(i)));
      // Eleven commands have run by now, at 1001 to 1011, and the file change takes 1012. The
      // remaining 19 commands of the loop start at 1013, and the 11 after it bring the new count
      // to 30, with the cut-off at 1013.
      if (i == 10) {
        // A change with content starts the count again.
        g.feed(Json{{"type", "fileChange"}, {"diff", "x"}});
        EXPECT_EQ(g.g.noProgressCalls(), 0);
      }
    }
    EXPECT_FALSE(v);
    for (int i = 0; i < 11; ++i) v = g.feed(cmd("python3 tools/build.py again " + std::to_string(i)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->calls, 30);
    EXPECT_EQ(v->cutoffAt, std::chrono::system_clock::time_point(std::chrono::seconds(1013)));
  }
}

TEST(CodexDegenerationGuard, NudgeOnceThenAFullNewRun) {
  Clocked g;
  std::optional<codexDegenerationVerdict> v;
  for (int i = 0; i < 6; ++i) v = g.feed(cmd("ls"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(g.g.takeRepeatNudge(*v));
  EXPECT_EQ(g.g.windowSize(), 0u);
  // Taking the nudge emptied the window, so six new calls are needed. The second verdict still
  // comes, but the nudge is already spent.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(g.feed(cmd("ls")));
  v = g.feed(cmd("ls"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(g.g.takeRepeatNudge(*v));
  codexDegenerationVerdict np{"no_progress"};
  // The nudge of this guard is untaken, so the refusal can come only from the verdict's kind.
  Clocked fresh;
  EXPECT_FALSE(fresh.g.takeRepeatNudge(np));
}

TEST(CodexDegenerationGuard, PureNoOpCommands) {
  struct Case {
    std::string cmd;
    bool want;
  };
  // Separators alone (";;") pass as a no-op, whereas empty text and a shell started without a
  // command do not.
  for (const Case& c : std::vector<Case>{{"echo done && true", true},
                                         {"bash -lc 'echo hi'", true},
                                         {"printf x | true", true},
                                         {";;", true},
                                         {"sh -c \"sh -c 'echo x'\"", true},
                                         {"echo hi > f", false},
                                         {"echo $(date)", false},
                                         {"echo `date`", false},
                                         {"bash", false},
                                         {"sleep 1", false},
                                         {"", false}}) {
    EXPECT_EQ(codexDegenIsPureNoOpShellCommand(c.cmd), c.want) << c.cmd;
  }
  // A model-written chain of nested shells a megabyte long is judged without recursion.
  std::string nested;
  nested.reserve(1 << 20);
  while (nested.size() < (1u << 20)) nested += "sh ";
  // The text is a chain of 349,526 "sh " words that ends in a bare shell, hence false; appending
  // "echo" gives the chain a harmless last command and turns the answer to true.
  EXPECT_FALSE(codexDegenIsPureNoOpShellCommand(nested));
  EXPECT_TRUE(codexDegenIsPureNoOpShellCommand(nested + "echo"));
}

}  // namespace degeneration_guard_test
}  // namespace kavrino::codex::supervision
