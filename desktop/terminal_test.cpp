/*
 * Checks the wording of failed Claude turns and the choice of terminal message. The message test
 * runs one session through success, interruption, failure and a Codex stop in turn, so its steps
 * depend on the marks that earlier steps set and spent.
 */
#include "desktop/terminal.h"

#include <gtest/gtest.h>

namespace kavrino::desktop {
namespace terminal_test {

const std::string kG =
    "Claude process died unexpectedly. Please try again. Please try relaunching Roblox Studio, or contact support.";

TEST(ClaudeUserError, Table) {
  // The third row shows the trimming of details: of the lines a, b, blank, c, d, the last three
  // that are not blank remain, so "a" is dropped. In the second row only colour codes and blanks
  // follow the prefix, so no details are added. The fourth row holds both a crash status and an
  // API key failure, and the crash wins.
  const std::pair<std::string, std::string> cases[] = {
      {"persistent claude process died unexpectedly (code 1)", kG},
      {"persistent claude process died: \x1b[31m\x1b[0m\n  \n", kG},
      {"persistent claude process died: a\nb\n\nc\nd", kG + "\n\nDetails: b\nc\nd"},
      {"persistent claude process died: boom EXIT STATUS 0xC0000005 here and invalid api key",
       "The Claude CLI is crashing on launch (EXIT STATUS 0xC0000005). Its installation is likely corrupted \xE2\x80\x94 "
       "often by a failed auto-update. Reinstall the Claude CLI (or run `claude doctor` in a terminal), then try again."},
      {"persistent claude process died: Error: Invalid API Key",
       "Claude is signed out or its login has expired. Open Settings \xE2\x86\x92 AI Providers and reconnect Claude, then try again."},
      {"  some other failure  ", "  some other failure  "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatClaudeUserError(in), want) << in;
  std::string longLine(400, 'x');
  // 400 characters are cut to 360, and the ellipsis is added on top of that limit as one
  // three-byte UTF-8 character.
  EXPECT_EQ(sanitizeClaudeProcessDeathDetail(longLine), std::string(360, 'x') + "\xE2\x80\xA6");
}

TEST(TerminalMessage, Rules) {
  auto s = session::NewClaudeSession("chat", "/tmp");
  {
    // The scope gives the lock back before the builder takes s->mu itself in
    // attachProviderSessionState.
    std::lock_guard lock(s->mu);
    s->claudeSession = "11111111-2222-3333-4444-555555555555";
    s->hasHistory = true;
    // The integer key 3 comes out as the string "3" in the encoded JSON below.
    s->turnCheckpoints = {{3, "cp"}};
  }
  // Success: the engine sent "done" itself.
  EXPECT_FALSE(buildTerminalStreamMessage(s, "claude", "chat", std::nullopt));

  auto stopped = buildTerminalStreamMessage(s, "claude", "chat", base::wrap(errClaudePromptInterrupted(), "run"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(desktopwire::encode(*stopped),
            R"({"type":"stopped","session_id":"chat","claude_session_id":"11111111-2222-3333-4444-555555555555",)"
            R"("has_history":true,"turn_checkpoints":{"3":"cp"}})");

  // An interrupted mark turns even a clean return into "stopped", once.
  s->signalInterrupted();
  auto marked = buildTerminalStreamMessage(s, "claude", "chat", std::nullopt);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->Type, "stopped");
  EXPECT_FALSE(buildTerminalStreamMessage(s, "claude", "chat", std::nullopt));

  {
    std::lock_guard lock(s->mu);
    s->resumeFailedWithoutWork = true;
  }
  // The wording stays the generic one; the resume failure shows only in ErrorCode.
  auto failed = buildTerminalStreamMessage(s, "claude", "chat", base::Error("persistent claude process died unexpectedly"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Type, "error");
  EXPECT_EQ(failed->Error, kG);
  EXPECT_EQ(failed->ErrorCode, "claude_session_not_found");

  // The first call spends this mark and returns nothing, so the same call repeated reports the
  // error.
  s->SetCodexImmediateStopSent(true);
  EXPECT_FALSE(buildTerminalStreamMessage(s, "codex", "chat", base::Error("x")));
  auto next = buildTerminalStreamMessage(s, "codex", "chat", base::Error("x"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Error, "x");
}

}  // namespace
}  // namespace kavrino::desktop
