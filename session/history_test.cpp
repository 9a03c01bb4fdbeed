/*
 * Drives the conversation record through its public calls and compares stored blocks, summaries
 * and rebuilt prompts with literal expectations. Input summaries are checked twice: directly
 * through a table of cases, and through AddToolUse, where the overall length limit applies. Small
 * helpers build tool-result entries and short alternating chats. One test writes from several
 * threads and counts what was stored.
 */
#include "session/history.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrino::session {
namespace history_test {

TEST(ConversationHistory, AssistantOutputSharesOneEntryAndTextMerges) {
  ConversationHistory h;
  h.AddAssistantText("");
  EXPECT_EQ(h.Len(), 0u);
  h.AddAssistantText("A");
  h.AddAssistantText("B");
  h.AddToolUse("Read", "t1", R"({"file_path":"a.lua"})");
  // The tool call lies between this text and "AB", so "C" becomes a third block instead of joining
  // the first.
  h.AddAssistantText("C");
  auto e = h.Entries();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_EQ(e[0].Blocks.size(), 3u);
  EXPECT_EQ(e[0].Blocks[0].Text, "AB");
  EXPECT_EQ(e[0].Blocks[1].ToolInput, "file_path=\"a.lua\"");
  EXPECT_EQ(e[0].Blocks[2].Text, "C");

  // A tool call with no assistant entry before it has to open one itself.
  ConversationHistory fresh;
  fresh.AddToolUse("Bash", "t2", "");
  ASSERT_EQ(fresh.Len(), 1u);
  EXPECT_EQ(fresh.Entries()[0].Role, "assistant");
}

TEST(ConversationHistory, SummarizeToolInput) {
  // Ten bytes over the limit for a single value, so the last case expects 50 characters and the
  // dots.
  std::string sixty(60, 'x');
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"Read", "{}", ""},
      {"Read", "", ""},
      {"Read", "[1, 2]", "[1, 2]"},
      {"Read", "not json", "not json"},
      {"Read", R"({"file_path":"src/a \"b\".lua"})", R"(file_path="src/a \"b\".lua")"},
      {"Edit", R"({"path":7})", "path=\"7\""},
      {"Grep", R"({"query":"x","pattern":"p"})", "pattern=\"p\""},
      {"mcp__kavrino__Bash", R"({"command":"ls\n"})", R"(command="ls\n")"},
      {"sourcecontrol_commitscript", R"({"path":"Workspace.S"})", "path=\"Workspace.S\""},
      {"Other", R"({"n":1234567,"s":0.00001,"f":1.5,"b":true,"z":null,"l":[1,"a"],"m":{"b":2,"a":1}})",
       R"(n="1.234567e+06", s="1e-05", f="1.5", b="true", z="<nil>", l="[1 a]", m="map[a:1 b:2]")"},
      {"Other", R"({"big":123456,"v":")" + sixty + "\"}", "big=\"123456\", v=\"" + std::string(50, 'x') + "...\""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeToolInput(c.name, c.input), c.want) << c.name << " " << c.input;

  ConversationHistory h;
  // Each value is 45 bytes and escapes the per-value cut. Five members of 49 bytes plus four
  // separators make 253, so the overall limit cuts the summary to 200 bytes plus three dots.
  h.AddToolUse("Other", "t", R"({"a":")" + std::string(45, 'a') + R"(","b":")" + std::string(45, 'b') +
                                 R"(","c":")" + std::string(45, 'c') + R"(","d":")" + std::string(45, 'd') +
                                 R"(","e":")" + std::string(45, 'e') + "\"}");
  std::string stored = h.Entries()[0].Blocks[0].ToolInput;
  EXPECT_EQ(stored.size(), 203u);
  EXPECT_TRUE(stored.ends_with("..."));
}

// Builds an entry with role "user" that is not a user turn, since its first block is a tool
// result. Each pair holds the result text and its error flag.
HistoryEntry toolResults(std::vector<std::pair<std::string, bool>> results) {
  HistoryEntry e{.Role = "user"};
  for (auto& [r, err] : results) e.Blocks.push_back(HistoryBlock{.Type = "tool_result", .Result = r, .IsError = err});
  return e;
}

