// The Codex turn's handling of the app-server's notifications: the turn's scope and clocks,
// errors and retries, streamed deltas, items, and the terminals that end the turn.
#include "codex/turn_state.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "codex/app_server_client.h"
#include "codex/child_threads.h"
#include "codex/error_texts.h"
#include "codex/live_text.h"
#include "codex/models.h"
#include "codex/reasoning_summaries.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/loop_guard_event.h"
#include "codex/supervision/stream_rules.h"
#include "codex/supervision/unavailability_reminders.h"
#include "codex/turn_stages.h"
#include "codex/turn_timeline.h"
#include "feed/codex_items.h"
#include "feed/context_usage.h"
#include "feed/shell_analysis.h"
#include "session/session.h"
#include "sourcecontrol/local_diff_tracker.h"
#include "sourcecontrol/mirror_places.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

// Runs each notification through the same stages: early exits, then scope, clocks and observers,
// then the branch for its method. The observers run before the branch, so a child's event that the
// branch drops has already been counted by them.
void codexTurn::handle(const std::string& methodIn, const Json& params) {
  if (s_.isKilled()) {
    endError(errCodexPromptInterrupted());
    return;
  }
  patchRefusalCheck();
  // Read after patchRefusalCheck, so an end set there holds at once. Notifications that come after
  // the end stop here and move no clock.
  if (turnCompleted_) return;
  childRefusalCheck();
  const std::string method = base::trimSpaceCopy(methodIn);
  if (client_->isRecoveredTurnNotification(params)) return;
  if (method == "mcpServer/startupStatus/updated") {
    // The client's reader recorded it; a user server that failed is named in the chat now.
    client_->emitPendingMCPStartupFailures(opts_.onMessage);
    return;
  }
  // Comes before the childThreads_ lookup below, so whatever it records there already counts for
  // this same notification.
  trackChildren(method, params);
  const std::string conversation = feed::codexProviderConversationID(params);
  const std::string eventTurn = codexAppServerTurnID(params);
  const bool child = !conversation.empty() && childThreads_.count(conversation) > 0;
  // The child test goes first. An event on a thread in childThreads_ is "child"; one on threadID_,
  // or one with no thread whose turn equals initialTurnID_, is "parent"; one with no thread and a
  // different turn stays "other".
  std::string scope = "other";
  if (child) {
    scope = "child";
  } else if (conversation == threadID_ || (conversation.empty() && eventTurn == initialTurnID_)) {
    scope = "parent";
  }
  childBookkeeping(method, params, conversation, eventTurn, child);
  const bool advancing = supervision::codexNotificationAdvancesTurn(method, params, scope, initialTurnID_);
  const TimePoint at = now();
  // Three clocks of rising strictness share one instant: every notification that gets this far
  // moves lastEvent_, advancing ones also move lastProgress_, and those that count as work also
  // move lastWork_.
  lastEvent_ = at;
  diagnostics_.observe(at, method, params, scope);
  openTools_.observe(method, feed::codexFirstNonEmpty({conversation, threadID_}), params);
  if (advancing) {
    lastProgress_ = at;
    if (supervision::codexNotificationIsWork(method, params)) lastWork_ = at;
    if (auto* c = child ? children_.get(conversation, at) : nullptr) {
      c->lastProgress = at;
      if (supervision::codexNotificationIsWork(method, params)) c->lastWork = at;
    }
    if (scope == "parent") {
      const std::string kind = feed::codexCanonicalItemType(feed::codexItemKind(feed::codexNotificationItem(params)));
      // Items of these two kinds still move lastProgress_, but they are not taken as activity of
      // the parent itself.
      if (kind != "collab_tool_call" && kind != "subagentactivity") lastParentActivity_ = at;
    }
  }
  if (advancing && method != "error" && method != "turn/started" &&
      !feed::codexItemIsUserMessage(feed::codexNotificationItem(params))) {
    // The stage is entered once for the whole turn, whoever produces the output. The timeline call
    // is not tied to that flag, because a child's event may have set it before the parent produced
    // anything.
    if (!firstOutputSeen_) stages_->enterUntimed("first_output", "method=" + method);
    if (timeline_ && scope == "parent") timeline_->noteStage("first_output");
    firstOutputSeen_ = true;
  }
  // Must stay ahead of the error branch, which sets the flag again: a retry notice that itself
  // counts as advancing still leaves the turn waiting.
  if (advancing) awaitingStreamRetry_ = false;

  if (credits_) {
    // creditsCapture_ sees the event even when there is no spend_; only passing the charge on
    // depends on it.
    if (auto charge = creditsCapture_.observe(method, params); charge && spend_) spend_->noteCredits(*charge);
  }
  if (method == "thread/tokenUsage/updated" && creditsPrefetch_) creditsPrefetch_->trigger();

  if (method == "error") {
    if (child) return;
    std::string message = codexNotificationErrorMessage(params, "Codex stream error");
    // The engine may report a refusal as a retry notice with the body in its details.
    const std::string details = codexNotificationErrorDetails(params);
    // A terminal gateway code ends the turn at once: retrying only repeats the refusal.
    std::optional<base::Error> refusal = gatewayRefusal();
    if (refusal || supervision::isKavrinoGatewayTerminalErrorText(message) ||
        supervision::isKavrinoGatewayTerminalErrorText(details)) {
      // The interrupt gets 1.5 seconds and its failure is only logged, since the turn ends with
      // the refusal either way.
      if (auto r = client_->interruptActiveTurn(1500ms); !r) {
        KLOG("[CODEX] turn/interrupt after gateway rejection failed: {}",
             supervision::codexEngineErrForLog(&r.error()));
      }
      client_->clearActiveTurn();
      // A refusal recorded by the gateway wins over the text of the engine's own message.
      endError(refusal ? *refusal : base::Error(message));
      return;
    }
    if (!codexNotificationWillRetry(params)) {
      endError(base::Error(message));
      return;
    }
    std::string detail(base::trimSpace(message));
    // The prefix is 19 characters long, so "Codex stream error: timeout" becomes "timeout". The
    // default message has no colon and is shown whole.
    if (base::startsWith(detail, "Codex stream error:")) detail = base::trimSpaceCopy(detail.substr(19));
    // The open text belongs to the stream that broke. A retry on some other identified thread must
    // not discard the parent's text.
    if (liveText_ && (scope == "parent" || codexEventUnattributed(conversation, params))) liveText_->discardOpen();
    // The false keeps progressHintEmitted_ unset: a reconnect notice is a hint, but not one that
    // shows progress.
    statusHint("Reconnecting", detail, "", false);
    stages_->noteStreamRetry("codex_will_retry", codexWillRetryText(params));
    if (timeline_) timeline_->noteRetry();
    awaitingStreamRetry_ = true;
  } else if (method == "turn/started") {
    if (!codexShouldCaptureTurnStarted(conversation, threadID_, child) || eventTurn.empty()) return;
    if (!trackedTurnID_.empty() && trackedTurnID_ != eventTurn) {
      KLOG("[CODEX][BILLING] observed turn id changed old={} new={}", base::goQuote(trackedTurnID_),
           base::goQuote(eventTurn));
    }
    // The latest captured start wins. handleTerminal compares terminals with this id and falls
    // back on initialTurnID_ when it has drifted.
    trackedTurnID_ = eventTurn;
  } else if (method == "turn/completed" || method == "turn/aborted") {
    handleTerminal(method, params, conversation);
  } else if (method == "item/agentMessage/delta") {
    if (child) return;
    std::string itemID = feed::codexFieldString(params, {"itemId"});
    std::string delta;
    if (auto it = params.find("delta"); it != params.end() && it->is_string()) delta = it->get<std::string>();
    // Without a plain string delta the text is looked for in content.text, then text, then
    // message.
    if (delta.empty()) {
      std::string contentText;
      if (auto it = params.find("content"); it != params.end() && it->is_object()) {
        contentText = feed::codexFieldString(*it, {"text"});
      }
      delta = feed::codexFirstNonEmpty({contentText, feed::codexFieldString(params, {"text"}),
                                        feed::codexFieldString(params, {"message"})});
    }
    if (itemID.empty() || delta.empty()) return;
    // The id is queued only on its first delta, so "Hel" and "lo" for one item give one entry in
    // itemOrder_ and the text "Hello". flushStreamedTexts relies on this order.
    if (itemText_.find(itemID) == itemText_.end()) itemOrder_.push_back(itemID);
    itemText_[itemID] += delta;
    if (scope == "parent") streamedItems_.insert(itemID);
    // Only the live display is conditional. The text is already stored above, so completion can
    // still send it whole.
    if (liveText_ && !waitingForPlaytest_ && !s_.isKilled() &&
        codexIsParentThreadEvent(conversation, threadID_, eventTurn, trackedTurnID_)) {
      liveText_->observe(itemID, delta);
    }
  } else if (method == "thread/tokenUsage/updated") {
    if (!child) feed::emitCodexContextUsageFromEvent(Json{{"method", method}, {"payload", params}}, opts_.model, opts_.onMessage);
  } else if (method == "item/reasoning/summaryPartAdded" || method == "item/reasoning/summaryTextDelta") {
    if (child) return;
    // Both flags are set before the restart check, so a router restart item counts as reasoning
    // seen although its text is never shown as thinking.
    activityShown_ = true;
    reasoningSeen_ = true;
    if (isCodexRouterRestartItemID(feed::codexFieldString(params, {"itemId"}))) return;
    if (method == "item/reasoning/summaryPartAdded") {
      // A new part only updates the collector; a text delta may yield a payload, which goes out
      // through the coalescer.
      reasoning_.observePartAdded(params);
    } else if (auto p = reasoning_.observeTextDelta(params); p && coalescer_ && !s_.isKilled()) {
      coalescer_->queue(std::move(*p));
    }
  } else if (method == "item/started" || method == "item/completed" ||
             method == "item/commandExecution/terminalInteraction") {
    handleItem(method, params, advancing);
  }
}

