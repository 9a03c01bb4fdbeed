/*
 * Pins the exact text that log redaction gives for sample inputs. The first test passes a key
 * alone to redactKavrinoAPIKeyForLog; the second passes whole log lines to
 * scrubKavrinoAPIKeysForLog, where the text around a key must survive unchanged.
 */
#include "internal/mcpwire/log_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kavrino::mcpwire {
namespace log_redaction_test {

TEST(KeyRedaction, Table) {
  // Outer spaces are dropped, and the prefix is not counted: twelve characters after it leave the
  // first and last four, while the five of "short" are hidden whole. A value without the prefix is
  // shortened too.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  kavrino_abcdefghijkl  ", "kavrino_abcd...ijkl"},
      {"kavrino_test_abcdefghijkl", "kavrino_test_abcd...ijkl"},
      {"kavrino_short", "kavrino_<redacted>"},
      {"other-secret-value-123", "othe...-123"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactKavrinoAPIKeyForLog(in), want) << in;
}

TEST(LogScrub, KeysAfterPathsAndBillingValues) {
  EXPECT_EQ(scrubKavrinoAPIKeysForLog("dial wss://edge/ws/kavrino_abcdefghijkl?x=1 failed"),
            "dial wss://edge/ws/kavrino_abcd...ijkl?x=1 failed");
  EXPECT_EQ(scrubKavrinoAPIKeysForLog("POST /httpmcpserver/kavrino_test_0123456789ab and /ws/kavrino_zzzzzzzzzzzz"),
            "POST /httpmcpserver/kavrino_test_0123...89ab and /ws/kavrino_zzzz...zzzz");
  EXPECT_EQ(scrubKavrinoAPIKeysForLog("POST http://127.0.0.1:9/edge/mcp/kavrino_abcdefghijkl: refused"),
            "POST http://127.0.0.1:9/edge/mcp/kavrino_abcd...ijkl: refused");
  EXPECT_EQ(scrubKavrinoAPIKeysForLog("GET http://127.0.0.1:9/edge/studio-tree/kavrino_abcdefghijkl: refused"),
            "GET http://127.0.0.1:9/edge/studio-tree/kavrino_abcd...ijkl: refused");
  // The value ends at an ampersand, a quote or a space, while "%2F", "/", "~" and "+" belong to
  // it. Scrubbing a line already scrubbed changes nothing.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a=1&managed_billing_auth=AbC123&b=2", "a=1&managed_billing_auth=<redacted>&b=2"},
           {"url=\"https://h/p?managed_billing_auth=a-b.c%2Fd&x=1\"", "url=\"https://h/p?managed_billing_auth=<redacted>&x=1\""},
           {"err: managed_billing_auth=a-b.c/d~e+f failed", "err: managed_billing_auth=<redacted> failed"},
           {"managed_billing_auth=<redacted>", "managed_billing_auth=<redacted>"},
       }) {
    EXPECT_EQ(scrubKavrinoAPIKeysForLog(in), out) << in;
  }
  // A key elsewhere in a text is left to the caller.
  EXPECT_EQ(scrubKavrinoAPIKeysForLog("key kavrino_abcdefghijkl"), "key kavrino_abcdefghijkl");
}

}  // namespace
}  // namespace kavrino::mcpwire
