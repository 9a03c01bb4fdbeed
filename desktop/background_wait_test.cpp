/*
 * Checks which chats reach the release step by comparing the exact reply for an unknown, a Codex
 * and a Claude chat.
 */
#include "desktop/background_wait.h"

#include <gtest/gtest.h>

#include "agentenv/session_manager.h"
#include "session/session.h"

namespace kavrino::desktop {
namespace background_wait_test {

TEST(ReleaseBackgroundWaitReply, OnlyARegisteredClaudeChatIsAsked) {
  auto claudeChat = session::NewClaudeSession("bgw-claude", "/tmp");
  auto codexChat = session::NewClaudeSession("bgw-codex", "/tmp");
  // Only the provider field sets this session apart, which is what the reply code tests.
  codexChat->provider = "codex";
  agentenv::sessionManager().Add("bgw-claude", claudeChat);
  agentenv::sessionManager().Add("bgw-codex", codexChat);
  struct Case {
    const char* chat;
    const char* content;
  };
  // "no prompt running" shows that the Claude chat got past the session check. Contents are
  // compared as text, so key order and spacing matter.
  const Case cases[] = {
      {"bgw-unknown", R"({"reason":"no Claude session","released":false})"},
      {"bgw-codex", R"({"reason":"no Claude session","released":false})"},
      {"bgw-claude", R"({"reason":"no prompt running","released":false})"},
  };
  for (const auto& c : cases) {
    auto m = releaseBackgroundWaitReply(c.chat);
    EXPECT_EQ(m.Type, "background_wait_release_result");
    EXPECT_EQ(m.SessionID, c.chat);
    EXPECT_EQ(m.Content, c.content) << c.chat;
  }
  // The manager outlives this test, so its entries are taken out again.
  agentenv::sessionManager().Remove("bgw-claude");
  agentenv::sessionManager().Remove("bgw-codex");
}

}  // namespace
}  // namespace kavrino::desktop