// Offers the item to childItem first, then feeds spend, open tools, diffs and hints. Only
// completed items go on to the steering, the loop guard and the text at the end.
void codexTurn::handleItem(const std::string& method, const Json& params, bool) {
  Json item = params.is_object() && params.contains("item") ? params["item"] : Json();
  if (!item.is_object() || item.empty()) return;
  if (!feed::codexItemIsUserMessage(item)) nonUserItemSeen_ = true;
  activityShown_ = true;
  const std::string itemID = feed::codexFirstNonEmpty(
      {feed::codexFieldString(params, {"itemId"}), feed::codexFieldString(item, {"id"})});
  const bool completed = method == "item/completed";
  const std::string thread = feed::codexFirstNonEmpty({feed::codexProviderConversationID(params), threadID_});
  // A true result means the item is fully dealt with. An unclaimed item may still belong to a
  // child thread, which is why the later steps test childThreads_ again.
  if (childItem(method, params, thread, childThreads_.count(thread) > 0)) return;
  noteSpendItem(method, itemID, item, childThreads_.count(thread) == 0);
  if (method == "item/started") openTools_.started(thread, itemID, item);
  if (completed && !itemID.empty()) openTools_.completed(itemID);
  // Script edits the agent makes outside the source-control tools: shown as diffs while
  // the turn runs, and their place mirrors remembered for the turn-end collection.
  if (method == "item/started" || completed) {
    std::string session;
    int64_t index = 0;
    {
      // The lock covers only the two copies; the diff work below runs without it.
      std::lock_guard lock(s_.mu);
      session = base::trimSpaceCopy(s_.sessionID);
      index = s_.messageIndex;
    }
    if (completed) {
      auto [emitted, skipped] = localDiffs_.observeCompleted(session, index, params, item);
      if (emitted > 0 || skipped > 0) {
        KLOG("[CODEX] local script diffs item={} emitted={} skipped={}", base::goQuote(itemID), emitted, skipped);
      }
      sourcecontrol::codexNoteMirrorPlacesInItem(session, item);
    } else {
      localDiffs_.observeStarted(session, params, item);
    }
  }
  // Has to read streamedItems_ before the insert further down. The item's start raises the notice,
  // and its completion then finds the id and stays quiet.
  if (isCodexRouterRestartItemID(itemID) && streamedItems_.count(itemID) == 0) {
    stages_->noteStreamRetry("router_restart_notice", "Connection to the model dropped — retrying…");
  }
  if (completed) {
    if (feed::codexCompletedParentToolWork(item, false)) parentToolWork_ = true;
  }
  const char* event = method == "item/started" ? "item.started" : completed ? "item.completed" : "item.updated";
  feed::StatusHint h = feed::codexWorkingHint(item, event);
  if (h.present) statusHint(h.label, h.detail, feed::codexStudioCommandFromItem(item));
  if (!itemID.empty()) streamedItems_.insert(itemID);
  const std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  // postTurn reads this flag: a turn that only reasoned and gave no answer can be asked for a
  // final summary.
  if (type == "reasoning" && completed) reasoningSeen_ = true;
  if (type == "reasoning" && completed && childThreads_.count(thread) == 0 && !s_.isKilled()) {
    emitThinking(reasoning_.completeItem(params, item));
  }
  if (!completed) return;
  if (childThreads_.count(thread) == 0) {
    if (supervision::codexIsLunaModel(opts_.model)) {
      auto [activeThread, activeTurn] = client_->activeTurn();
      supervision::maybeSteerLunaOffShell(s_, client_, activeThread, activeTurn, item);
    }
    parentLoopGuard(item, type);
    // The loop guard can end the turn, and the text of the item that triggered it must not follow
    // that end.
    if (turnCompleted_) return;
  }
  if (type == "error") {
    if (s_.isKilled()) return;
    // Going through agentText makes the error text count as an answer, so postTurn will not report
    // a turn without text.
    agentText(feed::codexFirstNonEmpty({feed::codexFieldString(item, {"message"}), feed::codexFieldString(item, {"text"})}));
  } else if (type == "agent_message") {
    // Covers a message that arrived without deltas. The lookup has to precede completeItemText,
    // whose itemText_[itemID] creates the entry.
    if (!itemID.empty() && itemText_.find(itemID) == itemText_.end()) itemOrder_.push_back(itemID);
    completeItemText(itemID, feed::codexExtractAgentMessageText(item));
  }
}

