/*
 * Checks the turn-state file from both ends: the path made from a session identifier, the exact
 * bytes and mode written, and how the reader treats odd content. The fixture points TMPDIR at a
 * new folder for each test, because the path function looks the variable up on each call.
 */
#include "mcp/turn_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/fs.h"

namespace kavrino::mcp {
namespace {

class TurnStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembers whether TMPDIR was set at all, so TearDown can tell restoring a value from
    // unsetting it.
    old_ = base::env::lookup("TMPDIR");
    char tmpl[] = "/tmp/kavrino-turnstate-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("TMPDIR", dir_);
  }
  void TearDown() override {
    if (old_) base::env::set("TMPDIR", *old_);
    else base::env::unset("TMPDIR");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
  std::optional<std::string> old_;
};

TEST_F(TurnStateTest, PathFromTheSessionID) {
  // After trimming, the slash, the inner space and the two-byte "ü" each become one '_', so
  // "chat/1 ü" gives "chat_1__".
  EXPECT_EQ(codexTurnStatePath(" chat/1 ü "), dir_ + "/kavrino-codex-turn-state-chat_1__.json");
  EXPECT_EQ(codexTurnStatePath("a-B_9"), dir_ + "/kavrino-codex-turn-state-a-B_9.json");
  EXPECT_EQ(codexTurnStatePath("   "), "");
  EXPECT_EQ(writeCodexTurnState(" ", "t", "a", 1), "");
  // An empty TMPDIR counts as unset and falls back to /tmp.
  base::env::set("TMPDIR", "");
  EXPECT_EQ(codexTurnStatePath("c"), "/tmp/kavrino-codex-turn-state-c.json");
}

TEST_F(TurnStateTest, WrittenPrivatelyInKeyOrderAndReadBack) {
  std::string path = writeCodexTurnState("chat", " turn-1 ", " auth ", 3);
  ASSERT_EQ(path, dir_ + "/kavrino-codex-turn-state-chat.json");
  // Compares the raw text, so this also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(*base::readFile(path), R"({"managed_billing_turn_id":"turn-1","managed_billing_auth":"auth","message_index":3})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto st2 = readCodexTurnState(path);
  EXPECT_TRUE(st2.ok);
  EXPECT_EQ(st2.turnID, "turn-1");
  EXPECT_EQ(st2.messageIndex, 3);
  // A later turn replaces the file; a link put in its place is replaced, not followed.
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::atomicWriteFile(victim, "keep"));
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  // Empty texts are valid to write. The link's target must keep its content, which shows that the
  // rename replaced the link itself.
  EXPECT_EQ(writeCodexTurnState("chat", "", "", 4), path);
  EXPECT_EQ(*base::readFile(victim), "keep");
  EXPECT_EQ(readCodexTurnState(path).messageIndex, 4);
}

TEST_F(TurnStateTest, ReaderRejectsWrongTypes) {
  struct Case {
    std::string content;
    bool ok;
    std::string turn;
    int64_t index;
  };
  // Unknown members are ignored and missing ones keep their defaults, but an index given as a
  // string or a numeric auth makes the document invalid.
  const Case cases[] = {
      {"{}", true, "", 0},
      {R"({"managed_billing_turn_id":"  t  ","message_index":2,"other":true})", true, "t", 2},
      {R"({"message_index":"2"})", false, "", 0},
      {R"({"managed_billing_auth":5})", false, "", 0},
      {"", false, "", 0},
      {"not json", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string p = dir_ + "/state.json";
    ASSERT_TRUE(base::atomicWriteFile(p, c.content));
    auto st = readCodexTurnState(p);
    EXPECT_EQ(st.ok, c.ok) << c.content;
    EXPECT_EQ(st.turnID, c.turn) << c.content;
    EXPECT_EQ(st.messageIndex, c.index) << c.content;
  }
  EXPECT_FALSE(readCodexTurnState(dir_ + "/missing.json").ok);
}

}  // namespace
}  // namespace kavrino::mcp
