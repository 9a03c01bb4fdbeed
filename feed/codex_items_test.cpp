/*
 * Pins down the item readers with small JSON literals and the exact results expected from them.
 * Tables cover the canonical types, the success test and the working hints, and print the failing
 * input; single assertions cover text merging, tool names and argument decoding. The hint cases
 * also run through the command analysis and tool categorisation, so a change of wording there can
 * fail tests here.
 */
#include "feed/codex_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavrino::feed {
namespace codex_items_test {

using base::Json;

// Json::parse throws on malformed text, so a typo in a literal stops the test instead of being
// compared as null.
Json J(const char* text) { return Json::parse(text); }

// The rows mix exact names with substring matches: "mcpServerStatus" qualifies through "mcp" alone
// and "ShellCOMMAND" through "command". The two file change rows expect different results, because
// unrecognised kinds keep their separators.
TEST(CodexItems, CanonicalTypeTable) {
  struct Case {
    const char* kind;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"commandExecution", "command_execution"}, {"command_execution", "command_execution"},
           {"ShellCOMMAND", "command_execution"},     {"userMessage", "message"},
           {"agentMessage", "agent_message"},         {"AssistantReply", "agent_message"},
           {"mcpToolCall", "mcp_tool_call"},          {"mcpServerStatus", "mcp_tool_call"},
           {"collabAgentToolCall", "collab_tool_call"}, {"UNKNOWN", ""},
           {"fileChange", "filechange"},              {"file_change", "file_change"},
           {"imageView", "imageview"},                {" web.search ", "web_search"},
           {"reasoning", "reasoning"},                {"function_call_output", "function_call_output"},
       }) {
    EXPECT_EQ(codexCanonicalItemType(c.kind), c.want) << c.kind;
  }
  // `type` present but not text: `kind` is not consulted.
  EXPECT_EQ(codexItemKind(J(R"({"type":7,"kind":"commandExecution"})")), "");
  // Null counts as absent, so here the lookup does move on to `kind`.
  EXPECT_EQ(codexItemKind(J(R"({"type":null,"kind":"commandExecution"})")), "commandExecution");
}

// Several rows guard the tolerant side. The exit code "x" is not a number, so "done" decides;
// status 7 reads as empty; a blank or empty error is no error. The 1.9 row shows that a fraction
// is cut to 1 and still fails.
TEST(CodexItems, SuccessTestTable) {
  struct Case {
    const char* item;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"exit_code":0,"status":"completed"})", true},
           {R"({"exitCode":2})", false},
           {R"({"exit_code":1.9})", false},
           {R"({"exit_code":"x","status":"done"})", true},
           {R"({"status":"failed"})", false},
           {R"({"status":7})", true},
           {R"({})", true},
           {R"({"error":"  "})", true},
           {R"({"error":{}})", true},
           {R"({"error":{"message":"boom"}})", false},
           {R"({"result":{"isError":true}})", false},
           {R"({"isError":true})", false},
           {R"({"canceled":true})", false},
           {R"({"outcome":"Succeeded"})", true},
       }) {
    EXPECT_EQ(codexItemCompletedSuccessfully(J(c.item)), c.ok) << c.item;
  }
}

TEST(CodexItems, AgentTextExtractionAndMerge) {
  // The " a " is trimmed before joining. "output_text" appears here as the value of "type", which
  // is not a key the extraction reads, so it does not leak into the result.
  EXPECT_EQ(codexExtractAgentMessageText(J(R"({"content":[{"type":"output_text","text":" a "},{"text":"b"}]})")),
            "a\nb");
  EXPECT_EQ(codexExtractAgentMessageText(J(R"({"message":{"content":"inner"}})")), "inner");
  EXPECT_EQ(codexExtractAgentMessageText(J(R"({"turn":{"items":[{"text":"t"}]}})")), "t");
  EXPECT_EQ(codexExtractAgentMessageText(J("3")), "");

  // Three merge outcomes: the completed text extends the stream and wins, it diverges and loses,
  // or the stream is blank and the completed text is used trimmed.
  EXPECT_EQ(codexCompletedAgentMessageText("Hel", "Hello"), "Hello");
  EXPECT_EQ(codexCompletedAgentMessageText("Hello there", "Bye"), "Hello there");
  EXPECT_EQ(codexCompletedAgentMessageText("  ", " Done "), "Done");

  EXPECT_TRUE(codexItemIsUserMessage(J(R"({"type":"user_message"})")));
  EXPECT_TRUE(codexItemIsUserMessage(J(R"({"type":"message","role":" USER "})")));
  EXPECT_FALSE(codexItemIsUserMessage(J(R"({"type":"message","role":"assistant"})")));

  EXPECT_EQ(codexProviderConversationID(J(R"({"thread":{"id":" t1 "}})")), "t1");
  // An empty threadId must not hide the conversationId behind it.
  EXPECT_EQ(codexProviderConversationID(J(R"({"threadId":"","conversationId":"c"})")), "c");
}

