#include "desktop/ws_log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kavrino::desktop {
namespace ws_log_test {

TEST(WsMessageForLog, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "<unparsed message, 8 bytes, not logged>"},
      {"[1,2]", "<unparsed message, 5 bytes, not logged>"},
      {R"({"type":"set_skills","skills":[{"a":1},{"b":2}]})", R"({"type":"set_skills","skills":<2 redacted>})"},
      {R"({"type":"set_mcp_servers","mcp_servers":[{"env":{"T":"secret"}}]})",
       R"({"type":"set_mcp_servers","mcp_servers":<1 redacted>})"},
      {R"({"type":"stop",  "session_id":"c"})", R"({"type":"stop",  "session_id":"c"})"},
      {R"({"prompt":"use kavrino_abcdefghijkl now","api_key":"kavrino_abcdefghijkl","n":[{"k":"kavrino_abcdefghijkl"}]})",
       R"({"api_key":"kavrino_abcd...ijkl","n":[{"k":"kavrino_abcd...ijkl"}],"prompt":"use kavrino_abcd...ijkl now"})"},
      {R"({"api_key":5,"skills":[]})", R"({"api_key":"<redacted>","skills":"<0 redacted>"})"},
      {R"({"api_key":null,"prompt":"x"})", R"({"api_key":null,"prompt":"x"})"},
      // Server entries can hold secrets of their own, whatever the message type.
      {R"({"prompt":"x","mcp_servers":[{"headers":{"Authorization":"Bearer t"}}]})",
       R"({"mcp_servers":"<1 redacted>","prompt":"x"})"},
      // The decoder takes members whatever the case of their names: so does the redaction.
      {R"({"Api_Key":"kavrino_abcdefghijkl","prompt":"kavrino_abcdefghijkl"})",
       R"({"Api_Key":"kavrino_abcd...ijkl","prompt":"kavrino_abcd...ijkl"})"},
      {R"({"API_KEY":"kavrino_abcdefghijkl","api_key":"kavrino_zzzzyyyyxxxx","p":"kavrino_zzzzyyyyxxxx"})",
       R"({"API_KEY":"kavrino_abcd...ijkl","api_key":"kavrino_zzzz...xxxx","p":"kavrino_zzzz...xxxx"})"},
      {R"({"Type":"set_skills","Skills":[{"a":1}]})", R"({"type":"set_skills","skills":<1 redacted>})"},
      {R"({"TYPE":"set_mcp_servers","Mcp_Servers":[{},{}]})", R"({"type":"set_mcp_servers","mcp_servers":<2 redacted>})"},
      {R"({"prompt":"x","MCP_SERVERS":[{"env":{"T":"secret"}}],"SKILLS":[]})",
       R"({"MCP_SERVERS":"<1 redacted>","SKILLS":"<0 redacted>","prompt":"x"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(wsMessageForLog(in), want) << in;
}

TEST(WsMessageForLog, ImagesBySizeAndLongTextsCut) {
  const std::string data(30 << 20, 'A');
  const std::string image = R"({"media_type":"image/png","data":")" + data + R"("})";
  std::string logged = wsMessageForLog(R"({"type":"","prompt":"look","images":[)" + image + "," + image + "]}");
  EXPECT_EQ(logged, R"({"images":"<2 image(s), )" + std::to_string(2 * image.size()) +
                        R"( bytes>","prompt":"look","type":""})");

  // A long prompt keeps its start, cut on a character boundary ("é" is two bytes).
  std::string prompt = "x";
  while (prompt.size() < 3000) prompt += "\xC3\xA9";
  logged = wsMessageForLog(R"({"prompt":")" + prompt + R"("})");
  EXPECT_LT(logged.size(), kLoggedTextMax + 100);
  EXPECT_NE(logged.find("...[cut, " + std::to_string(prompt.size()) + " bytes]"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\xC3..."), std::string::npos) << "never half a character";

  // Many short values together are cut as a whole line.
  std::string many = R"({"messages":[)";
  for (int i = 0; i < 2000; ++i) many += std::string(i ? "," : "") + R"({"text":"hello there"})";
  many += "]}";
  logged = wsMessageForLog(many);
  EXPECT_LT(logged.size(), kLoggedFrameMax + 100);
  EXPECT_TRUE(logged.ends_with("bytes]")) << logged.substr(logged.size() - 40);
}

// A member's name is cut as a text is, at every level, and the line still redacts.
TEST(WsMessageForLog, LongNamesAreCutLikeTexts) {
  const std::string name(3000, 'n');
  const std::string message = R"({"type":"",")" + name + R"(":1,"x":{")" + name + R"(":2},"api_key":"kavrino_abcdefghijkl"})";
  const std::string logged = wsMessageForLog(message);
  const std::string cut = std::string(kLoggedTextMax, 'n') + "...[cut, 3000 bytes]";
  EXPECT_NE(logged.find("\"" + cut + "\":1"), std::string::npos) << logged;
  EXPECT_NE(logged.find("{\"" + cut + "\":2}"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(name), std::string::npos);
  EXPECT_EQ(logged.find("kavrino_abcdefghijkl"), std::string::npos);
  // Invalid bytes in a name become U+FFFD and are cut the same, never inside a character.
  const std::string invalid = wsMessageForLog(R"({")" + std::string(3000, '\xff') + R"(":1})");
  EXPECT_LT(invalid.size(), kLoggedTextMax + 100);
  EXPECT_NE(invalid.find("\xEF\xBF\xBD...[cut, 9000 bytes]"), std::string::npos) << invalid.substr(0, 80);
}

// The log form of a dense message holds little besides it: past its budget a list's
// further values are counted in a note, and a key that comes after them is still redacted
// wherever it appears.
TEST(WsMessageForLog, ADenseMessageIsLoggedInPartAndKeepsItsSecrets) {
  std::string dense = R"({"prompt":"use kavrino_abcdefghijkl now","x":[0)";
  for (int i = 0; i < 2000000; ++i) dense += ",0";
  dense += R"(],"api_key":"kavrino_abcdefghijkl"})";
  const std::string logged = wsMessageForLog(dense);
  EXPECT_LT(logged.size(), kLoggedFrameMax + 100);
  EXPECT_EQ(logged.find("kavrino_abcdefghijkl"), std::string::npos) << logged.substr(0, 200);
  EXPECT_NE(logged.find(R"("api_key":"kavrino_abcd...ijkl")"), std::string::npos) << logged.substr(0, 200);
  EXPECT_NE(logged.find(R"("prompt":"use kavrino_abcd...ijkl now")"), std::string::npos) << logged.substr(0, 300);

  // The line is cut from what the log form built: a part of each dense message.
  std::string members = R"({"type":"","x":{"k0":0)";
  for (int i = 1; i < 200000; ++i) members += fmt::format(",\"k{}\":0", i);
  members += "}}";
  for (const std::string* text : {&dense, &members}) {
    const std::string line = wsMessageForLog(*text);
    const size_t at = line.rfind("...[cut, ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    const size_t cutFrom = std::stoul(line.substr(at + 9));
    EXPECT_GT(cutFrom, kLoggedFrameMax);
    EXPECT_LT(cutFrom, text->size() / 8);
  }
}

}  // namespace
}  // namespace kavrino::desktop
