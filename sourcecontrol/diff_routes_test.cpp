#include "sourcecontrol/diff_routes.h"

#include <gtest/gtest.h>

#include <map>

namespace kavrino::sourcecontrol {
namespace diff_routes_test {

class DiffHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { clearAll(); }
  void TearDown() override { clearAll(); }
  static void clearAll() {
    for (const auto& d : GetDiffHistory()) ClearDiffHistoryForSession(d.SessionID);
  }
  static void add(const std::string& chat, const std::string& id, size_t contentBytes = 1) {
    AddDiffToHistory(chat, id, 0, "game.Workspace.S", "S.lua", std::string(contentBytes, 'o'),
                     std::string(contentBytes, 'e'));
  }
};

// One chat's long run of edits keeps only its newest entries and leaves other chats alone.
TEST_F(DiffHistoryTest, EntriesPerChatAreCappedOldestFirst) {
  add("other", "keep");
  for (size_t i = 0; i < kDiffHistoryEntriesPerChat + 5; ++i) add("busy", std::to_string(i));
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& d : GetDiffHistory()) ids[d.SessionID].push_back(d.MessageID);
  ASSERT_EQ(ids["busy"].size(), kDiffHistoryEntriesPerChat);
  EXPECT_EQ(ids["busy"].front(), "5");
  EXPECT_EQ(ids["busy"].back(), std::to_string(kDiffHistoryEntriesPerChat + 4));
  EXPECT_EQ(ids["other"], std::vector<std::string>{"keep"});
}

// Large posts from any chat push the oldest entries out until the total fits; the newest
// stays even when it alone is over the cap.
TEST_F(DiffHistoryTest, TotalBytesAreCappedOldestFirst) {
  const size_t quarter = kDiffHistoryTotalBytes / 8;  // original and edited: a quarter each entry
  add("a", "1", quarter);
  add("b", "2", quarter);
  add("a", "3", quarter);
  add("b", "4", quarter);
  add("a", "5", quarter);
  size_t total = 0;
  std::vector<std::string> ids;
  for (const auto& d : GetDiffHistory()) {
    total += d.OriginalContent.size() + d.EditedContent.size();
    ids.push_back(d.MessageID);
  }
  EXPECT_LE(total, kDiffHistoryTotalBytes);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4", "5"}));

  add("c", "huge", kDiffHistoryTotalBytes);
  ASSERT_EQ(GetDiffHistory().size(), 1u);
  EXPECT_EQ(GetDiffHistory().front().MessageID, "huge");
}

}  // namespace diff_routes_test
}  // namespace kavrino::sourcecontrol
