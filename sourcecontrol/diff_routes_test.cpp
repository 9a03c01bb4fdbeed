#include "sourcecontrol/diff_routes.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "runtimes/recording_writer_for_testing.h"
#include "sourcecontrol/line_diff.h"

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

class DiffRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = diffRouteHooks();
    diffRouteHooks().safeWriteToActiveWS = [this](std::string_view m) -> base::Status {
      sent.emplace_back(m);
      return {};
    };
    diffRouteHooks().getSession = [](const std::string&) { return std::shared_ptr<session::ClaudeSession>(); };
  }
  void TearDown() override { diffRouteHooks() = saved_; }

  // Posts the body and returns what reached the desktop.
  std::vector<std::string> post(const std::string& body) {
    sent.clear();
    EXPECT_EQ(runtimes::route_testing::call(handleDiff, "POST", "", body).status, 200) << body;
    return sent;
  }
  static ScriptDiff record(const std::string& original, const std::string& edited) {
    ScriptDiff d;
    d.SessionID = "diff-route-test";
    d.Path = "game.Workspace.Shown";
    d.TurnIndexFixed = true;
    d.Diff = generateDiffWithContext(original, edited, 4);
    d.OriginalContent = original;
    d.EditedContent = edited;
    return d;
  }
  static std::string text(const ScriptDiff& d) { return base::dumpJson(scriptDiffToJson(d)); }

  std::vector<std::string> sent;

 private:
  DiffRouteHooks saved_;
};

// What is not a chat's record goes to the desktop as posted.
TEST_F(DiffRouteTest, OtherBodiesAreForwardedAsPosted) {
  for (std::string body :
       {"not json", R"({"type":"script_diff","path":"game.A"})", R"({"session_id":"c","diff":{}})"}) {
    EXPECT_EQ(post(body), std::vector<std::string>{body});
  }
}

// A script is shown once per text, and a text posted over another baseline than the one
// shown last is shown as the change since the one shown last.
TEST_F(DiffRouteTest, ShownScriptsAreDiffedAgainstTheTextShownLast) {
  ScriptDiff first = record("a\nb\nc", "a\nB\nc");
  EXPECT_EQ(post(text(first)), std::vector<std::string>{text(first)});
  EXPECT_TRUE(post(text(first)).empty());

  ScriptDiff again = record("a\nb\nc", "a\nB\nC");
  ScriptDiff shown = again;
  shown.Diff = generateDiffWithContext("a\nB\nc", "a\nB\nC", 4);
  shown.OriginalContent = "a\nB\nc";
  EXPECT_EQ(post(text(again)), std::vector<std::string>{text(shown)});

  ScriptDiff next = record("a\nB\nC", "x");
  EXPECT_EQ(post(text(next)), std::vector<std::string>{text(next)});
}

}  // namespace diff_routes_test
}  // namespace kavrino::sourcecontrol
