/*
 * Feeds the decoder literal lines and checks the records that come out. One test covers
 * well-formed CLI events, one covers malformed or wrongly typed lines, and one covers raw members
 * whose shape varies. The tests share no state or fixture, so their order does not matter.
 */
#include "claude/stream_event.h"

#include <gtest/gtest.h>

#include "session/json_scan.h"

namespace kavrino::claude {
namespace stream_event_test {

// The lines also carry keys without a table row, such as "cwd" and "tools", to show that they are
// skipped.
TEST(StreamEvent, DecodesTheCLIRecords) {
  auto init = decodeClaudeStreamEvent(
      R"({"type":"system","subtype":"init","cwd":"/p","session_id":"s1","tools":["Task","Bash"],)"
      R"("mcp_servers":[{"name":"kavrino","status":"connected"},{"name":"x","status":"failed"}],)"
      R"("model":"claude-sonnet-4-5","permissionMode":"bypassPermissions","uuid":"u0"})");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->Subtype, "init");
  ASSERT_EQ(init->MCPServers.size(), 2u);
  EXPECT_EQ(init->MCPServers[1].Status, "failed");

  auto assistant = decodeClaudeStreamEvent(
      R"({"type":"assistant","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":"Hi \"there\"\n\u00e9\ud83d\ude00"}]},)"
      R"("parent_tool_use_id":null,"session_id":"s1","uuid":"u1"})");
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant->UUID, "u1");
  EXPECT_EQ(assistant->ParentToolUseID, "");
  // The message comes out as raw text and needs this second decode before its blocks can be read.
  auto blocks = decodeTextBlocksInObject(assistant->Message);
  ASSERT_TRUE(blocks);
  EXPECT_EQ(firstText(*blocks), "Hi \"there\"\n\xC3\xA9\xF0\x9F\x98\x80");

  auto result = decodeClaudeStreamEvent(
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,"result":"Done",)"
      R"("total_cost_usd":0.012,"usage":{"input_tokens":10},"content_block":null,"Stop_Reason":"end_turn"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->NumTurns, 3);
  EXPECT_EQ(result->IsError, false);
  EXPECT_EQ(result->Usage, R"({"input_tokens":10})");
  EXPECT_FALSE(result->ContentBlock);
  EXPECT_EQ(result->StopReason, "end_turn");  // keys match without regard to case

  auto start = decodeClaudeStreamEvent(
      R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"","tool_use_id":"t9","name":"Edit","input":{}}})");
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->ContentBlock);
  // The empty "id" stays empty. Falling back to "tool_use_id" is left to the reader of the block.
  EXPECT_EQ(start->ContentBlock->ToolUseID, "t9");
  // An empty object is two characters long, which is what the interpreter's size checks against 2
  // rely on.
  EXPECT_EQ(start->ContentBlock->Input, "{}");
}

TEST(StreamEvent, RejectsBadLines) {
  // Three groups: input that is not a single object, known members of the wrong type, and syntax
  // errors. The keys "n" and "a" have no table row, so their cases show that skipped values are
  // still checked for syntax.
  for (const char* line : {"", "not json", "{\"type\":\"x\"", "[1]", "\"str\"", "{\"type\":5}",
                           "{\"num_turns\":1.5}", "{\"is_error\":\"yes\"}", "{\"content_block\":[]}",
                           "{\"type\":\"a\"} trailing", "{\"type\":\"a\\x\"}", "{\"type\":\"a\tb\"}",
                           "{\"n\":01}", "{\"n\":1.}", "{\"n\":-}", "{\"a\":tru}", "{\"a\":[1,]}"}) {
    EXPECT_FALSE(decodeClaudeStreamEvent(line)) << line;
  }
  EXPECT_TRUE(decodeClaudeStreamEvent("null"));
  EXPECT_TRUE(decodeClaudeStreamEvent(R"( {"type":"x","extra":{"deep":[1,2,{"a":null}]},"n":-1.5e+3} )"));
  // Balanced brackets, yet refused: nesting 2000 deep exceeds what the scanner accepts, even under
  // an ignored key.
  std::string deep(2000, '[');
  EXPECT_FALSE(decodeClaudeStreamEvent("{\"x\":" + deep + std::string(2000, ']') + "}"));
}

TEST(StreamEvent, ShapesOfRawMembers) {
  EXPECT_FALSE(decodeTextBlocksInObject(R"({"content":"just text"})"));
  EXPECT_FALSE(decodeTextBlocksInObject(R"("just text")"));
  // A missing "content" gives an empty list, while the two wrong shapes above give nullopt.
  EXPECT_TRUE(decodeTextBlocksInObject(R"({"role":"user"})")->empty());
  EXPECT_FALSE(decodeTextBlockList(R"([{"type":"text","text":5}])"));
  // The null item counts as a second, empty record.
  auto tools = decodeToolBlockList(R"([{"type":"tool_use","tool_use_id":"t1","name":"Bash","input":{"command":"ls"}},null])");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].toolID(), "t1");
  EXPECT_EQ((*tools)[0].Input, R"({"command":"ls"})");
  auto results = decodeToolResultBlocksInObject(
      R"({"role":"user","content":[{"tool_use_id":"t1","type":"tool_result","content":[{"type":"text","text":"ok"}],"is_error":true}]})");
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].Content, R"([{"type":"text","text":"ok"}])");
  EXPECT_EQ((*results)[0].IsError, true);
  EXPECT_EQ(decodeJSONString(R"("a\u0041")"), "aA");
  EXPECT_FALSE(decodeJSONString("[]"));
  auto delta = decodeDeltaRecord(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"He"}})");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->Text, "He");
  // The unpaired half becomes U+FFFD, bytes EF BF BD, and the x after it survives.
  EXPECT_EQ(session::jsonscan::unescape(R"("\ud800x")"), "\xEF\xBF\xBDx");  // a lone surrogate
}

}  // namespace
}  // namespace kavrino::claude
