/*
 * Decides which started tool items still count as running when the engine may never report their
 * end. Each thread has a counter of completed responses, and an item remembers its value at the
 * start. Later notifications move the counters, and openOn compares them with the remembered value
 * without removing anything.
 */
#include "codex/supervision/open_tools.h"

#include <nlohmann/json.hpp>

#include "feed/codex_items.h"

namespace kavrino::codex::supervision {

using base::Json;

bool codexItemEndsWithItsResponse(const Json& item) {
  const std::string kind = feed::codexCanonicalItemType(feed::codexItemKind(item));
  return kind == "filechange" || kind == "file_change" || kind == "scriptchange" || kind == "script_change" ||
         kind == "web_search";
}

void codexOpenToolTracker::started(const std::string& thread, const std::string& itemID, const Json& item) {
  if (itemID.empty() || !feed::codexItemWidensSilenceBudget(item)) return;
  // Starting the same id again replaces the entry and its remembered response.
  items_[itemID] = codexOpenToolItem{thread, get(responses_, thread), codexItemEndsWithItsResponse(item)};
}

void codexOpenToolTracker::observe(std::string_view method, const std::string& thread, const Json& params) {
  if (method == "thread/tokenUsage/updated") {
    // A usage update is taken as the end of one response.
    ++responses_[thread];
  } else if (method == "error") {
    errored_[thread].insert(get(responses_, thread));
  } else if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
             method == "item/reasoning/summaryPartAdded" || method == "item/reasoning/summaryTextDelta") {
    streamed_[thread] = get(responses_, thread);
  } else if (method == "item/started") {
    const Json item = feed::codexNotificationItem(params);
    const std::string kind = feed::codexCanonicalItemType(feed::codexItemKind(item));
    if (kind == "agent_message" || kind == "reasoning") streamed_[thread] = get(responses_, thread);
  }
}

int codexOpenToolTracker::openOn(const std::string& thread) const {
  int n = 0;
  for (const auto& [id, it] : items_) {
    if (!thread.empty() && it.thread != thread) continue;
    if (auto e = errored_.find(it.thread); e != errored_.end() && e->second.count(it.response)) continue;
    // A command started at response 0 still counts after the counter reaches 1, because it may
    // outlive its response. It is dropped once text has streamed at 1. A file change is dropped as
    // soon as the counter reaches 1.
    if (get(responses_, it.thread) > it.response && (it.inResponse || get(streamed_, it.thread) > it.response)) {
      continue;
    }
    ++n;
  }
  return n;
}

}  // namespace kavrino::codex::supervision