void codexTurn::handleTerminal(const std::string& method, const Json& params, const std::string& conversation) {
  std::string eventTurn = codexAppServerTurnID(params);
  bool accepted = codexShouldAcceptTurnTerminalEvent(threadID_, conversation, trackedTurnID_, initialTurnID_,
                                                     childThreads_, eventTurn);
  if (method == "turn/completed") {
    KLOG("[CODEX][BILLING] turn/completed observed active_thread={} notification_thread={} current_turn={} "
         "completed_turn={} accepted={}",
         base::goQuote(threadID_), base::goQuote(conversation), base::goQuote(trackedTurnID_),
         base::goQuote(eventTurn), accepted);
  }
  if (!accepted) {
    // Held for the watchdog's quiet-time replay; a terminal naming a thread never is.
    if (codexShouldCacheRejectedTerminal(conversation, childThreads_)) {
      rejectedTerminal_.emplace(method, params);
      rejectedTerminalAt_ = now();
    } else {
      // A refused terminal that may not be held also drops the one held earlier, so an outdated
      // one cannot be replayed.
      rejectedTerminal_.reset();
    }
    return;
  }
  if (conversation.empty() && !initialTurnID_.empty() && eventTurn == initialTurnID_ && eventTurn != trackedTurnID_) {
    KLOG("[CODEX] Accepting turn terminal via initial turn id match (tracked turn id was contaminated) initial={} "
         "tracked={}",
         base::goQuote(initialTurnID_), base::goQuote(trackedTurnID_));
    // With initial "t1", tracked "t9" and a terminal for "t1", tracking returns to "t1" before
    // completeTurn compares the ids and before billing uses them.
    trackedTurnID_ = eventTurn;
  }
  if (method == "turn/completed") {
    const Json* turn = &params;
    // The body is the nested turn object when it has content, otherwise the params themselves.
    if (auto it = params.find("turn"); it != params.end() && it->is_object() && !it->empty()) turn = &*it;
    completeTurn(*turn, eventTurn);
    return;
  }
  abortTurn(params);
}

