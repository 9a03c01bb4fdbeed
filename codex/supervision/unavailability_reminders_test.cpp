/*
 * Checks the claim detectors, the once-only reminder tables, the shell bypass reasons and the
 * steer that follows a bypass. The first three tests call the functions directly with fixed
 * inputs. The last replaces the edit-socket probe and the steer sender, then collects what the
 * sender receives through a channel. The tables outlive a single test, so the tests use their own
 * chat IDs and clear the entries they make before reusing or leaving them.
 */
#include "codex/supervision/unavailability_reminders.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sync.h"
#include "codex/supervision/post_turn_save.h"
#include "session/session.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::codex::supervision {
namespace unavailability_reminders_test {

// Each row feeds one text to both detectors, but the luna flag reaches only the source-control
// check. That is why the "couldn't save" sentence appears twice: with luna true both checks match,
// with false only the Studio one does.
TEST(UnavailabilityReminders, ClaimsTable) {
  struct Case {
    std::string text;
    bool luna;
    bool sourceControl;
    bool studioTools;
  } cases[] = {
      {"The source control tool is unavailable right now.", false, true, true},
      {"The source control tool is unavailable. Also studio is not connected.", false, false, false},
      {"The commit was rejected: source control unavailable.", false, false, false},
      {"I used source control. It is unavailable now.", false, false, false},
      {"I couldn't save the changes back to your game.", true, true, true},
      {"I couldn't save the changes back to your game.", false, false, true},
      {"I wasn't able to write them to Roblox Studio", true, true, true},
      {"The script tool and friends aren\u2019t available here.", false, false, true},
      {"The tools aren\u2019t available here.", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codexClaimsSourceControlUnavailable(c.text, c.luna), c.sourceControl) << c.text;
    // The Studio-tools check always reads the text as a Luna model's.
    EXPECT_EQ(codexClaimsStudioToolsUnavailable(c.text), c.studioTools) << c.text;
  }
  // Terminators and newlines are dropped, and so are the empty pieces between "!" and the two
  // newlines. The space before "b" stays, so callers get untrimmed sentences.
  EXPECT_EQ(codexSplitSentences("a. b!\n\nc?d"), (std::vector<std::string>{"a", " b", "c", "d"}));
}

TEST(UnavailabilityReminders, RemindersAndNudgesAreGivenOnce) {
  std::string prompt = buildCodexCommitToolReminderContinuationPrompt("game.Workspace.Door");
  EXPECT_TRUE(prompt.starts_with("CORRECTION: The Kavrino Studio source-control tools ARE available in this session. "
                                 "kavrino_sourcecontrol_commitscript is in your tool list right now. You edited the "
                                 "local mirror of game.Workspace.Door but ended"));
  EXPECT_NE(prompt.find("1. Call kavrino_sourcecontrol_commitscript with path=game.Workspace.Door (the edited"),
            std::string::npos);

  EXPECT_FALSE(codexCommitReminderAlreadyIssued("rem-chat", "game.Workspace.Door"));
  codexMarkCommitReminderIssued("rem-chat", "game.Workspace.Door");
  EXPECT_TRUE(codexCommitReminderAlreadyIssued("rem-chat", "game.Workspace.Door"));
  codexClearCommitRemindersForSession("rem-chat");
  EXPECT_FALSE(codexCommitReminderAlreadyIssued("rem-chat", "game.Workspace.Door"));

  // A user turn is known only by its start time, so two instants five seconds apart act as two
  // turns. The second take for turn1 fails, while turn2 succeeds without any clearing.
  auto turn1 = std::chrono::steady_clock::now();
  auto turn2 = turn1 + std::chrono::seconds(5);
  EXPECT_TRUE(codexLunaTakeNudge(codexLunaNudge::shell, "nudge-chat", turn1));
  EXPECT_FALSE(codexLunaTakeNudge(codexLunaNudge::shell, "nudge-chat", turn1));
  // The shell nudge already taken for turn1 does not use up this one, because each nudge kind has
  // its own table.
  EXPECT_TRUE(codexLunaTakeNudge(codexLunaNudge::unavailable, "nudge-chat", turn1));
  EXPECT_TRUE(codexLunaTakeNudge(codexLunaNudge::shell, "nudge-chat", turn2));
  // A blank chat ID is refused outright.
  EXPECT_FALSE(codexLunaTakeNudge(codexLunaNudge::shell, " ", turn2));
  // Clearing forgets the turn2 entry, so the same turn can be nudged again. The second clear
  // removes the entry that this check itself creates.
  codexClearLunaShellNudgesForSession("nudge-chat");
  EXPECT_TRUE(codexLunaTakeNudge(codexLunaNudge::shell, "nudge-chat", turn2));
  codexClearLunaShellNudgesForSession("nudge-chat");
}

TEST(UnavailabilityReminders, ShellBypassReasons) {
  // The cwd field is added only when given, so the other rows depend on the command text alone.
  auto item = [](std::string command, std::string cwd = "") {
    base::Json j = {{"type", "commandExecution"}, {"id", "c1"}, {"command", command}};
    if (!cwd.empty()) j["cwd"] = cwd;
    return j;
  };
  // The rows cover a command wrapped in bash -lc, a mirror path found only in cwd, an upper-case
  // program name with .EXE, a direct file read, and a directory outside the mirror, which gives no
  // reason.
  struct Case {
    base::Json item;
    std::string reason;
  } cases[] = {
      {item("bash -lc \"rg Door /tmp/kavrino-src/123/src\""), "search"},
      {item("ls", "/tmp/kavrino-src/123/src"), "search"},
      {item("RG.EXE Door /tmp/kavrino-src/123/src"), "search"},
      {item("cat /tmp/kavrino-src/123/src/Workspace/Door.server.lua"), "unopened"},
      {item("ls /home/me/project"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(codexLunaShellBypassReason("bypass-chat", c.item), c.reason) << c.item.dump();
}

// Minimal engine that answers every call with success. The test observes steers through the
// replaced sender, not through this class.
class NoEngine : public codexSupervisedEngine {
 public:
  base::Result<base::Json> sendRequestWithTimeout(const std::string&, const base::Json&,
                                                  std::chrono::nanoseconds) override {
    return base::Json();
  }
  base::Status steerExpectedTurn(const std::string&, const std::string&, const std::string&,
                                 std::chrono::nanoseconds) override {
    return {};
  }
};

TEST(UnavailabilityReminders, ALunaShellBypassSteersOncePerUserTurn) {
  auto savedProbe = codexStudioEditSocketProbe;
  auto savedSender = codexLunaSteerSender;
  base::Channel<std::string> steers(8);
  codexStudioEditSocketProbe = [](const std::string&) { return true; };
  codexLunaSteerSender = [&](const codexSupervisedEnginePtr&, const std::string& thread, const std::string& turn,
                             const std::string& text) -> base::Status {
    // The first 32 characters are enough to recognise the note: they end at the "t" after "not
    // from", as the expectations below spell out.
    steers.trySend(thread + "/" + turn + ":" + text.substr(0, 32));
    return {};
  };
  auto s = session::NewClaudeSession("luna-chat", "/work/project");
  auto engine = std::make_shared<NoEngine>();
  base::Json rg = {{"type", "commandExecution"}, {"id", "c1"}, {"command", "rg Door /tmp/kavrino-src/1/src"}};
  s->SetCodexUserTurnStartedAt(std::chrono::steady_clock::now());
  maybeSteerLunaOffShell(*s, engine, "th", "tu", rg);
  maybeSteerLunaOffShell(*s, engine, "th", "tu", rg);
  // The steer is sent from another task, so the test waits up to ten seconds. A timeout becomes an
  // empty string and fails as an ordinary mismatch.
  EXPECT_EQ(steers.receiveFor(std::chrono::seconds(10)).value_or(""), "th/tu:[Kavrino system note, not from t");
  // Moving the start time one second ahead makes a new user turn, so the same command steers
  // again, now for tu2.
  s->SetCodexUserTurnStartedAt(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  maybeSteerLunaOffShell(*s, engine, "th", "tu2", rg);
  EXPECT_EQ(steers.receiveFor(std::chrono::seconds(10)).value_or(""), "th/tu2:[Kavrino system note, not from t");
  EXPECT_FALSE(steers.tryReceive().has_value());  // the second bypass of the first turn sent nothing
  // The sender captures the local channel by reference, so the hooks must be put back before this
  // function returns.
  codexStudioEditSocketProbe = savedProbe;
  codexLunaSteerSender = savedSender;
  codexClearLunaShellNudgesForSession("luna-chat");
}

}  // namespace unavailability_reminders_test
}  // namespace kavrino::codex::supervision
