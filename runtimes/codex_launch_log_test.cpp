/*
 * Pins the exact wording of the redacted arguments, the launch summary and the health line, so a
 * change of format shows up here. Redaction is checked on literal input alone, while the summary,
 * health and served-tools tests write small files into a TempDir and read them back through the
 * functions under test.
 */
#include "runtimes/codex_launch_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

using ::testing::ElementsAre;

using testing::TempDir;

TEST(CodexLaunchLog, RedactsSecretsInArguments) {
  // The key stands at index 1 and keeps its first eight characters, "kavrino_"; "billing" is at
  // index 7 and is masked whole, while "t" after it stays.
  std::vector<std::string> mcpArgs = {"mcp", "kavrino_live_abcdefgh", "/w", "chat", "1", "", "x.log", "billing", "t"};
  EXPECT_THAT(redactMCPArgsForLog(mcpArgs), ElementsAre("mcp", "kavrino_...<redacted>", "/w", "chat", "1", "",
                                                        "x.log", "<redacted>", "t"));
  std::vector<std::string> seven(mcpArgs.begin(), mcpArgs.begin() + 7);
  EXPECT_EQ(redactMCPArgsForLog(seven).back(), "x.log") << "seven arguments keep the seventh";
  // Eight characters is the longest secret masked whole, because a prefix of eight would show all
  // of it.
  EXPECT_EQ(redactSecretForLog("12345678"), "<redacted>");
  EXPECT_EQ(redactSecretForLog("  "), "");

  struct Case {
    std::string in, out;
  };
  // The "docs" rows show that inline environment values are masked while env_http_headers and
  // env_vars are not. kavrino_harness is treated like any foreign server, so even its log path is
  // hidden; the product server hides only secret names. Text that fits no rule comes back
  // unchanged.
  const Case cases[] = {
      {"mcp_servers.docs.env.TOKEN=\"abc\"", "mcp_servers.docs.env.TOKEN=<redacted>"},
      {"mcp_servers.docs.env_http_headers.Authorization=\"R\"", "mcp_servers.docs.env_http_headers.Authorization=\"R\""},
      {"mcp_servers.docs.env_vars=[\"A\"]", "mcp_servers.docs.env_vars=[\"A\"]"},
      {"mcp_servers.kavrino_harness.env.KAVRINO_HARNESS_MCP_LOG=\"/x\"",
       "mcp_servers.kavrino_harness.env.KAVRINO_HARNESS_MCP_LOG=<redacted>"},
      {"mcp_servers.kavrino.env.KAVRINO_USERDATA=\"/u\"", "mcp_servers.kavrino.env.KAVRINO_USERDATA=\"/u\""},
      {"mcp_servers.kavrino.env.KAVRINO_MANAGED_BILLING_AUTH=\"s\"",
       "mcp_servers.kavrino.env.KAVRINO_MANAGED_BILLING_AUTH=<redacted>"},
      {"mcp_servers.kavrino.args=[\"mcp\",\"kavrino_live_abcdefgh\"]",
       "mcp_servers.kavrino.args=[\"mcp\",\"kavrino_...\\u003credacted\\u003e\"]"},
      {"mcp_servers.kavrino.args=not-json", "mcp_servers.kavrino.args=not-json"},
      {"features.apps=false", "features.apps=false"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactCodexOverrideForLog(c.in), c.out) << c.in;
  // The last "-c" has no value after it and must survive as it is.
  EXPECT_EQ(joinRedactedCodexArgs({"app-server", "-c", cases[0].in, "-c"}),
            "app-server -c mcp_servers.docs.env.TOKEN=<redacted> -c");
}

TEST(CodexLaunchLog, SummaryOfTheProductServer) {
  TempDir dir;
  EXPECT_EQ(codexMCPLaunchSummary(" ").summary, "");
  // A readable file without the server is told apart from one that does not parse, such as the
  // lone brace below.
  EXPECT_EQ(codexMCPLaunchSummary(dir.put("n.json", R"({"mcpServers":{}})")).summary, "server=missing");
  EXPECT_THAT(codexMCPLaunchSummary(dir.put("j.json", "{")).summary, ::testing::StartsWith("parse_error="));
  // This list carries no API key, so "/w" at index 1 stays and "tok" falls on index 7, where it is
  // masked. The log path is found despite its upper-case ending.
  auto s = codexMCPLaunchSummary(dir.put(
      "c.json", R"({"mcpServers":{"kavrino":{"command":"/k","args":["mcp","/w","c","1","","/t/a.LOG","b","tok"]}}})"));
  EXPECT_EQ(s.logPath, "/t/a.LOG");
  EXPECT_EQ(s.summary,
            "command=\"/k\" args=[\"mcp\", \"/w\", \"c\", \"1\", \"\", \"/t/a.LOG\", \"b\", \"<redacted>\"] "
            "log=\"/t/a.LOG\"");
}

TEST(CodexLaunchLog, HealthFromTheServerLog) {
  TempDir dir;
  struct Case {
    std::string content, status;
  };
  // The first row holds two markers and shows that the stronger one wins although it comes later
  // in the log. The following rows hold one marker each, and the last holds none.
  const Case cases[] = {
      {"x tools/list degraded\ny tools/list filtered_count=3\n", "tools_list_ok"},
      {"tools/list degraded", "tools_list_degraded"},
      {"initialize degraded", "initialize_degraded"},
      {"tools/list requested", "tools_list_requested"},
      {"initialize requested", "initialized"},
      {"startup pid=1", "started_only"},
      {"unrelated", "launched"},
  };
  for (const auto& c : cases) {
    std::string line = logCodexMCPHealth(dir.put("h.log", c.content));
    // Including " tail=" makes the status match to its end, not just as a prefix.
    EXPECT_THAT(line, ::testing::HasSubstr("status=" + c.status + " tail=")) << c.content;
  }
  // Five lines go in and the last four come out; the final newline does not count as a line.
  EXPECT_THAT(logCodexMCPHealth(dir.put("t.log", "a\nb\nc\nd\ne\n")), ::testing::EndsWith("tail=\"b | c | d | e\""));
  EXPECT_EQ(logCodexMCPHealth(""), "[CODEX][MCP] health status=no_log_path");
  EXPECT_THAT(logCodexMCPHealth(dir.put("e.log", " \n")), ::testing::EndsWith("status=empty"));
  EXPECT_THAT(logCodexMCPHealth("/nonexistent/x.log"), ::testing::HasSubstr("status=unreadable err="));
}

TEST(CodexLaunchLog, ServedTools) {
  TempDir dir;
  std::string log = dir.put("kavrino-mcp-log-c-1.log", "tools/list filtered_count=4\n");
  // The padded name is trimmed before it is compared. The same log proves nothing for "docs",
  // since that name has no log rule.
  EXPECT_TRUE(codexMCPServerSuccessfullyServedTools(" kavrino ", log));
  EXPECT_FALSE(codexMCPServerSuccessfullyServedTools("docs", log));
  EXPECT_FALSE(codexMCPServerSuccessfullyServedTools("kavrino", dir.put("o.log", "tools/list requested")));
  EXPECT_FALSE(codexMCPServerSuccessfullyServedTools("kavrino", ""));
}

}  // namespace
}  // namespace kavrino::runtimes
