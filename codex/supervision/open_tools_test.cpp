#include "codex/supervision/open_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrino::codex::supervision {
namespace open_tools_test {

using base::Json;

const Json kCommand = {{"type", "commandExecution"}, {"id", "c1"}};
const Json kFileChange = {{"type", "fileChange"}, {"id", "f1"}};

TEST(CodexOpenToolTracker, ItemsStopCountingOnceTheModelMovesOn) {
  codexOpenToolTracker t;
  t.started("th", "c1", kCommand);
  t.observe("thread/tokenUsage/updated", "th", Json::object());
  EXPECT_EQ(t.open(), 1);  // its response ended, but the command may still run
  t.observe("item/agentMessage/delta", "th", Json::object());
  EXPECT_EQ(t.open(), 0);  // the model streamed in a later response

  codexOpenToolTracker f;
  f.started("th", "f1", kFileChange);
  EXPECT_EQ(f.open(), 1);
  f.observe("thread/tokenUsage/updated", "th", Json::object());
  EXPECT_EQ(f.open(), 0);  // ends with its response even without item/completed

  codexOpenToolTracker e;
  e.started("th", "c1", kCommand);
  e.observe("error", "th", Json::object());
  EXPECT_EQ(e.open(), 0);

  codexOpenToolTracker c;
  c.started("th", "c1", kCommand);
  c.completed("c1");
  EXPECT_EQ(c.open(), 0);
}

TEST(CodexOpenToolTracker, OnlyToolItemsWithIdsArePerThread) {
  codexOpenToolTracker t;
  t.started("th", "", kCommand);
  t.started("th", "m1", Json{{"type", "agentMessage"}});
  t.started("th", "r1", Json{{"type", "reasoning"}});
  EXPECT_EQ(t.open(), 0);
  t.started("parent", "c1", kCommand);
  t.started("child", "c2", kCommand);
  t.started("child", "c3", Json{{"type", "mcpToolCall"}});
  EXPECT_EQ(t.openOn("child"), 2);
  EXPECT_EQ(t.openOn("parent"), 1);
  EXPECT_EQ(t.openOn(""), t.open());
  EXPECT_EQ(t.open(), 3);
  // A reasoning item starting in a later response of the child releases only its items.
  t.observe("thread/tokenUsage/updated", "child", Json::object());
  t.observe("item/started", "child", Json{{"item", {{"type", "reasoning"}}}});
  EXPECT_EQ(t.openOn("child"), 0);
  EXPECT_EQ(t.openOn("parent"), 1);
}

}  // namespace open_tools_test
}  // namespace kavrino::codex::supervision
