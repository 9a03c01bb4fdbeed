#include "session/claude_uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kavrino::session {
namespace claude_uuid_test {

// The identifier map lives for the process: every test uses chat identifiers of its own.

TEST(ClaudeUUIDTest, ChatIdentifierMapsToItselfOrToItsNameBasedUUID) {
  struct Case {
    std::string chatID;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Name-based SHA-1 UUIDs in the DNS namespace, as any RFC 4122 implementation gives
      // them; stable across restarts because they depend on the chat identifier alone.
      {"python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      // Other tests of this process give "chat-1" a stored identifier: these names are their own.
      {"uuid-case-chat-1", "f4144114-526c-5afe-82d6-2198d414a6be"},
      {"Uuid-Case-Chat-1", "53ba020b-8c2a-574d-ba7a-35e9ac32d962"},  // letter case matters
      // UUIDs are used exactly as written.
      {"0F4A1C1E-9B3D-4C5E-8F6A-7B8C9D0E1F2A", "0F4A1C1E-9B3D-4C5E-8F6A-7B8C9D0E1F2A"},
      {"{1f4a1c1e-9b3d-4c5e-8f6a-7b8c9d0e1f2a}", "{1f4a1c1e-9b3d-4c5e-8f6a-7b8c9d0e1f2a}"},
      {"urn:uuid:2f4a1c1e-9b3d-4c5e-8f6a-7b8c9d0e1f2a", "urn:uuid:2f4a1c1e-9b3d-4c5e-8f6a-7b8c9d0e1f2a"},
      {"3f4a1c1e9b3d4c5e8f6a7b8c9d0e1f2a", "3f4a1c1e9b3d4c5e8f6a7b8c9d0e1f2a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetOrCreateClaudeUUID(c.chatID), c.want) << c.chatID;
    EXPECT_EQ(GetOrCreateClaudeUUID(c.chatID), c.want) << c.chatID << " (second call)";
  }
}

TEST(ClaudeUUIDTest, RecognisesTheUUIDFormsOnly) {
  struct Case {
    std::string text;
    bool uuid;
  };
  const std::vector<Case> cases = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},     // one digit short
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},    // not hex
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},    // hyphen out of place
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", false},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8x", false},
      {"../../../../../../../../../etc/passwd-xxxxxxx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUUID(c.text), c.uuid) << c.text;
}

TEST(ClaudeUUIDTest, ResetGivesTheChatAFreshRandomIdentifierThatSticks) {
  const std::string chat = "reset-chat";
  std::string before = GetOrCreateClaudeUUID(chat);
  std::string fresh = ResetClaudeUUID(chat);
  EXPECT_NE(fresh, before);
  EXPECT_EQ(GetOrCreateClaudeUUID(chat), fresh);
  std::string again = ResetClaudeUUID(chat);
  EXPECT_NE(again, fresh);
  EXPECT_EQ(GetOrCreateClaudeUUID(chat), again);
  // Reset of a chat never seen before also works and is then remembered.
  std::string unseen = ResetClaudeUUID("reset-chat-unseen");
  EXPECT_EQ(GetOrCreateClaudeUUID("reset-chat-unseen"), unseen);
}

TEST(ClaudeUUIDTest, RandomUUIDsAreVersion4InLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newRandomUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(isUUID(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ClaudeUUIDTest, ConcurrentFirstUseAgreesOnOneIdentifier) {
  const std::string chat = "concurrent-first-use";
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = GetOrCreateClaudeUUID(chat); });
    }
  }
  for (const auto& id : got) EXPECT_EQ(id, got[0]);
}

}  // namespace
}  // namespace kavrino::session
