#include "codex/supervision/stream_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "feed/codex_items.h"

namespace kavrino::codex::supervision {
namespace {

using base::Json;

bool ruleNonEmptyString(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool ruleDeltaHasText(const Json& params) {
  std::string contentText;
  if (auto it = params.find("content"); it != params.end() && it->is_object()) {
    contentText = feed::codexString(feed::codexField(*it, {"text"}));
  }
  auto str = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!feed::codexFirstNonEmpty({str("delta"), str("textDelta"), contentText, str("text")}).empty()) return true;
  auto d = params.find("delta");
  return d != params.end() && d->is_object() && !feed::codexExtractAgentMessageText(*d).empty();
}

bool ruleItemIsWork(std::string_view method, const Json& params) {
  Json item = feed::codexNotificationItem(params);
  if (feed::codexItemWidensSilenceBudget(item)) return true;
  if (method != "item/completed" || !item.is_object()) return false;
  std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  if (type != "agent_message" && type != "reasoning") return false;
  if (!feed::codexExtractAgentMessageText(item).empty()) return true;
  for (const char* key : {"summary", "summary_text"}) {
    if (auto it = item.find(key); it != item.end() && !feed::codexExtractAgentMessageText(*it).empty()) return true;
  }
  return false;
}

}  // namespace

bool codexNotificationAdvancesTurn(std::string_view method, const Json& params, std::string_view scope,
                                   std::string_view activeTurnID) {
  if (scope != "parent" && scope != "child") return false;
  if (scope == "parent") {
    std::string turn = feed::codexAppServerTurnID(params);
    std::string_view active = base::trimSpace(activeTurnID);
    if (!turn.empty() && !active.empty() && turn != active) return false;
  }
  static constexpr std::array<std::string_view, 21> kAdvancing = {
      "error",
      "turn/started",
      "turn/aborted",
      "turn/completed",
      "item/started",
      "item/updated",
      "item/completed",
      "item/plan/delta",
      "thread/compacted",
      "turn/diff/updated",
      "turn/plan/updated",
      "item/agentMessage/delta",
      "item/reasoning/textDelta",
      "item/mcpToolCall/progress",
      "thread/tokenUsage/updated",
      "item/fileChange/outputDelta",
      "item/fileChange/patchUpdated",
      "item/reasoning/summaryPartAdded",
      "item/reasoning/summaryTextDelta",
      "item/commandExecution/outputDelta",
      "item/commandExecution/terminalInteraction",
  };
  return std::find(kAdvancing.begin(), kAdvancing.end(), method) != kAdvancing.end();
}

bool codexNotificationIsWork(std::string_view method, const Json& params) {
  if (!params.is_object()) return false;
  if (method == "item/started" || method == "item/completed") return ruleItemIsWork(method, params);
  if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
      method == "item/reasoning/summaryTextDelta") {
    return ruleDeltaHasText(params);
  }
  if (method == "item/fileChange/outputDelta" || method == "item/commandExecution/outputDelta") {
    return ruleNonEmptyString(params, "delta") || ruleNonEmptyString(params, "chunk") || ruleNonEmptyString(params, "output");
  }
  return method == "item/mcpToolCall/progress" || method == "item/fileChange/patchUpdated" ||
         method == "item/commandExecution/terminalInteraction";
}

}  // namespace kavrino::codex::supervision