TEST(ConversationHistory, TrimToRecentUserTurns) {
  // Produces six entries, with each user turn followed by its reply.
  auto build = [](ConversationHistory& h) {
    for (std::string t : {"one", "two", "three"}) {
      h.Append(userTextEntry(t));
      h.AddAssistantText("re " + t);
    }
  };
  ConversationHistory two, five, zero;
  build(two);
  build(five);
  build(zero);
  two.TrimToRecentUserTurns(2);
  // Dropping the oldest turn also drops its reply, which leaves four of the six entries.
  ASSERT_EQ(two.Len(), 4u);
  EXPECT_EQ(two.Entries()[0].Blocks[0].Text, "two");
  // Asking for more turns than exist must leave the record whole.
  five.TrimToRecentUserTurns(5);
  EXPECT_EQ(five.Len(), 6u);
  zero.TrimToRecentUserTurns(0);
  EXPECT_EQ(zero.Len(), 0u);
}

TEST(ConversationHistory, BuildReconstructionPrompt) {
  // The header is spelled out again because the constant is local to history.cpp. A change of
  // wording has to be made in both places.
  const std::string header =
      "[Previous conversation context - reconstructed session. Tool activity and results are shown below. Prior "
      "assistant claims about Studio or tool availability are not evidence for the current turn. Retry failed, "
      "empty, or unusable tool results. Avoid repeating only successful reads whose usable results are already "
      "present.]\n\n";
  {
    ConversationHistory h;
    EXPECT_EQ(h.BuildReconstructionPrompt("P"), "P");
    h.Append(userTextEntry("P"));
    // The recorded prompt is the last entry and equals the argument, so nothing earlier is left to
    // show.
    EXPECT_EQ(h.BuildReconstructionPrompt("P"), "P");  // only the current request
  }
  {
    ConversationHistory h;
    h.Append(toolResults({{"  ", false}}));
    EXPECT_EQ(h.BuildReconstructionPrompt("P"), "P");  // blank results alone give no header
  }
  {
    ConversationHistory h;
    // This blank turn takes no number, which is why "make a part" is expected as Turn 1.
    h.Append(userTextEntry("  "));
    h.AddAssistantText("hello");
    h.Append(userTextEntry("make a part"));
    h.AddToolUse("Write", "t1", R"({"file_path":"a.lua"})");
    // An input of "{}" has an empty summary, so the expected line ends right after the tool name.
    h.AddToolUse("Noop", "t2", "{}");
    // The empty result disappears, and the error flag selects the "[Error]" label for the third.
    h.Append(toolResults({{"ok", false}, {"", false}, {"boom", true}}));
    h.AddAssistantText("done");
    // Matches the prompt passed below, so "P" must appear once, under "[Current request]".
    h.Append(userTextEntry("P"));
    std::string want = header +
                       "Assistant: hello\n\n"
                       "--- Turn 1 ---\nUser: make a part\n\n"
                       "[Tool: Write] file_path=\"a.lua\"\n"
                       "[Tool: Noop]\n"
                       "[Result] ok\n[Error] boom\n\n"
                       "Assistant: done\n\n"
                       "[Current request]\nP";
    EXPECT_EQ(h.BuildReconstructionPrompt("P"), want);
  }
}

TEST(ConversationHistory, ConcurrentWritersLoseNothing) {
  ConversationHistory h;
  std::vector<std::thread> writers;
  // Writer 0 adds 200 user turns and the other three add 200 tool calls each, 600 in all.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&h, w] {
      for (int i = 0; i < 200; ++i) {
        if (w == 0) {
          h.Append(userTextEntry("steer"));
        } else {
          h.AddToolUse("Bash", "t", R"({"command":"ls"})");
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  size_t toolUses = 0, users = 0;
  for (const auto& e : h.Entries()) {
    if (e.Role == "user") ++users;
    // Blocks are counted, not entries: neighbouring tool calls share an entry, so the number of
    // assistant entries depends on how the threads interleave.
    for (const auto& b : e.Blocks) toolUses += b.Type == "tool_use";
  }
  EXPECT_EQ(users, 200u);
  EXPECT_EQ(toolUses, 600u);
}

TEST(ConversationHistory, RemoveLastIfUserTurnOnlyRemovesThatTurn) {
  ConversationHistory h;
  h.Append(userTextEntry("hi"));
  EXPECT_FALSE(h.RemoveLastIfUserTurn("other"));
  h.AddAssistantText("x");
  // The turn "hi" is still stored, but the reply after it is now last, so it must stay.
  EXPECT_FALSE(h.RemoveLastIfUserTurn("hi"));
  h.Append(userTextEntry("again"));
  EXPECT_TRUE(h.RemoveLastIfUserTurn("again"));
  // Only "again" was removed; "hi" and its reply remain.
  EXPECT_EQ(h.Len(), 2u);
}

}  // namespace
}  // namespace kavrino::session
