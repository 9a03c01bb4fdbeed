/*
 * Feeds start-up failures into both recording paths and reads back what arrives at a callback,
 * besides checking the wording of a single notice. Sent is the receiving end: its callback parses
 * each message into a list that the tests compare by server name. Both path tests emit more than
 * once on the same Sent, which shows that sending empties the queue and that repeats are held
 * back; its list grows across those calls.
 */
#include "extensions/mcp_startup_notices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "extensions/user_mcp_secrets.h"
#include "session/session.h"

namespace kavrino::extensions {
namespace mcp_startup_notices_test {

struct Sent {
  std::vector<base::Json> notices;
  // The callback holds a pointer to this object, so Sent must stay in place for as long as the
  // callback may run.
  session::StreamCallback callback() {
    return [this](desktopwire::StreamMessage m) {
      EXPECT_EQ(m.Type, "mcp_notice");
      notices.push_back(*base::parseJson(m.Content));
    };
  }
  std::vector<std::string> servers() const {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n["server"].get<std::string>());
    return out;
  }
};

TEST(MCPStartupNotice, Texts) {
  // Redaction knows the secrets that were registered, so the table is cleared first and the secret
  // is then entered through userMCPSecretRef before the cases use it.
  resetUserMCPSecretsForTesting();
  std::string secret = "sk-live-123456";
  (void)userMCPSecretRef("s", "env", "K", secret);
  struct Case {
    std::string reason, text;
  };
  const Case cases[] = {
      {"connection refused.", "MCP server 'github' failed to start in this chat: connection refused."},
      {"", "MCP server 'github' failed to start in this chat."},
      {"timed out after 10s. Add or adjust `startup_timeout_sec` in config.toml",
       "MCP server 'github' failed to start in this chat: timed out after 10s."},
      {"  bad\n\tkey " + secret + " ", "MCP server 'github' failed to start in this chat: bad key <redacted>."},
      {std::string(1000, 'x'), "MCP server 'github' failed to start in this chat: " + std::string(300, 'x') + "..."},
  };
  for (const auto& c : cases) {
    base::Json n = buildUserMCPStartupNotice("github", c.reason);
    EXPECT_EQ(n["text"], c.text) << c.reason;
    EXPECT_EQ(n["state"], "failed");
    // Every non-empty reason in the table still has text after cleaning, so the member is absent
    // for the empty case alone.
    EXPECT_EQ(n.contains("reason"), !c.reason.empty());
  }
  // Comparing the dumped text also fixes the order of the members, which is the order of
  // insertion.
  EXPECT_EQ(base::dumpJson(buildUserMCPStartupNotice("a", "")),
            R"({"state":"failed","server":"a","text":"MCP server 'a' failed to start in this chat."})");
}

TEST(MCPStartupNotice, CodexRecorderOncePerServerAndLaunch) {
  codexMCPStartupRecorder rec;
  rec.setStartupServers(std::set<std::string>{"x", "y"});
  // "kavrino" is approved but not a start-up server, so its failure is neither reported nor
  // counted as unapproved; "stranger" is in neither set.
  rec.setApprovedServers(std::set<std::string>{"kavrino", "x", "y"});
  auto status = [&](const char* name, const char* st, const char* error = "") {
    rec.record("mcpServer/startupStatus/updated", base::Json{{"name", name}, {"status", st}, {"error", error}});
  };
  // Status is trimmed and compared without regard to case. The second failure of x is dropped, so
  // "boom" stays the reason.
  status("x", " FAILED ", "boom");
  status("x", "failed", "again");
  status("y", "ready");
  status("kavrino", "failed");
  status("stranger", "failed");
  status("stranger", "failed");
  // y has not failed so far, so the method name alone keeps this one out.
  rec.record("other/method", base::Json{{"name", "y"}, {"status", "failed"}});
  Sent sent;
  rec.emitPending(sent.callback());
  ASSERT_EQ(sent.servers(), std::vector<std::string>{"x"});
  EXPECT_EQ(sent.notices[0]["reason"], "boom");
  // Two notifications from "stranger" count as one name.
  EXPECT_EQ(rec.unapprovedCount(), 1);
  rec.emitPending(sent.callback());
  EXPECT_EQ(sent.notices.size(), 1u);
}

TEST(MCPStartupNotice, ClaudeInitOncePerLaunchKey) {
  session::ClaudeSession s;
  claude::ClaudeStreamEvent ev;
  ev.Type = "system";
  ev.Subtype = "init";
  // Holds a duplicate, a reserved name and a connected server, so one entry for x is all that may
  // be queued.
  ev.MCPServers = {{"x", "failed"}, {"x", "failed"}, {"kavrino", "failed"}, {"y", "connected"}};
  recordClaudeMCPStartupStatus(s, "persistent-1", ev);
  emitPendingClaudeMCPStartupFailures(s, nullptr);  // no callback: the queue stays
  Sent sent;
  emitPendingClaudeMCPStartupFailures(s, sent.callback());
  EXPECT_EQ(sent.servers(), std::vector<std::string>{"x"});
  // The first launch key already has x and adds nothing; the second is new and queues x again.
  // With z queued directly, the list goes from x to x, x, z.
  recordClaudeMCPStartupStatus(s, "persistent-1", ev);
  recordClaudeMCPStartupStatus(s, "persistent-2", ev);
  queueMCPStartupFailures(s, {{"z", "no key"}});
  emitPendingClaudeMCPStartupFailures(s, sent.callback());
  EXPECT_EQ(sent.servers(), (std::vector<std::string>{"x", "x", "z"}));
}

}  // namespace mcp_startup_notices_test
}  // namespace kavrino::extensions