void codexTurn::completeTurn(const Json& turn, const std::string& turnID) {
  // A mismatch is only logged, because handleTerminal has already decided to accept the terminal.
  if (!trackedTurnID_.empty() && trackedTurnID_ != turnID) {
    KLOG("[CODEX] Accepting top-level turn/completed despite turn ID mismatch expected={} actual={}",
         base::goQuote(trackedTurnID_), base::goQuote(turnID));
  } else if (trackedTurnID_.empty()) {
    trackedTurnID_ = turnID;
  }
  if (!answerEmitted_) flushStreamedTexts();
  // Tested a second time because the flush may just have sent the answer. The turn's own text is
  // the last resort, used when nothing streamed could be sent.
  if (!answerEmitted_) {
    if (std::string t = feed::codexExtractAgentMessageText(turn); !t.empty()) agentText(t);
  }
  if (!s_.isKilled()) emitThinking(reasoning_.completeAll());
  if (turn.is_object()) {
    if (auto it = turn.find("error"); it != turn.end() && it->is_object()) {
      std::string message = feed::codexFieldString(*it, {"message"});
      // An error with a message ends the turn as failed even if text was already sent. An error
      // object without a message is passed over and the turn completes.
      if (!message.empty()) {
        endError(base::Error(message));
        return;
      }
    }
  }
  client_->clearActiveTurn();
  // While the turn is held for its children turnCompleted_ stays false, so handle keeps taking
  // their notifications.
  if (holdForChildren()) return;
  sendPlaytestReport();
  turnCompleted_ = true;
}

void codexTurn::abortTurn(const Json& params) {
  client_->clearActiveTurn();
  std::string turnMessage;
  if (auto it = params.find("turn"); it != params.end() && it->is_object()) {
    turnMessage = feed::codexFieldString(*it, {"message"});
  }
  // The message on the notification goes first, then the one inside its turn, then the fixed text.
  endError(base::Error(feed::codexFirstNonEmpty(
      {feed::codexFieldString(params, {"message"}), turnMessage, "Codex turn aborted"})));
}

}  // namespace kavrino::codex
