// The Codex turn's live output: working hints, answers, streamed agent text and thinking
// frames, all through the frame coalescer when there is one.
#include "codex/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "codex/frame_coalescer.h"
#include "codex/instructions.h"
#include "codex/live_text.h"
#include "codex/reasoning_summaries.h"
#include "codex/turn_timeline.h"
#include "feed/codex_items.h"
#include "session/session.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

void codexTurn::statusHint(std::string_view labelIn, std::string_view detailIn, std::string_view commandIn,
                           bool progress) {
  std::string label = base::trimSpaceCopy(labelIn), detail = base::trimSpaceCopy(detailIn),
              command = base::trimSpaceCopy(commandIn);
  // No key is stored on this path, so a hint that could not be shown does not suppress a later
  // one.
  if (label.empty() || s_.isKilled() || !opts_.onMessage) return;
  std::string key = "\n" + label + "\n" + detail + "\n" + command;
  key = hintAgentID_ + key;
  // Only the hint sent last is compared: A, A, B, A goes out as A, B, A. The agent id is part of
  // the key, so two agents may show the same words in turn.
  if (key == hintKey_) return;
  hintKey_ = key;
  hintEmitted_ = true;
  if (progress) progressHintEmitted_ = true;
  Json content = {{"label", label}, {"detail", detail}};
  if (!command.empty()) content["command"] = command;
  if (!hintAgentID_.empty()) content["agent_id"] = hintAgentID_;
  sendContent("working_hint", content);
}

// Returns true only when a frame was sent. completeItemText uses that to choose between finalizing
// and discarding the live text.
bool codexTurn::agentText(const std::string& text, const std::string& streamID) {
  auto [processed, handledPlan] = processCodexPlanModeText(s_, text, opts_.onMessage);
  std::string t = base::trimSpaceCopy(processed);
  if (t.empty()) {
    // A plan that was handled counts as the answer although no text is left to send.
    if (handledPlan) answerEmitted_ = true;
    return false;
  }
  if (t == lastAgentText_) return false;
  lastAgentText_ = t;
  degeneration_.noteProgress();
  answerEmitted_ = true;
  // postTurn reads this to decide whether the parent must be continued to answer a playtest
  // result.
  if (playtestOutputSeen_) answeredAfterPlaytest_ = true;
  emittedTexts_.push_back(t);
  if (timeline_) timeline_->noteParentText();
  Json content{{"text", t}};
  if (!streamID.empty()) content["stream_id"] = streamID;
  sendContent("agent_text", content);
  return true;
}

void codexTurn::completeItemText(const std::string& itemID, const std::string& text) {
  // Merges the streamed text with the completed one and stores the result, so later readers see
  // the final version.
  std::string final = feed::codexCompletedAgentMessageText(itemText_[itemID], text);
  itemText_[itemID] = final;
  if (base::trimSpace(final).empty()) {
    if (liveText_) liveText_->discard(itemID);
    return;
  }
  // A waiting playtest report has to reach the chat ahead of the answer.
  flushPlaytestReportBeforeAnswer();
  const bool sent = agentText(final, liveText_ ? liveText_->streamIDFor(itemID) : "");
  if (liveText_) sent ? liveText_->finalized(itemID) : liveText_->discard(itemID);
}

void codexTurn::flushStreamedTexts() {
  for (const auto& id : itemOrder_) {
    // A copy, because completeItemText writes to this same map entry while still holding the
    // argument by reference.
    std::string text = itemText_[id];
    if (!base::trimSpace(text).empty()) completeItemText(id, text);
  }
}

// Thinking frames are coalesced whenever there is a receiver; live text is added only when
// enabled. Its callbacks hold the coalescer, not the turn.
void codexTurn::startOutput() {
  if (!opts_.onMessage) return;
  coalescer_ = codexThinkingFrameCoalescer::create(opts_.onMessage, 150ms, [&s = s_] { return s.isKilled(); });
  if (!codexLiveTextEnabled(s_)) return;
  coalescer_->setTextInterval(50ms);
  unregisterCoalescer_ = coalescer_->registerActive();
  liveText_ = std::make_unique<codexLiveText>(
      true, nextCodexLiveTextFramePrefix(), [c = coalescer_](codexAgentTextDeltaPayload p) { c->queueText(std::move(p)); },
      [c = coalescer_](desktopwire::StreamMessage m) { c->send(std::move(m)); });
}

void codexTurn::finishOutput() {
  // Unregisters first, then flushes what is queued. Clearing the callback lets a second call pass
  // without unregistering twice.
  if (unregisterCoalescer_) unregisterCoalescer_();
  unregisterCoalescer_ = nullptr;
  if (coalescer_) coalescer_->flush();
}

void codexTurn::emitThinking(const std::vector<codexThinkingPayload>& payloads) {
  for (const auto& p : payloads) emitCodexThinking(p, [this](desktopwire::StreamMessage m) { send(std::move(m)); });
}

feed::Emitter codexTurn::dockEmitter() {
  // Dock cards keep their emitter past the turn: it holds what it uses, never the turn.
  if (!opts_.onMessage) return nullptr;
  if (!coalescer_) return opts_.onMessage;
  return [c = coalescer_](desktopwire::StreamMessage m) { c->send(std::move(m)); };
}

}  // namespace kavrino::codex
