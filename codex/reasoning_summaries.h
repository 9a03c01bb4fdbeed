// Reasoning summaries: the app-server announces summary parts of a reasoning item, streams
// their text and finally reports the completed item with its summary. These become
// "thinking" messages {item_id, summary_index, text, delta, completed}: one running text
// per part while it streams, the completed texts when the item completes or the turn ends.
//
// Threading: a tracker belongs to one turn attempt's task and has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "session/session_members.h"

namespace kavrino::codex {

struct codexThinkingPayload {
  std::string itemID;
  int64_t summaryIndex = 0;
  std::string text;   // the part's whole text so far, trimmed
  std::string delta;  // the raw deltas merged into this frame; empty when completed
  bool completed = false;
};

class codexReasoningSummaryTracker {
 public:
  void observePartAdded(const base::Json& params);
  // A payload when the part has text to show.
  std::optional<codexThinkingPayload> observeTextDelta(const base::Json& params);
  // For a completed reasoning item: the completed payloads of its parts, the item's
  // summary winning over streamed text part by part; the item is forgotten.
  std::vector<codexThinkingPayload> completeItem(const base::Json& params, const base::Json& item);
  // Completed payloads of every tracked item in ascending identifier order; forgets all.
  std::vector<codexThinkingPayload> completeAll();

 private:
  std::map<std::string, std::map<int64_t, std::string>> items_;
};

std::vector<codexThinkingPayload> completedCodexThinkingPayloads(const std::string& itemID,
                                                                 const std::map<int64_t, std::string>& parts);
std::map<int64_t, std::string> codexReasoningSummaryParts(const base::Json& summary);
std::string codexReasoningSummaryPartText(const base::Json& part);
// Integers as they are, floats cut toward zero, anything else 0; never negative.
int64_t codexSummaryIndex(const base::Json& value);
// Sends one "thinking" message; false (nothing sent) without send or with a blank item or text.
bool emitCodexThinking(const codexThinkingPayload& p, const session::StreamCallback& send);

}  // namespace kavrino::codex
