/*
 * Runs the prompt classifier over a table of prompts and short conversations, then follows the
 * preference file through writing, marking and the check that blocks a playtest start. The second
 * test works on real files in a private TMPDIR folder, and its order matters: the file of "a/b c"
 * is written with both flags off before a steer marks it, and "no-file" must still have no file
 * when the environment cases run.
 */
#include "agentenv/playtest_pref.h"

#include <gtest/gtest.h>

#include "agentenv/mcp_config_file.h"
#include "agentenv/prompt_fakes_test.h"
#include "mcp/auto_playtest.h"

namespace kavrino::agentenv {
namespace playtest_pref_test {

using desktopwire::ChatMessage;

TEST(PromptRequestsPlaytestTest, IntentAndShortAffirmationsInEveryLanguage) {
  // The user message after the proposal shows that the search for the last assistant message skips
  // other roles.
  const std::vector<ChatMessage> proposed = {{"assistant", "Should I playtest it now?"}, {"user", "hmm"}};
  const std::vector<ChatMessage> notProposed = {{"assistant", "I added the door."}};
  const std::vector<ChatMessage> proposedEarlier = {{"assistant", "Want me to test it?"},
                                                   {"assistant", "Done with the door."}};
  struct Case {
    std::string prompt;
    const std::vector<ChatMessage>* messages;
    bool want;
  };
  std::vector<ChatMessage> none;
  // Four bytes of "yes " and 57 letters make one byte too many, so it fails despite its opening
  // and the proposal before it. The "okay" row has 4 + 1 + 55 = 60 bytes and still passes.
  std::string longYes = "yes " + std::string(57, 'a');  // 61 bytes
  // Rows with no messages exercise the intent expression alone, because an affirmation cannot
  // succeed without an assistant message to confirm.
  std::vector<Case> cases = {
      // English intent anywhere in the prompt.
      {"please playtest the lobby", &none, true},
      {"Play-Test it", &none, true},
      {"add a shop then TEST", &none, true},
      {"run the tests", &none, true},
      {"it was tested yesterday", &none, true},
      {"keep testing", &none, true},
      {"try it", &none, true},
      {"start the game", &none, true},
      {"launch a place", &none, true},
      {"press play", &none, true},
      {"verify the spawn", &none, true},
      {"check if it works", &none, true},
      {"see whether the door works", &none, true},
      // Whole words only for the English forms.
      {"the contest begins", &none, false},
      {"the latest build", &none, false},
      {"verifyable", &none, false},
      {"make a sword", &none, false},
      // Spanish, Portuguese, Russian: also inside longer words, any case.
      {"¿Puedes probarlo?", &none, true},
      {"haz una PRUEBA", &none, true},
      {"testando agora", &none, true},
      {"teste isso", &none, true},
      {"Протестируй игру", &none, true},
      {"ТЕСТ", &none, true},
      {"проверь, пожалуйста", &none, true},
      {"ПРОВЕРКА", &none, true},
      // Short affirmations follow the last assistant message.
      {"yes", &proposed, true},
      {"  Sure!", &proposed, true},
      {"ok, go", &proposed, true},
      {"go ahead", &proposed, true},
      {"sí", &proposed, true},
      {"Sim.", &proposed, true},
      {"Да", &proposed, true},
      {"y", &proposed, true},
      {"yes", &notProposed, false},
      {"yes", &proposedEarlier, false},
      {"yes", &none, false},
      {"yesterday", &proposed, false},
      {"okay" + std::string(" ") + std::string(55, 'b'), &proposed, true},  // 60 bytes
      {longYes, &proposed, false},
      {"nope", &proposed, false},
  };
  for (const auto& c : cases) EXPECT_EQ(promptRequestsPlaytest(c.prompt, *c.messages), c.want) << c.prompt;
}

TEST(PlaytestPreferenceTest, FileSourcesAndBlockingRules) {
  testing_support::ScopedTempDir tmp;
  // A value inherited from the shell would otherwise take part whenever a chat has no file.
  base::env::unset("KAVRINO_AUTO_PLAYTEST_FALLBACK");

  // Names: unsafe characters become one '_' each, a multi-byte character included.
  EXPECT_EQ(mcp::sessionAutoPlaytestPath("a/b c"), tmp / "kavrino-auto-playtest-a_b_c.json");
  // The three Cyrillic letters are six bytes but give three underscores, while "-1" is kept.
  EXPECT_EQ(mcp::sessionAutoPlaytestPath("чат-1"), tmp / "kavrino-auto-playtest-___-1.json");

  // A blank chat writes nothing and is never read.
  EXPECT_TRUE(writeSessionAutoPlaytestFile("  ", true, true));
  // The write above still reports success, so the status alone does not tell a caller that nothing
  // was stored.
  EXPECT_TRUE(tmp.names().empty());
  EXPECT_FALSE(mcp::readSessionAutoPlaytestFile(" ").read);

  // Switch off and no request: a start is blocked until a steer asks for a test.
  ASSERT_TRUE(writeSessionAutoPlaytestFile("a/b c", false, false));
  // A false request flag is left out of the JSON; it appears only once the steer has set it.
  EXPECT_EQ(testing_support::readWhole(tmp / "kavrino-auto-playtest-a_b_c.json"), R"({"auto_playtest":false})");
  // The second half of the pair names what decided: the file here, the environment variable or the
  // default further down.
  EXPECT_EQ(mcp::ResolveSessionAutoPlaytestPreference("a/b c"), std::make_pair(false, std::string("kavrino_desktop_session")));
  EXPECT_TRUE(mcp::sessionPlaytestStartBlocked("a/b c"));
  ASSERT_TRUE(MarkSessionPlaytestRequested("a/b c"));
  // The request lifts the block although the preference itself stays false, as the file's content
  // below shows.
  EXPECT_FALSE(mcp::sessionPlaytestStartBlocked("a/b c"));
  EXPECT_EQ(testing_support::readWhole(tmp / "kavrino-auto-playtest-a_b_c.json"),
            R"({"auto_playtest":false,"user_requested_playtest":true})");

  // A steer never creates a file.
  ASSERT_TRUE(MarkSessionPlaytestRequested("no-file"));
  EXPECT_FALSE(std::filesystem::exists(mcp::sessionAutoPlaytestPath("no-file")));

  // Without a file the launch fallback decides; without that, off but not blocked.
  struct Case {
    // Empty means the variable is unset, which is a different case from a value that is not
    // recognised.
    std::optional<std::string> env;
    bool pref;
    std::string source;
    bool blocked;
  };
  // Surrounding spaces are ignored and several spellings of a boolean count, but "yes" is not one
  // of them and ends at the default, like an unset variable. A recognised false blocks a start;
  // the default false does not.
  std::vector<Case> cases = {
      {" 0 ", false, "kavrino_mcp_launch_fallback", true},
      {"False", false, "kavrino_mcp_launch_fallback", true},
      {"T", true, "kavrino_mcp_launch_fallback", false},
      {"TRUE", true, "kavrino_mcp_launch_fallback", false},
      {"yes", false, "kavrino_safe_default", false},
      {std::nullopt, false, "kavrino_safe_default", false},
  };
  for (const auto& c : cases) {
    if (c.env) {
      base::env::set("KAVRINO_AUTO_PLAYTEST_FALLBACK", *c.env);
    } else {
      base::env::unset("KAVRINO_AUTO_PLAYTEST_FALLBACK");
    }
    EXPECT_EQ(mcp::ResolveSessionAutoPlaytestPreference("no-file"), std::make_pair(c.pref, c.source)) << c.env.value_or("unset");
    EXPECT_EQ(mcp::sessionPlaytestStartBlocked("no-file"), c.blocked) << c.env.value_or("unset");
  }

  // A half-written file counts as none.
  std::ofstream(mcp::sessionAutoPlaytestPath("torn")) << R"({"auto_playtest":tr)";
  // With the variable set, the reported source shows that the unreadable file was passed over.
  base::env::set("KAVRINO_AUTO_PLAYTEST_FALLBACK", "1");
  EXPECT_EQ(mcp::ResolveSessionAutoPlaytestPreference("torn").second, "kavrino_mcp_launch_fallback");
  // The temporary folder's destructor restores only TMPDIR, so this variable has to be cleared
  // here or it would reach later tests.
  base::env::unset("KAVRINO_AUTO_PLAYTEST_FALLBACK");
  // Called while the folder still exists and TMPDIR still points to it.
  CleanupMCPConfigs();
}

}  // namespace
}  // namespace kavrino::agentenv
