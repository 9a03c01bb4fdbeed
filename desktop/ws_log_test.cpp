#include "desktop/ws_log.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(wsMessageForLog(in), want) << in;
}

}  // namespace
}  // namespace kavrino::desktop
