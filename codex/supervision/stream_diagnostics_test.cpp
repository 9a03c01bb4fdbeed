#include "codex/supervision/stream_diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrino::codex::supervision {
namespace stream_diagnostics_test {

using base::Json;
using namespace std::chrono_literals;

TEST(CodexStreamDiagnostics, SnapshotsCountAndAge) {
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  codexStreamDiagnostics d;
  d.setTurnStarted(t0);
  EXPECT_EQ(d.snapshot(t0 + 1s), Json::parse(R"({"schema_version":1,"last_method":"","last_item_type":"",
      "last_event_scope":"","notification_count":0,"child_notification_count":0,"turn_elapsed_ms":1000})"));

  d.observe(t0 + 1s, "item/completed", Json::parse(R"({"item":{"type":"commandExecution"}})"), "parent");
  d.observe(t0 + 2s, "item/updated", Json::parse(R"({"type":"somethingNew"})"), "child");
  d.observe(t0 + 3s, "thread/newThing", Json::object(), "other");
  Json s = d.snapshot(t0 + 5s);
  EXPECT_EQ(s["last_method"], "unknown");
  EXPECT_EQ(s["last_item_type"], "unknown");
  EXPECT_EQ(s["last_event_scope"], "other");
  EXPECT_EQ(s["notification_count"], 3);
  EXPECT_EQ(s["child_notification_count"], 1);
  EXPECT_EQ(s["last_item_age_ms"], 3000);
  EXPECT_EQ(s["last_completed_age_ms"], 4000);
  // Times after the snapshot's are left out.
  Json early = d.snapshot(t0 + 1500ms);
  EXPECT_FALSE(early.contains("last_item_age_ms"));
  EXPECT_EQ(early["last_completed_age_ms"], 500);
}

TEST(CodexStreamDiagnostics, ItemDisplayNames) {
  for (auto [kind, want] : std::vector<std::pair<const char*, const char*>>{
           {"commandExecution", "commandExecution"}, {"command_execution", "commandExecution"},
           {"mcpToolCall", "mcpToolCall"}, {"fileChange", "fileChange"}, {"agentMessage", "agentMessage"},
           {"collabAgentToolCall", "collabAgentToolCall"}, {"userMessage", "userMessage"},
           {"contextCompaction", "contextCompaction"}, {"", "unknown"}, {"mystery", "unknown"}}) {
    EXPECT_EQ(codexDiagnosticsItemTypeName(Json{{"type", kind}}), want) << kind;
  }
  EXPECT_EQ(codexDiagnosticsItemTypeName(Json{{"type", nullptr}, {"kind", "webSearch"}}), "webSearch");
}

}  // namespace stream_diagnostics_test
}  // namespace kavrino::codex::supervision
