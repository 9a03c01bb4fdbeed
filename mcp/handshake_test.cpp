/*
 * Checks the saved handshake answers and the texts added to an initialize answer. The cache tests
 * work on real files in a temporary user data folder, written through the cache or by hand, and
 * read back. The instructions test needs no fixture, as it passes JSON texts straight through
 * withKavrinoMCPInstructions and looks at the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "mcp/handshake_cache.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"

namespace kavrino::mcp {
namespace handshake_test {

// Points KAVRINO_USERDATA at a new folder for each test, so no test sees another's cache files or
// the user's own.
class HandshakeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/mcp-cache-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("KAVRINO_USERDATA", dir_ + "/userdata");
  }
  void TearDown() override {
    base::env::unset("KAVRINO_USERDATA");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(HandshakeCacheTest, SavedResultServesOnlyItsOwnEndpoint) {
  // The space before "x" is there to show that whitespace is dropped while the member order stays.
  // The result's own protocolVersion is not the one the cache checks.
  writeMCPHandshakeCache("initialize", "https://test.example/edge", R"({"protocolVersion":"2025-06-18", "x":1})");
  std::string path = mcpHandshakeCachePath("initialize");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readMCPHandshakeCache("initialize", "https://test.example/edge"),
            R"({"protocolVersion":"2025-06-18","x":1})");
  EXPECT_EQ(readMCPHandshakeCache("initialize", "https://live.example/edge"), "");
  EXPECT_EQ(readMCPHandshakeCache("tools-v2", "https://test.example/edge"), "");
}

TEST_F(HandshakeCacheTest, FilesOfAnotherVersionOrWithoutResultAreNotUsed) {
  // An ofstream makes no folders, and nothing has been saved yet to create this one.
  std::filesystem::create_directories(dir_ + "/userdata");
  const char* files[] = {
      R"({"edgeUrl":"E","protocolVersion":"2025-03-26","savedAt":1,"result":{"a":1}})",
      R"({"edgeUrl":"E","protocolVersion":"2024-11-05","savedAt":1,"result":null})",
      R"({"edgeUrl":"E","protocolVersion":"2024-11-05","savedAt":1})",
      "not json",
  };
  for (const char* content : files) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is read.
    std::ofstream(mcpHandshakeCachePath("initialize")) << content;
    EXPECT_EQ(readMCPHandshakeCache("initialize", "E"), "") << content;
  }
  std::ofstream(mcpHandshakeCachePath("initialize"))
      << R"({"edgeUrl":"E","protocolVersion":"2024-11-05","savedAt":1,"result":{"a":1}})";
  EXPECT_EQ(readMCPHandshakeCache("initialize", "E"), R"({"a":1})");
}

TEST(Instructions, KeyHelpSentenceAndServerInfo) {
  const std::string help = kavrinoKeyHelpSentence();
  auto instructionsOf = [](const std::string& result) {
    auto r = withKavrinoMCPInstructions(mcpwire::resultResponse("7", result));
    return base::parseJson(r.Result).value();
  };
  EXPECT_EQ(instructionsOf(R"({})")["instructions"], help);
  EXPECT_EQ(instructionsOf(R"({"instructions":"  "})")["instructions"], help);
  EXPECT_EQ(instructionsOf(R"({"instructions":5})")["instructions"], help);
  EXPECT_EQ(instructionsOf(R"({"instructions":"  Use the tools. \n"})")["instructions"],
            "Use the tools.\n\n" + help);
  // Text that already holds the sentence stays as it is, outer spaces included.
  std::string already = "  Tools.\n" + help + "  ";
  EXPECT_EQ(instructionsOf(base::dumpJson(base::Json{{"instructions", already}}))["instructions"], already);

  auto info = instructionsOf(
      R"({"serverInfo":{"name":"","title":"Own","icons":[{"src":"x"}],"extra":1}})")["serverInfo"];
  EXPECT_EQ(info["name"], "kavrino");
  EXPECT_EQ(info["title"], "Own");
  EXPECT_EQ(info["extra"], 1);
  EXPECT_EQ(info["icons"].size(), 1u);
  EXPECT_EQ(info["icons"][0]["mimeType"], "image/png");
  EXPECT_EQ(info["icons"][0]["sizes"], base::Json::array({"64x64"}));
  EXPECT_EQ(instructionsOf(R"({"serverInfo":"x"})")["serverInfo"]["version"], "1.0.0");

  // Answers without a result object pass unchanged.
  auto err = mcpwire::errorResponse("7", -1, "no");
  EXPECT_FALSE(withKavrinoMCPInstructions(err).Error->Message.empty());
  EXPECT_EQ(withKavrinoMCPInstructions(mcpwire::resultResponse("7", "[1]")).Result, "[1]");
}

}  // namespace
}  // namespace kavrino::mcp
