/*
 * Gathers reasoning summaries that arrive in pieces and turns them into "thinking" messages. Text
 * is kept per item id and part index: each delta yields the part's whole text so far, and
 * completing an item yields its parts as finished and forgets the item. completeAll does the same
 * for items still open. The tracker's methods take no lock, so calls on one tracker must not
 * overlap.
 */
#include "codex/reasoning_summaries.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "feed/codex_items.h"

namespace kavrino::codex {

namespace {

// Both spellings are accepted; itemId wins when both hold text.
std::string itemIDOf(const base::Json& params) {
  return feed::codexFirstNonEmpty({feed::codexFieldString(params, {"itemId"}), feed::codexFieldString(params, {"item_id"})});
}

int64_t indexOf(const base::Json& params) { return codexSummaryIndex(feed::codexField(params, {"summaryIndex", "summary_index"})); }

}  // namespace

// Turns a JSON value into a part index that is never negative. 2.9 becomes 2, while -3, null and
// the text "2" all become 0.
int64_t codexSummaryIndex(const base::Json& value) {
  int64_t n = 0;
  // Must come before the integer test, which is also true for unsigned values in this library.
  // Read as int64_t, a huge value could turn negative and end up as 0; here it is capped at
  // INT64_MAX.
  if (value.is_number_unsigned()) {
    n = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
  } else if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // The limit lies just below 2^63, about 9.22e18, beyond which the cast is undefined. NaN and
    // infinity give 0.
    n = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  // Text (even numeric text) is not an index.
  return n < 0 ? 0 : n;
}

std::string codexReasoningSummaryPartText(const base::Json& part) {
  if (part.is_string()) return base::trimSpaceCopy(part.get_ref<const std::string&>());
  if (part.is_object()) {
    auto it = part.find("text");
    if (it != part.end() && it->is_string()) return base::trimSpaceCopy(it->get_ref<const std::string&>());
  }
  return {};
}

std::map<int64_t, std::string> codexReasoningSummaryParts(const base::Json& summary) {
  std::map<int64_t, std::string> out;
  if (summary.is_array()) {
    for (size_t i = 0; i < summary.size(); ++i) {
      // Blank parts are skipped without renumbering the rest: ["a", " ", "b"] gives 0 and 2, so
      // indexes still match those of the deltas.
      if (std::string t = codexReasoningSummaryPartText(summary[i]); !t.empty()) out[static_cast<int64_t>(i)] = t;
    }
  } else if (summary.is_string()) {
    if (std::string t = codexReasoningSummaryPartText(summary); !t.empty()) out[0] = t;
  }
  return out;
}

std::vector<codexThinkingPayload> completedCodexThinkingPayloads(const std::string& itemID,
                                                                 const std::map<int64_t, std::string>& parts) {
  std::vector<codexThinkingPayload> out;
  // The map is ordered, so parts come out by index. Blank ones, such as parts announced but never
  // filled, are dropped.
  for (const auto& [index, text] : parts) {
    std::string t = base::trimSpaceCopy(text);
    if (!t.empty()) out.push_back({itemID, index, std::move(t), "", true});
  }
  return out;
}

void codexReasoningSummaryTracker::observePartAdded(const base::Json& params) {
  const std::string id = itemIDOf(params);
  if (id.empty()) return;
  // try_emplace leaves text alone that arrived before the announcement.
  items_[id].try_emplace(indexOf(params));
}

std::optional<codexThinkingPayload> codexReasoningSummaryTracker::observeTextDelta(const base::Json& params) {
  std::string delta;
  for (const char* key : {"delta", "textDelta"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      delta = it->get<std::string>();
      break;
    }
  }
  const std::string id = itemIDOf(params);
  if (id.empty() || delta.empty()) return std::nullopt;
  const int64_t index = indexOf(params);
  std::string& text = items_[id][index];
  // The stored text stays untrimmed so that spaces between deltas survive: "Plan " and "it" make
  // "Plan it". Only the copy sent out is trimmed, and while that is empty nothing is reported.
  text += delta;
  std::string trimmed = base::trimSpaceCopy(text);
  if (trimmed.empty()) return std::nullopt;
  return codexThinkingPayload{id, index, std::move(trimmed), std::move(delta), false};
}

std::vector<codexThinkingPayload> codexReasoningSummaryTracker::completeItem(const base::Json& params,
                                                                            const base::Json& item) {
  if (feed::codexCanonicalItemType(feed::codexItemKind(item)) != "reasoning") return {};
  const std::string id = feed::codexFirstNonEmpty({feed::codexFieldString(item, {"id"}), itemIDOf(params)});
  if (id.empty()) return {};
  std::map<int64_t, std::string> parts;
  if (auto it = items_.find(id); it != items_.end()) {
    parts = std::move(it->second);
    // The item is forgotten here, so completeAll cannot report it a second time.
    items_.erase(it);
  }
  auto summary = item.find("summary");
  if (summary != item.end()) {
    // The final summary replaces streamed text index by index, and parts it lacks are kept.
    // Streamed "Pla" and "Check" with a summary of ["Plan"] give "Plan" and "Check".
    for (auto& [index, text] : codexReasoningSummaryParts(*summary)) parts[index] = std::move(text);
  }
  return completedCodexThinkingPayloads(id, parts);
}

std::vector<codexThinkingPayload> codexReasoningSummaryTracker::completeAll() {
  std::vector<codexThinkingPayload> out;
  for (const auto& [id, parts] : items_) {
    auto done = completedCodexThinkingPayloads(id, parts);
    out.insert(out.end(), std::make_move_iterator(done.begin()), std::make_move_iterator(done.end()));
  }
  items_.clear();
  return out;
}

// Returns true only if a message was handed to send. A missing callback, a blank item id or blank
// text sends nothing.
bool emitCodexThinking(const codexThinkingPayload& p, const session::StreamCallback& send) {
  if (!send || base::trimSpace(p.itemID).empty() || base::trimSpace(p.text).empty()) return false;
  desktopwire::StreamMessage m;
  m.Type = "thinking";
  m.Content = base::dumpJson(base::Json{{"item_id", p.itemID},
                                        {"summary_index", p.summaryIndex},
                                        {"text", p.text},
                                        {"delta", p.delta},
                                        {"completed", p.completed}});
  send(std::move(m));
  return true;
}

}  // namespace kavrino::codex
