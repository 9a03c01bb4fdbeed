/*
 * Checks the lifetime of MCP config files with real files in a temporary folder: holds, retiring,
 * pruning, moving a hold, and the sweep at start-up. The registry is shared by the whole process,
 * so each test works with file names of its own. The sweep test also swaps the clock and the delay
 * function, so the second sweep runs at once and under the test's control.
 */
#include "extensions/mcp_config_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/fs.h"
#include "extensions/test_home_for_testing.h"
#include "session/session.h"

namespace kavrino::extensions {
namespace mcp_config_registry_test {

class MCPConfigRegistry : public testing_support::TestHome {
 protected:
  // Creates a config file and, by default, its ".env.sh" companion, so that a test can check that
  // both disappear together.
  std::string file(const std::string& name, bool withEnv = true) {
    std::string p = root() + "/tmp/" + name;
    EXPECT_TRUE(base::atomicWriteFile(p, "{}", {.mode = 0600}));
    if (withEnv) {
      EXPECT_TRUE(base::atomicWriteFile(p + ".env.sh", "#", {.mode = 0600}));
    }
    return p;
  }
  static bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  session::ClaudeSession session;
};

// The count goes from 1 at registration to 2 with the second hold. Retiring deletes nothing yet,
// the turn's release leaves 1, and the persistent release reaches 0 and deletes both files.
TEST_F(MCPConfigRegistry, HoldsDecideWhenARetiredFileGoes) {
  std::string p = file("a.json");
  Release turn = registerMCPConfigHeld(session, p);
  auto [persistent, held] = holdMCPConfig(p);
  ASSERT_TRUE(held);
  retireMCPConfig(p);
  EXPECT_FALSE(holdMCPConfig(p).second);  // retired: no new holds
  turn();
  turn();  // a second call gives nothing back
  EXPECT_TRUE(exists(p));
  persistent();
  EXPECT_FALSE(exists(p));
  EXPECT_FALSE(exists(p + ".env.sh"));
}

TEST_F(MCPConfigRegistry, RetiringAnUnknownPathDeletesItsFiles) {
  std::string p = file("b.json");
  retireMCPConfig(p);
  EXPECT_FALSE(exists(p));
  EXPECT_FALSE(exists(p + ".env.sh"));
}

TEST_F(MCPConfigRegistry, PruneAfterTurnSparesLaterAndHeldFiles) {
  std::string turnFile = file("t.json"), later = file("l.json"), kept = file("k.json");
  Release turn = registerMCPConfigHeld(session, turnFile);
  Release keptRelease = registerMCPConfigHeld(session, kept);
  // turnFile and kept have numbers up to seq, while later is registered afterwards and gets a
  // higher one. The prune must spare it even though it has no holds left.
  uint64_t seq = mcpConfigSeq();
  Release laterRelease = registerMCPConfigHeld(session, later);
  // The persistent process adopts the kept file: the turn's own release does not free it.
  Release persistent = adoptPersistentMCPConfig("", kept, nullptr);
  ASSERT_TRUE(persistent);
  turn();
  keptRelease();
  laterRelease();
  // Only turnFile goes: later lies above seq, and kept still has the adopted hold.
  EXPECT_EQ(pruneMCPConfigs(session, seq, {}), 1);
  EXPECT_FALSE(exists(turnFile));
  EXPECT_TRUE(exists(later));
  EXPECT_TRUE(exists(kept));
  // Killing the session drops the persistent hold, then prunes everything.
  dropPersistentMCPConfig(kept, persistent);
  EXPECT_FALSE(exists(kept));
  // The highest possible bound shuts out no registration, so the one record left, later, is
  // removed.
  EXPECT_EQ(pruneMCPConfigs(session, UINT64_MAX, {}), 1);
  EXPECT_FALSE(exists(later));
}

TEST_F(MCPConfigRegistry, AdoptingMovesTheHold) {
  std::string a = file("pa.json"), b = file("pb.json");
  // Calling the returned Release at once leaves a known path with no holds. The file stays,
  // because it is neither retired nor pruned.
  registerMCPConfigHeld(session, a)();
  registerMCPConfigHeld(session, b)();
  Release onA = adoptPersistentMCPConfig("", a, nullptr);
  // After trimming, both paths are equal, so the hold on a is passed through and its count stays
  // at 1.
  Release same = adoptPersistentMCPConfig(a, " " + a + " ", onA);
  retireMCPConfig(a);
  EXPECT_TRUE(exists(a));  // still held
  // Moving to b gives back the last hold on a, which was retired above, so a is deleted at this
  // point.
  Release onB = adoptPersistentMCPConfig(a, b, same);
  EXPECT_FALSE(exists(a));
  ASSERT_TRUE(onB);
  EXPECT_FALSE(holdMCPConfig(root() + "/tmp/none.json").second);
}

TEST(MCPConfigOwner, Names) {
  struct Case {
    const char* name;
    std::optional<int> pid;
  };
  // The names without an owner cover a pid of 0, letters in place of digits, no "p" part, no dash
  // after the digits, and a foreign prefix.
  const Case cases[] = {
      {"kavrino-mcp-config-p123-chat-x.json", 123},
      {"kavrino-mcp-config-p0-x-1.json", std::nullopt},
      {"kavrino-mcp-config-pabc-x.json", std::nullopt},
      {"kavrino-mcp-config-legacy.json", std::nullopt},
      {"kavrino-mcp-config-p42", std::nullopt},
      {"other-p1-x.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpConfigFileOwnerPID(c.name), c.pid) << c.name;
  EXPECT_EQ(mcpConfigTempPattern("chat"), "kavrino-mcp-config-p" + std::to_string(::getpid()) + "-chat-*.json");
}

TEST_F(MCPConfigRegistry, SweepsDeadOwnersNowAndOldUnownedFilesLater) {
  // A child that exits at once and is waited for supplies a process id that is no longer running.
  // _exit keeps the child from running the test program's own exit handlers.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::string deadFile = file("kavrino-mcp-config-p" + std::to_string(dead) + "-x-1.json");
  std::string own = file("kavrino-mcp-config-p" + std::to_string(::getpid()) + "-x-1.json");
  // A pid of 0 is not accepted as an owner, so this file is judged by its age.
  std::string unowned = file("kavrino-mcp-config-p0-x-1.json", false);
  std::string other = file("unrelated.json", false);

  base::ManualClock clock;
  base::setClockForTesting(&clock);
  clock.advance(std::chrono::seconds(30));  // the unowned file is 30 s old at start
  std::function<void()> delayed;
  auto savedAfter = mcpConfigAfterFunc;
  // Keeps the delayed sweep instead of scheduling it. The lambda refers to a local variable, so
  // the saved function has to be put back before the test ends.
  mcpConfigAfterFunc = [&](std::chrono::milliseconds d, std::function<void()> fn) {
    EXPECT_EQ(d, std::chrono::seconds(180));
    delayed = std::move(fn);
  };
  std::string settings = settingsPath();
  ASSERT_TRUE(base::makeDirs(settings.substr(0, settings.rfind('/')), 0700));
  ASSERT_TRUE(base::atomicWriteFile(settings, "{}", {.mode = 0644}));

  startupSecretHousekeeping();
  EXPECT_FALSE(exists(deadFile));
  EXPECT_FALSE(exists(deadFile + ".env.sh"));
  EXPECT_TRUE(exists(own));
  EXPECT_TRUE(exists(unowned));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The unowned file is now 30 + 180 = 210 s old, past the limit of 120 s, while the file of this
  // running process stays at any age.
  clock.advance(std::chrono::seconds(180));
  ASSERT_TRUE(delayed);
  delayed();
  EXPECT_FALSE(exists(unowned));
  EXPECT_TRUE(exists(own));
  EXPECT_TRUE(exists(other));
  mcpConfigAfterFunc = savedAfter;
  base::setClockForTesting(nullptr);
}

}  // namespace mcp_config_registry_test
}  // namespace kavrino::extensions
