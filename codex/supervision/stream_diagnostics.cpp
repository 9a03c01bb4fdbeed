#include "codex/supervision/stream_diagnostics.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "feed/codex_items.h"

namespace kavrino::codex::supervision {

using base::Json;

namespace {

constexpr std::array<std::string_view, 30> kKnownMethods = {
    "error", "warning", "turn/started", "turn/aborted", "turn/completed", "thread/started", "item/started",
    "item/updated", "item/completed", "model/rerouted", "item/plan/delta", "thread/compacted", "turn/diff/updated",
    "turn/plan/updated", "rawResponse/completed", "thread/status/changed", "item/agentMessage/delta",
    "thread/settings/updated", "item/reasoning/textDelta", "item/mcpToolCall/progress", "rawResponseItem/completed",
    "thread/tokenUsage/updated", "account/rateLimits/updated", "item/fileChange/outputDelta",
    "item/fileChange/patchUpdated", "item/reasoning/summaryPartAdded", "item/reasoning/summaryTextDelta",
    "mcpServer/startupStatus/updated", "item/commandExecution/outputDelta",
    "item/commandExecution/terminalInteraction"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kItemNames = {{
    {"plan", "plan"},
    {"error", "error"},
    {"sleep", "sleep"},
    {"message", "userMessage"},
    {"imageview", "imageView"},
    {"reasoning", "reasoning"},
    {"filechange", "fileChange"},
    {"hookprompt", "hookPrompt"},
    {"web_search", "webSearch"},
    {"agent_message", "agentMessage"},
    {"mcp_tool_call", "mcpToolCall"},
    {"dynamictoolcall", "dynamicToolCall"},
    {"imagegeneration", "imageGeneration"},
    {"collab_tool_call", "collabAgentToolCall"},
    {"exitedreviewmode", "exitedReviewMode"},
    {"subagentactivity", "subAgentActivity"},
    {"command_execution", "commandExecution"},
    {"contextcompaction", "contextCompaction"},
    {"enteredreviewmode", "enteredReviewMode"},
    {"function_call_output", "functionCallOutput"},
}};

int64_t msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::string codexDiagnosticsItemTypeName(const Json& item) {
  std::string kind;
  if (item.is_object()) {
    for (const char* key : {"type", "kind"}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (it->is_string()) kind = base::trimSpaceCopy(it->get_ref<const std::string&>());
      break;
    }
  }
  const std::string canonical = feed::codexCanonicalItemType(kind);
  for (const auto& [k, name] : kItemNames) {
    if (canonical == k) return std::string(name);
  }
  return "unknown";
}

void codexStreamDiagnostics::observe(TimePoint now, std::string_view method, const Json& params,
                                     std::string_view scope) {
  ++notifications_;
  if (scope == "child") ++childNotifications_;
  lastEventScope_ = scope;
  lastMethod_ = std::find(kKnownMethods.begin(), kKnownMethods.end(), method) != kKnownMethods.end()
                    ? std::string(method)
                    : "unknown";
  const bool completed = method == "item/completed";
  if (!completed && method != "item/started" && method != "item/updated") return;
  lastItemAt_ = now;
  if (completed) lastCompletedAt_ = now;
  const Json* item = &params;
  if (params.is_object()) {
    if (auto it = params.find("item"); it != params.end() && it->is_object() && !it->empty()) item = &*it;
  }
  lastItemType_ = codexDiagnosticsItemTypeName(*item);
}

Json codexStreamDiagnostics::snapshot(TimePoint now) const {
  Json out = Json::object();
  out["schema_version"] = 1;
  out["last_method"] = lastMethod_;
  out["last_item_type"] = lastItemType_;
  out["last_event_scope"] = lastEventScope_;
  out["notification_count"] = notifications_;
  out["child_notification_count"] = childNotifications_;
  auto age = [&](const char* key, TimePoint t) {
    if (t != TimePoint{} && t <= now) out[key] = msBetween(t, now);
  };
  age("turn_elapsed_ms", turnStarted_);
  age("last_item_age_ms", lastItemAt_);
  age("last_completed_age_ms", lastCompletedAt_);
  return out;
}

}  // namespace kavrino::codex::supervision