// Runs item and event pairs through codexWorkingHint. The same item often appears with two events,
// since several types show a hint only at the start, while a bare web search shows one only after
// it.
TEST(CodexItems, WorkingHintTable) {
  struct Case {
    const char* item;
    const char* event;
    const char* label;  // "" means no hint
    std::string detail;
  };
  // Longer than the 140-character cap, so the check after the table exercises truncation.
  const std::string longPath(200, 'p');
  for (const Case& c : std::vector<Case>{
           {R"({"type":"webSearch"})", "item.started", "", ""},
           {R"({"type":"webSearch"})", "item.completed", "Searching the web", "web"},
           {R"({"type":"webSearch","action":{"type":"search","query":"luau"}})", "item.started", "Searching the web",
            "luau"},
           {R"({"type":"webSearch","action":{"type":"open_page"}})", "item.started", "Fetching", "web page"},
           {R"({"type":"webSearch","action":{"type":"find_in_page","url":"u"}})", "item.started", "Searching page",
            "u"},
           {R"({"type":"fileChange"})", "item.started", "Editing", "script"},
           {R"({"type":"reasoning"})", "item.started", "", ""},
           {R"({"type":"imageView"})", "item.started", "Working", "imageview"},
           {R"({"type":"imageView"})", "item.completed", "", ""},
           {R"({"type":"commandExecution","command":"Write-Output hi"})", "item.started", "", ""},
           {R"({"type":"commandExecution","command":"make"})", "item.started", "Running command", "make"},
           {R"({"type":"commandExecution","command":"make","exitCode":2})", "item.completed", "Command failed",
            "make"},
           {R"({"type":"collabAgentToolCall","tool":"wait"})", "item.started", "Spawning subagent", ""},
           {R"({"type":"collabAgentToolCall","tool":"spawn_agent","prompt":"Please START A PLAYTEST"})",
            "item.completed", "Spawning Playtest Subagent", ""},
           {R"({"type":"subAgentActivity","agentRole":"roblox_tester"})", "item.started", "Playtest subagent working",
            ""},
           {R"({"type":"subAgentActivity","nickname":"Ada"})", "item.started", "Subagent working", "Ada"},
           {R"({"type":"subAgentActivity","nickname":"Ada"})", "item.updated", "", ""},
           {R"({"type":"mcpToolCall","server":"my_srv"})", "item.started", "Using tool", "my srv"},
           {R"({"type":"mcpToolCall","server":"codex","tool":"read_mcp_resource"})", "item.started", "Reading",
            "MCP resource"},
       }) {
    StatusHint h = codexWorkingHint(J(c.item), c.event);
    // Checks `present` separately from the label, so a hint that has a label but was not marked
    // present fails.
    EXPECT_EQ(h.present, std::string(c.label) != "") << c.item << " " << c.event;
    EXPECT_EQ(h.label, c.label) << c.item;
    EXPECT_EQ(h.detail, c.detail) << c.item;
  }
  // The library reads a braced list of pairs that start with strings as an object, so this builds
  // an item with `type` and `path` and not a nested array.
  Json edit = {{"type", "fileChange"}, {"path", longPath}};
  // 137 characters plus three dots make exactly 140: the ellipsis counts toward the cap.
  EXPECT_EQ(codexWorkingHint(edit, "item.started").detail, std::string(137, 'p') + "...");
}

TEST(CodexItems, MCPToolHintQualifiesPlainNames) {
  // A product tool known to the categorisation gets its own hint whether it arrives bare
  // (qualified with the server first) or already qualified.
  StatusHint bare = codexMCPToolHint("kavrino", "kavrino_listchildren", Json::object());
  // The server "other" must have no effect, because the "__" in the name marks it as already
  // qualified.
  StatusHint qualified = codexMCPToolHint("other", "mcp__kavrino__kavrino_listchildren", Json::object());
  EXPECT_TRUE(bare.present);
  // Compares the two hints with each other instead of with fixed wording, so the categorisation
  // can be reworded without touching this test.
  EXPECT_EQ(bare.label, qualified.label);
  EXPECT_EQ(bare.detail, qualified.detail);
  // nullptr becomes a JSON null here; with both names empty there is nothing to show, whatever the
  // arguments are.
  EXPECT_FALSE(codexMCPToolHint("", "", nullptr).present);
}

// The first two checks differ only in the child flag, and the third changes only the exit code, so
// each condition is shown to reject the item by itself.
TEST(CodexItems, ToolWorkAndSilenceWidening) {
  EXPECT_TRUE(codexCompletedParentToolWork(J(R"({"type":"commandExecution","exitCode":0})"), false));
  EXPECT_FALSE(codexCompletedParentToolWork(J(R"({"type":"commandExecution","exitCode":0})"), true));
  EXPECT_FALSE(codexCompletedParentToolWork(J(R"({"type":"commandExecution","exitCode":1})"), false));
  EXPECT_FALSE(codexCompletedParentToolWork(J(R"({"type":"agentMessage"})"), false));
  EXPECT_TRUE(codexItemWidensSilenceBudget(J(R"({"type":"dynamic_tool_call"})")));
  EXPECT_FALSE(codexItemWidensSilenceBudget(J(R"({"type":"reasoning"})")));
  // The number and the empty string disappear, and " a " is trimmed.
  EXPECT_EQ(codexStringSlice(J(R"([" a ", 3, "", "b"])")), (std::vector<std::string>{"a", "b"}));
  // The leading space shows that the text is trimmed before parsing. If decoding gave null,
  // operator[] on the temporary would add a null member, so the comparison with 1 would simply
  // fail.
  EXPECT_EQ(codexJSONMap(Json(" {\"a\":1} "))["a"], 1);
  EXPECT_TRUE(codexJSONMap(Json("nope")).is_null());
}

}  // namespace codex_items_test
}  // namespace kavrino::feed
