/*
 * Runs the real wiring, creates one turn's temporary files, and checks that the shutdown hook
 * leaves the scratch folder empty.
 */
#include "server/wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agentenv/mcp_config_file.h"
#include "agentenv/playtest_pref.h"
#include "agentenv/prompt_fakes_test.h"
#include "server/hooks.h"
#include "session/session.h"

namespace kavrino::server {
namespace wiring_test {

// The shutdown sequence's temporary-file step removes what the turns left behind.
TEST(WiringTest, ShutdownTempFileStepRemovesTurnFiles) {
  agentenv::testing_support::ScopedTempDir tmp;
  wireSubsystems();
  desktopwire::InferenceRequest req;
  req.Provider = "claude";
  req.SessionID = "chat-shutdown";
  req.MessageIndex = 1;
  req.APIKey = "kavrino_shutdown_key";
  req.SourcecontrolState = base::Json::parse(R"({"A":{"localPath":"a.lua"}})");
  ASSERT_TRUE(agentenv::writeSessionAutoPlaytestFile(req.SessionID, true, false));
  auto session = session::NewClaudeSession(req.SessionID, "");
  auto [path, release] = agentenv::buildPromptMCPConfigHeld(*session, nullptr, req);
  ASSERT_FALSE(path.empty());
  // Without this check the test would also pass if no file had ever been written.
  EXPECT_FALSE(tmp.names().empty());

  // The release value is still in scope, so the files are cleaned up while the turn holds its
  // configuration.
  hooks().cleanupTempFiles();
  std::string left;
  for (const auto& n : tmp.names()) left += n + " ";
  EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace kavrino::server
