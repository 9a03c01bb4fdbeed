#include "codex/turn.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "base/quote.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/history.h"
#include "claude/reconstruction.h"
#include "codex/history_items.h"
#include "claude/session.h"
#include "codex/app_server_client.h"
#include "codex/child_threads.h"
#include "codex/context.h"
#include "codex/error_texts.h"
#include "codex/frame_coalescer.h"
#include "codex/instructions.h"
#include "codex/launch.h"
#include "codex/live_text.h"
#include "codex/models.h"
#include "codex/requests.h"
#include "codex/post_turn.h"
#include "codex/turn_end_save_step.h"
#include "codex/supervision/unavailability_reminders.h"
#include "codex/pre_dispatch.h"
#include "codex/reasoning_summaries.h"
#include "codex/supervision/degeneration_guard.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/loop_guard_event.h"
#include "codex/supervision/loop_waiver.h"
#include "codex/supervision/credits_cost.h"
#include "codex/supervision/spend_turn.h"
#include "codex/spend_session.h"
#include "codex/supervision/open_tools.h"
#include "codex/supervision/stream_diagnostics.h"
#include "codex/supervision/stream_rules.h"
#include "codex/supervision/turn_services.h"
#include "codex/turn_proxy.h"
#include "codex/turn_stages.h"
#include "codex/turn_timeline.h"
#include "codex/watchdogs.h"
#include "base/clock.h"
#include "base/thread.h"
#include "feed/shell_analysis.h"
#include "feed/codex_items.h"
#include "feed/codex_child_agents.h"
#include "feed/codex_dock.h"
#include "desktop/prompt_handler.h"
#include "feed/context_usage.h"
#include "runtimes/codex_config_recovery.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_launch_log.h"
#include "sourcecontrol/local_diff_tracker.h"
#include "sourcecontrol/mirror_places.h"

namespace kavrino::codex {

using base::Json;
using namespace std::chrono_literals;

const base::Error& errCodexPromptInterrupted() {
  static const base::Error e("codex prompt interrupted", "codex_prompt_interrupted");
  return e;
}

base::Error codexPartialResponseError(base::Error cause) {
  base::Error e = base::wrap(std::move(cause), "");
  e.withKind(kCodexPartialResponseKind);
  return e;
}

const char* const kCodexStreamSilenceText =
    "The AI stream went silent and the turn was ended. Your progress was saved — please try again.";
const char* const kCodexNoAssistantText = "Codex completed the turn without returning any assistant text.";
const char* const kCodexEngineEndedText =
    "The AI engine stopped unexpectedly. Your progress was saved — please send your message again.";

base::Error codexEngineEndedError(const base::Error& cause) {
  KLOG("[CODEX] app-server ended mid-turn: {}", supervision::codexEngineErrForLog(&cause));
  return base::Error(kCodexEngineEndedText, std::string(kCodexEngineEndedKind));
}

std::string codexNotificationErrorDetails(const Json& params) {
  if (!params.is_object()) return "";
  for (const Json* obj : {&params, params.contains("error") ? &params["error"] : nullptr}) {
    if (!obj || !obj->is_object()) continue;
    for (const char* key : {"additionalDetails", "additional_details"}) {
      auto it = obj->find(key);
      if (it != obj->end() && it->is_string()) return base::trimSpaceCopy(it->get_ref<const std::string&>());
    }
  }
  return "";
}

const char* const kCodexApplyPatchThrashStopText =
    "I stopped this turn after three apply_patch refusals. These happen when a patch would change nothing, when the "
    "same patch content is repeated, or when too many consecutive edits land on one script. Earlier edits in this turn "
    "may have changed files and nothing was rolled back — please check the affected scripts and tell me what to "
    "adjust.";

std::vector<std::string> codexRequiredMCPServers(const std::string& kavrinoServerName, bool credits) {
  std::vector<std::string> out = {base::trimSpace(kavrinoServerName).empty() ? std::string("kavrino")
                                                                            : base::trimSpaceCopy(kavrinoServerName)};
  if (credits) out.push_back("kavrino_harness");
  return out;
}

base::Error codexMCPReadinessRefusal(const std::string& server, bool afterRestart, const base::Error& cause) {
  const bool harness = base::trimSpace(server) == "kavrino_harness";
  std::string text = fmt::format("{} are not available {}; refusing to send {}",
                                 harness ? "Kavrino Harness MCP tools" : "Kavrino MCP tools",
                                 afterRestart ? "after restarting the Codex app-server" : "in Codex app-server",
                                 harness ? "a managed credits turn without harness tools" : "a Studio turn without tools");
  return base::wrap(cause, text);
}

std::chrono::nanoseconds codexResumeBudget(int64_t rolloutBytes) {
  if (rolloutBytes <= 0) return 90s;
  double mib = static_cast<double>(rolloutBytes) / 1048576.0;
  auto budget = 90s + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(20.0 * mib));
  return std::min<std::chrono::nanoseconds>(budget, 300s);
}

namespace {

// Everything one call of the turn keeps.
class codexTurn {
 public:
  codexTurn(claude::ClaudeSession& s, bool credits, codexTurnOptions opts)
      : s_(s), credits_(credits), opts_(std::move(opts)) {}

  base::Status run(const std::string& promptIn, const std::string& userText,
                   const std::vector<desktopwire::PromptImage>& images);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  static TimePoint now() { return base::clock().steadyNow(); }

  base::Status runFrame(const std::string& promptIn, const std::string& userText,
                        const std::vector<desktopwire::PromptImage>& images);
  base::Status postTurn();
  // A set-up error after the pre-dispatch guard restarted or aborted names the stuck stage.
  base::Error setupError(base::Error e) { return guard_ ? guard_->abortError(std::move(e)) : std::move(e); }
  struct ThreadSetup {
    Json result;
    std::string input;
  };

  // --- output path
  void send(desktopwire::StreamMessage m) {
    if (!opts_.onMessage || s_.isKilled()) return;
    if (coalescer_) {
      coalescer_->send(std::move(m));
      return;
    }
    opts_.onMessage(std::move(m));
  }
  void sendContent(const char* type, const Json& content) {
    desktopwire::StreamMessage m;
    m.Type = type;
    m.Content = base::dumpJson(content);
    send(std::move(m));
  }
  void statusHint(std::string_view label, std::string_view detail, std::string_view command, bool progress = true);
  bool agentText(const std::string& text, const std::string& streamID = "");
  void completeItemText(const std::string& itemID, const std::string& text);
  void flushStreamedTexts();

  // --- set-up
  base::Result<ThreadSetup> setUpThread(const std::string& threadID, const std::string& prompt);
  base::Result<Json> startOrResume(const std::string& threadID, const std::string& prompt, std::string& input);
  base::Result<Json> resumeAttempt(const std::string& threadID, int attempt, const char* stage);
  // Configuration recovery: whether it applies to err, the resume step's refusal, and the
  // recovery of a failed set-up (nullopt: not handled, the engine's error stands).
  bool configRecoveryApplies(const base::Error& err);
  std::optional<base::Error> resumeConfigRefusal(const base::Error& err, bool afterRetries);
  std::optional<base::Result<ThreadSetup>> recoverConfig(const base::Error& err, const std::string& threadID,
                                                        const std::string& prompt);
  base::Status mcpReadinessGate(const std::string& prompt, std::string& input);
  base::Status checkServer(const std::string& server);
  base::Status restartForServer(const std::string& server, const std::string& prompt, std::string& input);
  void recordThread(const std::string& threadID);
  void logHealth() { runtimes::logCodexMCPHealth(healthLog_); }

  // --- loop
  void handle(const std::string& method, const Json& params);
  void handleItem(const std::string& method, const Json& params, bool advancing);
  void handleTerminal(const std::string& method, const Json& params, const std::string& conversation);
  void completeTurn(const Json& turn, const std::string& turnID);
  void abortTurn(const Json& params);
  void parentLoopGuard(const Json& item, const std::string& type);
  void tick();
  void endDeadAir(const codexDeadAir& d);
  void replayRejectedTerminal();
  void handleReconcile(const supervision::codexTurnReconcileResult& r);
  std::string scopeOf(const Json& params, std::string& conversation) const;
  void recordAssistantHistory();
  void endError(base::Error e) {
    if (!turnError_) turnError_ = std::move(e);
  }
  // The gateway's own sentence when it refused this turn's request; nullopt when it did not.
  std::optional<base::Error> gatewayRefusal();

  claude::ClaudeSession& s_;
  const bool credits_;
  codexTurnOptions opts_;
  CodexClientPtr client_;
  std::string healthLog_;
  std::string instructions_;
  std::string projectDir_;
  std::string threadID_;
  bool restartedForReadiness_ = false;

  std::string initialTurnID_, trackedTurnID_;
  std::optional<base::Error> turnError_;
  bool turnCompleted_ = false;
  bool answerEmitted_ = false, hintEmitted_ = false, progressHintEmitted_ = false;
  bool activityShown_ = false, nonUserItemSeen_ = false, parentToolWork_ = false, reasoningSeen_ = false;
  bool firstOutputSeen_ = false, awaitingStreamRetry_ = false;
  std::string lastAgentText_, hintKey_;
  std::vector<std::string> emittedTexts_;
  std::map<std::string, std::string> itemText_;
  std::vector<std::string> itemOrder_;
  std::set<std::string> streamedItems_;
  std::set<std::string> childThreads_;  // filled once child agents are tracked
  std::set<std::string> playtestThreads_;
  std::optional<std::pair<std::string, Json>> rejectedTerminal_;

  // Supervision of this frame.
  std::shared_ptr<codexTurnStages> stages_;
  std::shared_ptr<codexTurnTimeline> timeline_;  // the prompt's, when one is measured
  // Credits turns through the turn proxy: the proxy marks the frame's first model request.
  std::shared_ptr<codexDispatchWatch> dispatchWatch_;
  std::shared_ptr<codexTurnProxy> dispatchProxy_;
  bool userFrame_ = false;  // the frame carries the user's text or images
  std::shared_ptr<codexPreDispatchGuard> guard_;
  supervision::codexStreamDiagnostics diagnostics_;
  supervision::codexOpenToolTracker openTools_;
  supervision::codexDegenerationGuard degeneration_;
  sourcecontrol::codexLocalScriptDiffTracker localDiffs_;
  TimePoint lastEvent_{}, lastProgress_{}, lastWork_{}, lastParentActivity_{};
  TimePoint dispatchWaitStart_{}, rejectedTerminalAt_{}, lastReconcileStart_{};
  bool reconcilePending_ = false;
  std::shared_ptr<supervision::codexReconcileQueue> reconcileAnswer_;
  std::shared_ptr<supervision::codexRolloutRecovery> recovery_ = std::make_shared<supervision::codexRolloutRecovery>();
  std::string sessionKey_;
  const TimePoint turnBeganAt_ = now();
  bool waiverRequested_ = false;  // at most one loop waiver per attempt
  // Credits: the prompt's spend checkpoint, the charges the engine passed on, the prefetch.
  std::shared_ptr<supervision::codexSpendCheckpoint> spend_;
  int textsAtSpendFire_ = 0;
  supervision::codexCreditsCapture creditsCapture_;
  std::shared_ptr<supervision::kavrinoCreditsPrefetcher> creditsPrefetch_;
  // True when the spend checkpoint stopped the attempt.
  bool spendCheckpointStep();
  void noteSpendItem(const std::string& method, const std::string& itemID, const Json& item, bool parent);
  void reportCreditsCost(bool capturedCounts);

  // Streamed output: the frame coalescer, live agent text and reasoning summaries.
  void startOutput();
  void finishOutput();
  void emitThinking(const std::vector<codexThinkingPayload>& payloads);
  codexFrameCoalescerPtr coalescer_;
  std::function<void()> unregisterCoalescer_;
  codexLiveTextPtr liveText_;
  codexReasoningSummaryTracker reasoning_;

  // Child agents: tracking, dock cards, the hold of the parent's end, the playtest report.
  void trackChildren(const std::string& method, const Json& params);
  void childBookkeeping(const std::string& method, const Json& params, const std::string& conversation,
                        const std::string& eventTurn, bool child);
  // True when the item is a child's and not the parent's to show.
  bool childItem(const std::string& method, const Json& params, const std::string& thread, bool child);
  bool holdForChildren();
  void childDeadAir(TimePoint at);
  void childLoopGuard(const Json& item, const std::string& thread);
  void patchRefusalCheck();
  void childRefusalCheck();
  // Stops one child alone and shows its card stopped with the reason for the user.
  void stopChild(feed::codexChildAgent* c, const std::string& reason, const std::string& cardError);
  void endHoldWhenNoChildRuns();
  std::map<std::string, supervision::codexDegenerationGuard> childGuards_;  // beside each child record
  feed::codexChildAgents::InterruptTurn childInterrupt();
  void settleChildren();
  void sendPlaytestReport();
  void flushPlaytestReportBeforeAnswer();
  feed::Emitter dockEmitter();
  feed::codexChildAgents children_;
  bool heldForChildren_ = false, waitHintSent_ = false, dockFinished_ = false;
  bool waitingForPlaytest_ = false, playtestFinished_ = false, playtestReportSent_ = false;
  std::string hintAgentID_;  // the docked child the current notification belongs to
  // The playtest runner's result: held, then sent once; the parent must answer after it.
  void holdPlaytestReport(const std::string& text);
  bool playtestOutputSeen_ = false, answeredAfterPlaytest_ = false;
  std::string lastPlaytestResult_;
  std::string pendingPlaytestReport_;
};

void codexTurn::statusHint(std::string_view labelIn, std::string_view detailIn, std::string_view commandIn,
                           bool progress) {
  std::string label = base::trimSpaceCopy(labelIn), detail = base::trimSpaceCopy(detailIn),
              command = base::trimSpaceCopy(commandIn);
  if (label.empty() || s_.isKilled() || !opts_.onMessage) return;
  std::string key = "\n" + label + "\n" + detail + "\n" + command;
  key = hintAgentID_ + key;
  if (key == hintKey_) return;
  hintKey_ = key;
  hintEmitted_ = true;
  if (progress) progressHintEmitted_ = true;
  Json content = {{"label", label}, {"detail", detail}};
  if (!command.empty()) content["command"] = command;
  if (!hintAgentID_.empty()) content["agent_id"] = hintAgentID_;
  sendContent("working_hint", content);
}

bool codexTurn::agentText(const std::string& text, const std::string& streamID) {
  auto [processed, handledPlan] = processCodexPlanModeText(s_, text, opts_.onMessage);
  std::string t = base::trimSpaceCopy(processed);
  if (t.empty()) {
    if (handledPlan) answerEmitted_ = true;
    return false;
  }
  if (t == lastAgentText_) return false;
  lastAgentText_ = t;
  degeneration_.noteProgress();
  answerEmitted_ = true;
  if (playtestOutputSeen_) answeredAfterPlaytest_ = true;
  emittedTexts_.push_back(t);
  if (timeline_) timeline_->noteParentText();
  Json content{{"text", t}};
  if (!streamID.empty()) content["stream_id"] = streamID;
  sendContent("agent_text", content);
  return true;
}

void codexTurn::completeItemText(const std::string& itemID, const std::string& text) {
  std::string final = feed::codexCompletedAgentMessageText(itemText_[itemID], text);
  itemText_[itemID] = final;
  if (base::trimSpace(final).empty()) {
    if (liveText_) liveText_->discard(itemID);
    return;
  }
  flushPlaytestReportBeforeAnswer();
  const bool sent = agentText(final, liveText_ ? liveText_->streamIDFor(itemID) : "");
  if (liveText_) sent ? liveText_->finalized(itemID) : liveText_->discard(itemID);
}

void codexTurn::flushStreamedTexts() {
  for (const auto& id : itemOrder_) {
    std::string text = itemText_[id];
    if (!base::trimSpace(text).empty()) completeItemText(id, text);
  }
}

bool codexTurn::spendCheckpointStep() {
  if (!spend_ || turnCompleted_ || turnError_ || s_.isKilled()) return false;
  auto [activeThread, activeTurn] = client_->activeTurn();
  supervision::codexSpendStep step;
  step.checkpoint = spend_;
  step.emit = opts_.onMessage;
  step.engine = supervision::codexSupervisedEnginePtr(client_);
  step.thread = activeThread;
  step.turn = activeTurn;
  step.assistantTexts = static_cast<int>(emittedTexts_.size());
  step.textsAtFire = &textsAtSpendFire_;
  step.showText = [this](const std::string& text) {
    agentText(text);
    // The stop text is for the user, not the assistant history.
    if (!emittedTexts_.empty() && emittedTexts_.back() == base::trimSpace(text)) emittedTexts_.pop_back();
  };
  step.interrupt = [this] {
    if (auto st = client_->interruptActiveTurn(1500ms); !st) {
      KLOG("[CODEX][SPEND-CHECKPOINT] turn/interrupt failed: {}", st.error().text());
    }
    client_->clearActiveTurn();
    s_.setCodexParentTurnEnded(true);
  };
  if (!supervision::runCodexSpendCheckpointStep(step)) return false;
  turnCompleted_ = true;
  return true;
}

void codexTurn::noteSpendItem(const std::string& method, const std::string& itemID, const Json& item, bool parent) {
  if (!spend_) return;
  if (method == "item/started") {
    if (supervision::codexSpendCheckpointItemIsMutationTool(item)) spend_->noteMutationStarted(itemID);
    return;
  }
  if (method != "item/completed") return;
  spend_->noteMutationDone(itemID);
  if (!parent) return;
  if (supervision::codexSpendCheckpointItemIsChange(item)) {
    spend_->noteChange("tool");
  } else if (supervision::codexItemIsContextCompaction(item)) {
    spend_->noteCompaction(threadID_);
  }
}

void codexTurn::reportCreditsCost(bool capturedCounts) {
  const bool due = credits_ && (turnCompleted_ || answerEmitted_);
  KLOG("[CODEX][BILLING] finalize candidate use_kavrino_credits={} turn_completed={} emitted_agent_text={} "
       "playtest_result={} should_finalize={} turn_id={} model={} route={} captured_events={} captured_total={:.6f}",
       credits_, turnCompleted_, answerEmitted_, playtestReportSent_, due, base::goQuote(trackedTurnID_),
       base::goQuote(opts_.model), base::goQuote(opts_.routePriority), creditsCapture_.count(),
       creditsCapture_.total());
  if (!due) return;
  std::string codexTurnID = trackedTurnID_.empty() ? client_->activeTurn().second : trackedTurnID_;
  std::string billing = base::trimSpaceCopy(opts_.billingTurnID);
  if (billing.empty()) billing = codexTurnID;
  const bool fullLadder = !childThreads_.empty() || s_.codexBillingTurnSpawnedSubagents(billing);
  supervision::finalizeCodexKavrinoCreditsCost(sessionKey_, billing, codexTurnID, opts_.onMessage, creditsCapture_,
                                               creditsPrefetch_, fullLadder, capturedCounts);
}

void codexTurn::recordAssistantHistory() {
  {
    std::lock_guard lock(s_.mu);
    s_.hasHistory = true;
  }
  if (!s_.history) return;
  for (const auto& t : emittedTexts_) s_.history->AddAssistantText(t);
}

void codexTurn::recordThread(const std::string& threadID) {
  threadID_ = threadID;
  if (spend_) spend_->setParentThread(threadID);
  s_.SetCodexThreadID(threadID);
  s_.MarkCodexThreadKavrinoCreditsMode(credits_);
  client_->setActiveTurn(threadID, "");
}

base::Result<Json> codexTurn::resumeAttempt(const std::string& threadID, int attempt, const char* stage) {
  const int64_t rollout = codexRolloutSizeBytesFast(s_, threadID);
  auto budget = codexBudget(codexResumeBudget(rollout));
  auto start = std::chrono::steady_clock::now();
  auto r = client_->sendRequestWithTimeout(
      "thread/resume",
      buildCodexAppServerThreadParams(projectDir_, opts_.model, opts_.serviceTier, credits_, threadID, instructions_),
      budget);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  auto budgetMS = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  if (r) {
    KLOG("[CODEX][RESUME] ok thread={} attempt={} stage={} duration_ms={} rollout_bytes={} budget_ms={}",
         base::goQuote(threadID), attempt, stage, ms, rollout, budgetMS);
  } else {
    KLOG("[CODEX][RESUME] failed thread={} attempt={} stage={} class={} duration_ms={} rollout_bytes={} budget_ms={} "
         "error={}",
         base::goQuote(threadID), attempt, stage, classifyCodexResumeFailure(&r.error()), ms, rollout, budgetMS,
         supervision::codexEngineErrForLog(&r.error()));
  }
  return r;
}

base::Result<Json> codexTurn::startOrResume(const std::string& threadID, const std::string& prompt, std::string& input) {
  if (base::trimSpace(threadID).empty()) {
    return client_->sendRequestWithTimeout(
        "thread/start",
        buildCodexAppServerThreadParams(projectDir_, opts_.model, opts_.serviceTier, credits_, "", instructions_),
        90s);
  }
  auto r = resumeAttempt(threadID, 1, "initial");
  if (r) return r;
  base::Error err = r.error();
  if (auto refusal = resumeConfigRefusal(err, false)) return base::fail(*refusal);
  std::string cls = classifyCodexResumeFailure(&err);
  if (cls == "transient" || cls == "unknown") {
    r = resumeAttempt(threadID, 2, "in_place_retry");
    if (r) return r;
    err = r.error();
    cls = classifyCodexResumeFailure(&err);
  }
  if (cls == "transient" || cls == "unknown") {
    KLOG("[CODEX][RESUME] relaunching app-server before final resume attempt thread={} class={}: {}",
         base::goQuote(threadID), cls, supervision::codexEngineErrForLog(&err));
    auto relaunched = restartPersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority,
                                                   opts_.billingTurnID);
    if (!relaunched) {
      KLOG("[CODEX][RESUME] app-server relaunch failed thread={}: {}", base::goQuote(threadID),
           relaunched.error().text());
    } else {
      client_ = relaunched->client;
      healthLog_ = relaunched->mcpHealthLogPath;
      client_->drainNotifications();
      r = resumeAttempt(threadID, 3, "after_relaunch");
      if (r) return r;
      err = r.error();
      cls = classifyCodexResumeFailure(&err);
    }
  }
  if (auto refusal = resumeConfigRefusal(err, true)) return base::fail(*refusal);
  // The pre-dispatch restart is not spent before the first dispatch, so the thread is
  // rebuilt for every class here.
  KLOG("[CODEX][RESUME] RECONSTRUCTING thread={} class={} rollout_bytes={} budget_ms={} reason={}",
       base::goQuote(threadID), cls, 0,
       std::chrono::duration_cast<std::chrono::milliseconds>(codexBudget(codexResumeBudget(0))).count(),
       supervision::codexEngineErrForLog(&err));
  input = buildCodexRecoverableResumeFallbackPrompt(s_, prompt);
  auto started = client_->sendRequestWithTimeout(
      "thread/start",
      buildCodexAppServerThreadParams(projectDir_, opts_.model, opts_.serviceTier, credits_, "", instructions_),
      90s);
  if (started) return started;
  return base::fail(base::wrap(started.error(), fmt::format("thread resume failed ({}: {}) and starting a replacement "
                                                            "thread also failed",
                                                            cls, err.text())));
}

bool codexTurn::configRecoveryApplies(const base::Error& err) {
  if (!runtimes::isCodexEngineConfigLoadError(&err) && !runtimes::isCodexThreadActiveWriterError(&err)) return false;
  std::string key;
  {
    std::lock_guard lock(s_.mu);
    key = s_.apiKey;
  }
  return runtimes::codexConfigRecoveryOn(key);
}

std::optional<base::Error> codexTurn::resumeConfigRefusal(const base::Error& err, bool afterRetries) {
  if (!configRecoveryApplies(err)) return std::nullopt;
  if (runtimes::isCodexEngineConfigLoadError(&err)) {
    if (auto refusal = runtimes::codexConfigRefusal(s_, err)) return refusal;
    // Rebuilding the thread cannot help while the configuration does not load.
    if (afterRetries) return err;
    return std::nullopt;
  }
  if (afterRetries) return std::nullopt;
  return base::wrap(err, "this chat is open in another Codex window; close it there and send your message again")
      .withKind("codex_thread_active_writer");
}

std::optional<base::Result<codexTurn::ThreadSetup>> codexTurn::recoverConfig(const base::Error& err,
                                                                            const std::string& threadID,
                                                                            const std::string& prompt) {
  if (!runtimes::isCodexEngineConfigLoadError(&err) || !configRecoveryApplies(err)) return std::nullopt;
  auto again = [&](const claude::CodexEngineClientPtr& client,
                   const std::string& tid) -> base::Result<runtimes::CodexThreadSetup> {
    client_ = std::static_pointer_cast<codexAppServerClient>(client);
    client_->drainNotifications();
    std::string input = buildCodexPromptInput(s_, tid, prompt);
    auto r = startOrResume(tid, prompt, input);
    if (!r) return base::fail(r.error());
    return runtimes::CodexThreadSetup{client, *r, input};
  };
  auto rec = runtimes::recoverFromCodexUserConfigFailure(s_, err, again, threadID, opts_.mcpConfigPath, credits_,
                                                         opts_.routePriority, opts_.billingTurnID, opts_.onMessage);
  if (!rec.handled) return std::nullopt;
  if (!rec.client) return base::Result<ThreadSetup>(base::fail(rec.error.value_or(err)));
  client_ = std::static_pointer_cast<codexAppServerClient>(rec.client);
  healthLog_ = rec.mcpHealthLogPath;
  if (rec.error) {
    logHealth();
    return base::Result<ThreadSetup>(base::fail(supervision::codexClassifyThreadSetupError(
        *rec.error, client_->kavrinoMCPName(), healthLog_, credits_)));
  }
  ThreadSetup setup;
  setup.input = rec.prompt;
  setup.result = rec.threadResponse;
  return base::Result<ThreadSetup>(setup);
}

base::Result<codexTurn::ThreadSetup> codexTurn::setUpThread(const std::string& threadID, const std::string& prompt) {
  ThreadSetup setup;
  setup.input = buildCodexPromptInput(s_, threadID, prompt);
  auto r = startOrResume(threadID, prompt, setup.input);
  if (!r) {
    if (auto recovered = recoverConfig(r.error(), threadID, prompt)) return std::move(*recovered);
    logHealth();
    return base::fail(supervision::codexClassifyThreadSetupError(r.error(), client_->kavrinoMCPName(), healthLog_,
                                                                 credits_));
  }
  setup.result = *r;
  return setup;
}

base::Status codexTurn::checkServer(const std::string& server) {
  auto budget = codexBudget(mcpReadinessBudget(client_.get(), 25s, 10s));
  auto names = waitForMCPServerToolNames(*client_, server, threadID_, budget);
  if (names) {
    KLOG("[CODEX][MCP] readiness server={} status=tools_ready count={}", base::goQuote(server), names->size());
    return {};
  }
  const codexMCPReadinessError& e = names.error();
  if (e.Inconclusive && runtimes::codexMCPServerSuccessfullyServedTools(server, healthLog_)) {
    KLOG("[CODEX][MCP] readiness server={} status=current_launch_tools_confirmed_inconclusive_proceeding err={}",
         base::goQuote(server), base::goQuote(e.text()));
    return {};
  }
  KLOG("[CODEX][MCP] readiness server={} status=unavailable err={} stderr={}", base::goQuote(server),
       base::goQuote(e.text()), base::goQuote(client_->stderrSummaryForLog()));
  logHealth();
  return base::fail(base::Error(e.text(), e.Inconclusive ? "codex_mcp_inconclusive" : "codex_mcp_unavailable"));
}

base::Status codexTurn::restartForServer(const std::string& server, const std::string& prompt, std::string& input) {
  KLOG("[CODEX][MCP] Restarting app-server after readiness failure server={} (alive={})", base::goQuote(server),
       client_->isAlive());
  auto relaunched =
      restartPersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority, opts_.billingTurnID);
  if (!relaunched) {
    const bool harness = base::trimSpace(server) == "kavrino_harness";
    return base::fail(base::wrap(relaunched.error(),
                                 fmt::format("{} were not available, and restarting the Codex app-server failed",
                                             harness ? "Kavrino Harness MCP tools" : "Kavrino MCP tools")));
  }
  client_ = relaunched->client;
  healthLog_ = relaunched->mcpHealthLogPath;
  client_->drainNotifications();
  bool hasHistory;
  {
    std::lock_guard lock(s_.mu);
    hasHistory = s_.hasHistory;
  }
  std::string target = hasHistory ? threadID_ : "";
  auto setup = setUpThread(target, prompt);
  if (!setup) return base::fail(setup.error());
  input = setup->input;
  std::string newThread = codexAppServerThreadID(setup->result);
  if (newThread.empty()) {
    logHealth();
    return base::fail("codex app-server did not return a thread id");
  }
  if (!target.empty() && newThread != target) {
    return base::fail(fmt::format("Codex app-server restart did not resume the existing thread {}; refusing to "
                                  "continue in replacement thread {} without the original context",
                                  base::goQuote(target), base::goQuote(newThread)));
  }
  recordThread(newThread);
  return {};
}

base::Status codexTurn::mcpReadinessGate(const std::string& prompt, std::string& input) {
  for (;;) {
    std::optional<std::pair<std::string, base::Error>> failure;
    for (const auto& server : codexRequiredMCPServers(client_->kavrinoMCPName(), credits_)) {
      if (auto st = checkServer(server); !st) {
        failure.emplace(server, st.error());
        break;
      }
    }
    if (!failure) return {};
    auto& [server, err] = *failure;
    if (restartedForReadiness_) return base::fail(codexMCPReadinessRefusal(server, true, err));
    const bool warranted = !client_->isAlive() || err.kind() == "codex_mcp_inconclusive";
    if (!warranted) return base::fail(codexMCPReadinessRefusal(server, false, err));
    restartedForReadiness_ = true;
    if (auto st = restartForServer(server, prompt, input); !st) return st;
  }
}

void codexTurn::completeTurn(const Json& turn, const std::string& turnID) {
  if (!trackedTurnID_.empty() && trackedTurnID_ != turnID) {
    KLOG("[CODEX] Accepting top-level turn/completed despite turn ID mismatch expected={} actual={}",
         base::goQuote(trackedTurnID_), base::goQuote(turnID));
  } else if (trackedTurnID_.empty()) {
    trackedTurnID_ = turnID;
  }
  if (!answerEmitted_) flushStreamedTexts();
  if (!answerEmitted_) {
    if (std::string t = feed::codexExtractAgentMessageText(turn); !t.empty()) agentText(t);
  }
  if (!s_.isKilled()) emitThinking(reasoning_.completeAll());
  if (turn.is_object()) {
    if (auto it = turn.find("error"); it != turn.end() && it->is_object()) {
      std::string message = feed::codexFieldString(*it, {"message"});
      if (!message.empty()) {
        endError(base::Error(message));
        return;
      }
    }
  }
  client_->clearActiveTurn();
  if (holdForChildren()) return;
  sendPlaytestReport();
  turnCompleted_ = true;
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
      rejectedTerminal_.reset();
    }
    return;
  }
  if (conversation.empty() && !initialTurnID_.empty() && eventTurn == initialTurnID_ && eventTurn != trackedTurnID_) {
    KLOG("[CODEX] Accepting turn terminal via initial turn id match (tracked turn id was contaminated) initial={} "
         "tracked={}",
         base::goQuote(initialTurnID_), base::goQuote(trackedTurnID_));
    trackedTurnID_ = eventTurn;
  }
  if (method == "turn/completed") {
    const Json* turn = &params;
    if (auto it = params.find("turn"); it != params.end() && it->is_object() && !it->empty()) turn = &*it;
    completeTurn(*turn, eventTurn);
    return;
  }
  abortTurn(params);
}

void codexTurn::abortTurn(const Json& params) {
  client_->clearActiveTurn();
  std::string turnMessage;
  if (auto it = params.find("turn"); it != params.end() && it->is_object()) {
    turnMessage = feed::codexFieldString(*it, {"message"});
  }
  endError(base::Error(feed::codexFirstNonEmpty(
      {feed::codexFieldString(params, {"message"}), turnMessage, "Codex turn aborted"})));
}

void codexTurn::parentLoopGuard(const Json& item, const std::string& type) {
  if (type == "reasoning") degeneration_.noteReasoning();
  auto verdict = degeneration_.observeCompletedItem(item);
  if (!verdict) {
    (void)spendCheckpointStep();
    return;
  }
  const std::string fingerprint = base::goQuote(feed::codexTruncate(verdict->fingerprint, 200));
  auto [activeThread, activeTurn] = client_->activeTurn();
  if (degeneration_.takeRepeatNudge(*verdict)) {
    supervision::postCodexLoopGuardEvent(s_.sessionID, sessionKey_, "nudge", opts_.billingTurnID, opts_.model, credits_,
                                         *verdict);
    KLOG("[CODEX][DEGEN] guard={} period={} repeats={} fingerprint={} thread={} turn={}; nudging (stop only if it "
         "repeats again)",
         verdict->guard, verdict->period, verdict->repeats, fingerprint, base::goQuote(activeThread),
         base::goQuote(activeTurn));
    // The task owns what it uses: the turn may be over by the time it runs.
    base::startDetachedOrLog("[CODEX][DEGEN]", "the repeat nudge", [engine = supervision::codexSupervisedEnginePtr(client_),
                                                                     thread = activeThread, turn = activeTurn] {
      auto st = supervision::codexRepeatNudgeSteerSender(engine, thread, turn, supervision::kCodexRepeatNudgeText);
      if (!st) {
        KLOG("[CODEX][DEGEN] repeat nudge not delivered thread={} turn={} err={}", base::goQuote(thread),
             base::goQuote(turn), st.error().text());
      }
    });
    return;
  }
  KLOG("[CODEX][DEGEN] guard={} period={} repeats={} calls={} fingerprint={} thread={} turn={}; interrupting "
       "degenerate turn",
       verdict->guard, verdict->period, verdict->repeats, verdict->calls, fingerprint, base::goQuote(activeThread),
       base::goQuote(activeTurn));
  if (auto st = client_->interruptActiveTurn(1500ms); !st) {
    KLOG("[CODEX][DEGEN] turn/interrupt after degeneration failed: {}", st.error().text());
  }
  client_->clearActiveTurn();
  quarantinePoisonedCodexThread(s_);
  if (answerEmitted_) {
    supervision::postCodexLoopGuardEvent(s_.sessionID, sessionKey_, "quiet_end", opts_.billingTurnID, opts_.model,
                                         credits_, *verdict);
    KLOG("[CODEX][DEGEN] answer already emitted this turn; ending turn without the stop notice");
  } else {
    supervision::postCodexLoopGuardEvent(s_.sessionID, sessionKey_, "stop", opts_.billingTurnID, opts_.model, credits_,
                                         *verdict);
    const std::string notice = supervision::codexDegenerationStopMessageFor(opts_.model, credits_, *verdict);
    agentText(notice);
    // The notice is for the user, not the assistant history.
    if (!emittedTexts_.empty() && emittedTexts_.back() == base::trimSpace(notice)) emittedTexts_.pop_back();
  }
  auto [waiver, waiverOK] = supervision::codexLoopWaiverRequestFromVerdict(opts_.billingTurnID, *verdict);
  supervision::startCodexLoopWaiver(s_, credits_, waiverOK, &waiverRequested_, opts_.onMessage, std::move(waiver));
  turnCompleted_ = true;
}

void codexTurn::endDeadAir(const codexDeadAir& d) {
  const int open = openTools_.open();
  auto [activeThread, activeTurn] = client_->activeTurn();
  KLOG("[CODEX][DEAD-AIR] No active-turn {} for {} (kind={} budget={} awaiting_stream_retry={} open_items={} "
       "reasoning={} thread={} turn={}); ending wedged turn",
       d.kind == "silence" ? "progress" : "model or tool output",
       base::goDuration(std::chrono::round<std::chrono::seconds>(d.elapsed)), d.kind,
       base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d.budget)), awaitingStreamRetry_, open,
       base::goQuote(opts_.reasoningLevel), base::goQuote(threadID_), base::goQuote(initialTurnID_));
  Json diagnostics = diagnostics_.snapshot(now());
  diagnostics["unapproved_mcp_servers"] = client_->unapprovedMCPCount();
  KLOG("[CODEX][DEAD-AIR] diagnostics={}", base::dumpJson(diagnostics));
  if (opts_.onMessage) {
    Json content = Json::object();
    content["diagnostics"] = diagnostics;
    content["budget_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d.budget).count();
    content["silence_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(d.elapsed).count();
    content["dead_air_kind"] = d.kind;
    content["awaiting_stream_retry"] = awaitingStreamRetry_;
    content["open_items"] = open;
    content["reasoning_level"] = opts_.reasoningLevel;
    content["model"] = opts_.model;
    content["turn_stages"] = stages_->summary();
    sendContent("dead_air", content);
  }
  if (auto st = client_->interruptActiveTurn(1500ms); !st) {
    KLOG("[CODEX][DEAD-AIR] turn/interrupt after silence failed: {}", st.error().text());
  }
  client_->clearActiveTurn();
  if (!answerEmitted_) flushStreamedTexts();
  endError(base::Error(kCodexStreamSilenceText, "codex_stream_silence"));
}

void codexTurn::replayRejectedTerminal() {
  auto [method, params] = *rejectedTerminal_;
  rejectedTerminal_.reset();
  KLOG("[CODEX] Accepting previously rejected turn terminal after {} of stream silence",
       base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(now() - lastEvent_)));
  if (method == "turn/aborted") {
    abortTurn(params);
    return;
  }
  const Json* turn = &params;
  if (auto it = params.find("turn"); it != params.end() && it->is_object() && !it->empty()) turn = &*it;
  completeTurn(*turn, feed::codexFirstNonEmpty({feed::codexFieldString(params, {"turnId"}),
                                                feed::codexFieldString(*turn, {"id"})}));
}

void codexTurn::handleReconcile(const supervision::codexTurnReconcileResult& r) {
  reconcilePending_ = false;
  reconcileAnswer_.reset();
  if (r.turn.is_null()) {
    if (r.err) KLOG("[CODEX] Terminal reconciliation unavailable: {}", r.err->text());
    return;
  }
  if (s_.isKilled() || turnCompleted_ || turnError_) return;
  const std::string status = feed::codexFieldString(r.turn, {"status"});
  client_->rememberRecoveredTurn(threadID_, initialTurnID_);
  KLOG("[CODEX] Recovered terminal status={} for the active turn via {} runtime_status={}", base::goQuote(status),
       r.source, base::goQuote(r.runtimeStatus));
  for (const auto& text : supervision::codexReconciledAgentMessages(r.turn, emittedTexts_)) agentText(text);
  if (status == "completed") {
    completeTurn(Json::object(), feed::codexFirstNonEmpty({trackedTurnID_, initialTurnID_}));
  } else if (status == "interrupted") {
    abortTurn(Json::object());
  } else {
    std::string message;
    if (auto it = r.turn.find("error"); it != r.turn.end() && it->is_object()) {
      message = feed::codexFieldString(*it, {"message"});
    }
    client_->clearActiveTurn();
    endError(base::Error(feed::codexFirstNonEmpty({message, "Codex turn failed"})));
  }
}

std::optional<base::Error> codexTurn::gatewayRefusal() {
  auto rejection = codexGatewayTerminalError(s_, turnBeganAt_, opts_.billingTurnID, threadID_);
  if (!rejection) return std::nullopt;
  return rejection->userError().withKind(std::string(kCodexGatewayRefusalKind));
}

void codexTurn::tick() {
  if (spendCheckpointStep()) return;
  codexWatchdogState st;
  st.lastEvent = lastEvent_;
  st.lastProgress = lastProgress_;
  st.lastWork = lastWork_;
  st.lastParentActivity = lastParentActivity_;
  st.dispatchWaitStart = dispatchWaitStart_;
  st.rejectedTerminalAt = rejectedTerminalAt_;
  st.lastReconcileStart = lastReconcileStart_;
  st.reconcilePending = reconcilePending_;
  st.hasInitialTurn = !initialTurnID_.empty();
  st.parentCompleted = turnCompleted_;
  st.awaitingStreamRetry = awaitingStreamRetry_;
  st.hasCachedTerminal = rejectedTerminal_.has_value();
  st.openItems = openTools_.open();
  st.active = firstOutputSeen_ || !childThreads_.empty() || st.openItems > 0;
  st.reasoningLevel = opts_.reasoningLevel;
  st.hasDispatchWatch = dispatchWatch_ != nullptr;
  st.dispatched = dispatchWatch_ && dispatchWatch_->dispatched();
  const TimePoint at = now();
  codexWatchdogDecision d = codexWatchdogTick(st, at);
  if (d.preDispatchStalled && dispatchProxy_ && dispatchProxy_->fenceStalledEngine(dispatchWatch_)) {
    // The engine never sent its model request: its generation is retired at the proxy,
    // so a late request is refused rather than billed, and the driver relaunches.
    KLOG("[CODEX][PRE-DISPATCH] no model request {} after turn/start; fencing the engine (session={})",
         base::goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d.dispatchWait)), s_.sessionID);
    auto stuck = std::make_shared<codexPreDispatchStuck>();
    stuck->stage = codexPreDispatchStagePhrase("await_dispatch");
    stuck->accepted = true;
    stuck->userFrame = userFrame_;
    stuck->engine = client_;
    endError(codexPreDispatchStuckError(stuck));
    return;
  }
  if (d.startReconcile) {
    lastReconcileStart_ = at;
    reconcilePending_ = true;
    reconcileAnswer_ = client_->reconcileTurnAsync(threadID_, initialTurnID_, recovery_);
  }
  // A gateway rejection the engine never acted on ends the turn with the rejection's text.
  if (auto rejection = codexGatewayTerminalError(s_, turnBeganAt_, opts_.billingTurnID, threadID_);
      rejection && at - rejection->at >= codexBudget(10s) && lastWork_ <= rejection->at) {
    KLOG("[CODEX] gateway rejected the turn's request code={} {} ago and codex never ended the turn; ending it",
         base::goQuote(rejection->code),
         base::goDuration(std::chrono::duration_cast<std::chrono::seconds>(at - rejection->at)));
    if (auto r = client_->interruptActiveTurn(1500ms); !r) {
      KLOG("[CODEX] turn/interrupt after gateway rejection failed: {}", r.error().text());
    }
    client_->clearActiveTurn();
    endError(rejection->userError().withKind(std::string(kCodexGatewayRefusalKind)));
    return;
  }
  if (!d.preDispatchStalled) childDeadAir(at);
  if (turnCompleted_) return;
  if (d.deadAir.expired) {
    endDeadAir(d.deadAir);
  } else if (d.replayTerminal && rejectedTerminal_) {
    replayRejectedTerminal();
  }
}

void codexTurn::handleItem(const std::string& method, const Json& params, bool) {
  Json item = params.is_object() && params.contains("item") ? params["item"] : Json();
  if (!item.is_object() || item.empty()) return;
  if (!feed::codexItemIsUserMessage(item)) nonUserItemSeen_ = true;
  activityShown_ = true;
  const std::string itemID = feed::codexFirstNonEmpty(
      {feed::codexFieldString(params, {"itemId"}), feed::codexFieldString(item, {"id"})});
  const bool completed = method == "item/completed";
  const std::string thread = feed::codexFirstNonEmpty({feed::codexProviderConversationID(params), threadID_});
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
    if (turnCompleted_) return;
  }
  if (type == "error") {
    if (s_.isKilled()) return;
    agentText(feed::codexFirstNonEmpty({feed::codexFieldString(item, {"message"}), feed::codexFieldString(item, {"text"})}));
  } else if (type == "agent_message") {
    if (!itemID.empty() && itemText_.find(itemID) == itemText_.end()) itemOrder_.push_back(itemID);
    completeItemText(itemID, feed::codexExtractAgentMessageText(item));
  }
}

void codexTurn::handle(const std::string& methodIn, const Json& params) {
  if (s_.isKilled()) {
    endError(errCodexPromptInterrupted());
    return;
  }
  patchRefusalCheck();
  if (turnCompleted_) return;
  childRefusalCheck();
  const std::string method = base::trimSpaceCopy(methodIn);
  if (client_->isRecoveredTurnNotification(params)) return;
  if (method == "mcpServer/startupStatus/updated") {
    // The client's reader recorded it; a user server that failed is named in the chat now.
    client_->emitPendingMCPStartupFailures(opts_.onMessage);
    return;
  }
  trackChildren(method, params);
  const std::string conversation = feed::codexProviderConversationID(params);
  const std::string eventTurn = codexAppServerTurnID(params);
  const bool child = !conversation.empty() && childThreads_.count(conversation) > 0;
  std::string scope = "other";
  if (child) {
    scope = "child";
  } else if (conversation == threadID_ || (conversation.empty() && eventTurn == initialTurnID_)) {
    scope = "parent";
  }
  childBookkeeping(method, params, conversation, eventTurn, child);
  const bool advancing = supervision::codexNotificationAdvancesTurn(method, params, scope, initialTurnID_);
  const TimePoint at = now();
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
      if (kind != "collab_tool_call" && kind != "subagentactivity") lastParentActivity_ = at;
    }
  }
  if (advancing && method != "error" && method != "turn/started" &&
      !feed::codexItemIsUserMessage(feed::codexNotificationItem(params))) {
    if (!firstOutputSeen_) stages_->enterUntimed("first_output", "method=" + method);
    if (timeline_ && scope == "parent") timeline_->noteStage("first_output");
    firstOutputSeen_ = true;
  }
  if (advancing) awaitingStreamRetry_ = false;

  if (credits_) {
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
      if (auto r = client_->interruptActiveTurn(1500ms); !r) {
        KLOG("[CODEX] turn/interrupt after gateway rejection failed: {}", r.error().text());
      }
      client_->clearActiveTurn();
      endError(refusal ? *refusal : base::Error(message));
      return;
    }
    if (!codexNotificationWillRetry(params)) {
      endError(base::Error(message));
      return;
    }
    std::string detail(base::trimSpace(message));
    if (base::startsWith(detail, "Codex stream error:")) detail = base::trimSpaceCopy(detail.substr(19));
    if (liveText_ && (scope == "parent" || codexEventUnattributed(conversation, params))) liveText_->discardOpen();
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
    trackedTurnID_ = eventTurn;
  } else if (method == "turn/completed" || method == "turn/aborted") {
    handleTerminal(method, params, conversation);
  } else if (method == "item/agentMessage/delta") {
    if (child) return;
    std::string itemID = feed::codexFieldString(params, {"itemId"});
    std::string delta;
    if (auto it = params.find("delta"); it != params.end() && it->is_string()) delta = it->get<std::string>();
    if (delta.empty()) {
      std::string contentText;
      if (auto it = params.find("content"); it != params.end() && it->is_object()) {
        contentText = feed::codexFieldString(*it, {"text"});
      }
      delta = feed::codexFirstNonEmpty({contentText, feed::codexFieldString(params, {"text"}),
                                        feed::codexFieldString(params, {"message"})});
    }
    if (itemID.empty() || delta.empty()) return;
    if (itemText_.find(itemID) == itemText_.end()) itemOrder_.push_back(itemID);
    itemText_[itemID] += delta;
    if (scope == "parent") streamedItems_.insert(itemID);
    if (liveText_ && !waitingForPlaytest_ && !s_.isKilled() &&
        codexIsParentThreadEvent(conversation, threadID_, eventTurn, trackedTurnID_)) {
      liveText_->observe(itemID, delta);
    }
  } else if (method == "thread/tokenUsage/updated") {
    if (!child) feed::emitCodexContextUsageFromEvent(Json{{"method", method}, {"payload", params}}, opts_.model, opts_.onMessage);
  } else if (method == "item/reasoning/summaryPartAdded" || method == "item/reasoning/summaryTextDelta") {
    if (child) return;
    activityShown_ = true;
    reasoningSeen_ = true;
    if (isCodexRouterRestartItemID(feed::codexFieldString(params, {"itemId"}))) return;
    if (method == "item/reasoning/summaryPartAdded") {
      reasoning_.observePartAdded(params);
    } else if (auto p = reasoning_.observeTextDelta(params); p && coalescer_ && !s_.isKilled()) {
      coalescer_->queue(std::move(*p));
    }
  } else if (method == "item/started" || method == "item/completed" ||
             method == "item/commandExecution/terminalInteraction") {
    handleItem(method, params, advancing);
  }
}

base::Status codexTurn::run(const std::string& promptIn, const std::string& userText,
                            const std::vector<desktopwire::PromptImage>& images) {
  stages_ = std::make_shared<codexTurnStages>(s_.sessionID, base::trimSpace(userText).empty() ? "continuation" : "user");
  userFrame_ = !base::trimSpace(userText).empty() || !images.empty();
  timeline_ = currentCodexTurnTimeline(s_);
  if (timeline_) {
    timeline_->beginFrame();
    stages_->setTimeline(timeline_);
  }
  {
    std::lock_guard lock(s_.mu);
    sessionKey_ = s_.apiKey;
  }
  spend_ = currentCodexSpendCheckpoint(s_);
  if (credits_ && !base::trimSpace(opts_.billingTurnID).empty()) {
    creditsPrefetch_ = std::make_shared<supervision::kavrinoCreditsPrefetcher>(
        [key = sessionKey_, turn = base::trimSpaceCopy(opts_.billingTurnID)] {
          return supervision::fetchCodexKavrinoCreditsCostForTurn(key, turn);
        });
  }
  startOutput();
  base::Status r = runFrame(promptIn, userText, images);
  if (dispatchProxy_) dispatchProxy_->clearDispatchWatch(dispatchWatch_);
  settleChildren();
  finishOutput();
  if (guard_) guard_->stop();
  stages_->logSummary(r ? "done" : "error");
  return r;
}

base::Status codexTurn::runFrame(const std::string& promptIn, const std::string& userText,
                                 const std::vector<desktopwire::PromptImage>& images) {
  s_.setCodexParentTurnEnded(false);
  s_.SetCodexTurnMadeProgress(false);
  std::string prompt = base::trimSpaceCopy(promptIn);
  if (prompt.empty()) {
    if (images.empty()) return base::fail("prompt cannot be empty");
    prompt = "Please analyze the attached image(s).";
  }
  if (opts_.firstAttempt && opts_.onMessage) sendContent("working_hint", Json{{"label", "Thinking"}});

  const bool forced = consumeCodexForcedContextReconstruction(s_);
  std::string sessionThread;
  {
    std::lock_guard lock(s_.mu);
    sessionThread = base::trimSpaceCopy(s_.codexThreadID);
    projectDir_ = s_.projectDir;
  }
  if (forced) {
    KLOG("[CODEX] Forced context reconstruction for next turn; starting a fresh thread with reconstructed chat "
         "context");
  }

  const TimePoint frameStart = now();
  stages_->enter("app_server");
  auto launched = ensurePersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority,
                                              opts_.billingTurnID);
  if (!launched) return base::fail(launched.error());
  client_ = launched->client;
  healthLog_ = launched->mcpHealthLogPath;
  const bool reused = client_->startedAtSteady() < frameStart;
  stages_->setReused(reused);
  guard_ = codexPreDispatchGuard::start(
      stages_, codexPreDispatchTurnBudget(codexRolloutSizeBytesFast(s_, sessionThread)), [this] { return takeCodexPreDispatchRestart(s_); },
      [this](const std::string& reason) { killCodexAppServerForPreDispatch(s_, reason); });
  stages_->enter("thread", fmt::format("app_server_reused={}", reused));
  runtimes::noteCodexConfigRecoveryForTurn(s_, opts_.onMessage, credits_);
  if (s_.isKilled()) {
    s_.retireCodexEngineIfCurrent(client_, "stopped_during_launch");
    return base::fail(errCodexPromptInterrupted());
  }
  instructions_ = buildCodexDeveloperInstructions(s_, credits_, {opts_.model});
  client_->drainNotifications();

  // Thread: the parked prewarm thread when it fits this client, model and tier.
  std::string input;
  const bool prewarmParked = s_.IsCodexThreadPrewarmed();
  std::shared_ptr<extensions::userSkillSet> unpin;
  const bool reusePrewarm = s_.consumeCodexPrewarmedThread(client_, opts_.model, opts_.serviceTier, unpin);
  if (unpin) desktop::turnHooks().unpinUserSkillSet(unpin);
  std::string threadID;
  Json threadResult;
  if (reusePrewarm && !sessionThread.empty()) {
    KLOG("[PREWARM] Reusing live prewarmed thread {} directly (no thread/resume)", base::goQuote(sessionThread));
    threadID = sessionThread;
    input = buildCodexPromptInput(s_, threadID, prompt);
  } else {
    // A parked thread that does not fit was never used: start a thread of this turn's own.
    if (prewarmParked) sessionThread.clear();
    auto setup = setUpThread(sessionThread, prompt);
    if (!setup) return base::fail(setupError(setup.error()));
    input = setup->input;
    threadResult = setup->result;
    threadID = codexAppServerThreadID(threadResult);
    if (threadID.empty()) {
      logHealth();
      return base::fail("codex app-server did not return a thread id");
    }
  }
  recordThread(threadID);
  if (std::string rollout = base::trimSpaceCopy(threadResult.is_object() && threadResult.contains("thread") &&
                                                        threadResult["thread"].is_object()
                                                    ? feed::codexFieldString(threadResult["thread"], {"path"})
                                                    : std::string());
      !rollout.empty()) {
    std::lock_guard lock(s_.mu);
    s_.codexRolloutPathThread = threadID;
    s_.codexRolloutPath = rollout;
  }

  stages_->enter("mcp_ready", fmt::format("thread_resumed={}", !sessionThread.empty() && threadID == sessionThread));
  if (timeline_) timeline_->noteFrameFacts(reused, !sessionThread.empty() && threadID == sessionThread, 0);
  if (!base::trimSpace(opts_.mcpConfigPath).empty()) {
    if (auto st = mcpReadinessGate(prompt, input); !st) return base::fail(setupError(st.error()));
  }
  // A rebuilt context travels as thread items when the engine takes them; else inline.
  if (input != prompt &&
      injectCodexReconstructedHistory(
          s_,
          [this](const std::string& method, const Json& p, std::chrono::milliseconds timeout) {
            return client_->sendRequestWithTimeout(method, p, timeout);
          },
          threadID_, prompt, images)) {
    input = prompt;
  }

  Json params = {{"threadId", threadID_}, {"input", buildCodexAppServerTurnInput(input, images)}};
  if (auto m = base::trimSpaceCopy(opts_.model); !m.empty()) params["model"] = m;
  if (auto t = base::trimSpaceCopy(opts_.serviceTier); !t.empty()) params["serviceTier"] = t;
  if (auto e = base::trimSpaceCopy(opts_.reasoningLevel); !e.empty()) params["effort"] = e;
  if (!credits_) params["summary"] = "detailed";
  if (s_.isKilled()) return base::fail(errCodexPromptInterrupted());
  stages_->enter("turn_start");
  if (credits_) {
    std::lock_guard lock(s_.mu);
    dispatchProxy_ = s_.codexTurnProxy;
  }
  if (dispatchProxy_) {
    dispatchWatch_ = std::make_shared<codexDispatchWatch>(stages_);
    dispatchProxy_->setDispatchWatch(dispatchWatch_);
  }
  recovery_->path = feed::codexFieldString(feed::codexField(threadResult, {"thread"}), {"path"});
  recovery_->requestedAt = std::chrono::system_clock::now();
  auto started = client_->sendRequest("turn/start", params);
  if (!started) {
    logHealth();
    return base::fail(setupError(started.error()));
  }
  guard_->stop();
  stages_->enter("await_dispatch");
  {
    std::lock_guard lock(s_.mu);
    s_.hasHistory = true;
  }
  if (s_.history && (!base::trimSpace(userText).empty() || !images.empty())) {
    s_.history->Append(claude::userTextEntry(claude::formatPromptForHistory(userText, images)));
  }
  // Failures the launch already saw reach this turn's chat.
  client_->emitPendingMCPStartupFailures(opts_.onMessage);
  initialTurnID_ = trackedTurnID_ = codexAppServerTurnID(*started);
  if (!initialTurnID_.empty()) client_->setActiveTurn(threadID_, initialTurnID_);
  client_->startTurnWatch(s_.killedChan());

  struct LoopExit {
    codexTurn& t;
    ~LoopExit() {
      t.client_->clearActiveTurn();
      t.client_->stopTurnWatch();
    }
  } loopExit{*this};

  const TimePoint loopStart = now();
  lastEvent_ = lastProgress_ = lastWork_ = lastParentActivity_ = dispatchWaitStart_ = loopStart;
  diagnostics_.setTurnStarted(loopStart);
  const auto tickPeriod = codexWatchdogTickPeriod();
  TimePoint nextTick = loopStart + tickPeriod;
  bool processEnded = false;
  while (!turnError_ && !turnCompleted_) {
    auto& queue = client_->notifications();
    if (reconcileAnswer_) {
      if (auto answer = reconcileAnswer_->tryReceive()) {
        handleReconcile(*answer);
        continue;
      }
    }
    // A pending reconcile is polled while waiting for the engine.
    auto wait = std::max<std::chrono::nanoseconds>(nextTick - now(), 0ns);
    if (reconcileAnswer_) wait = std::min<std::chrono::nanoseconds>(wait, 50ms);
    if (auto n = queue.receiveFor(wait)) {
      handle(n->Method, n->Params);
      continue;
    }
    if (queue.closed() && queue.size() == 0) {
      processEnded = true;
      break;
    }
    if (now() >= nextTick) {
      tick();
      nextTick = now() + tickPeriod;
    }
  }
  if (processEnded && !turnError_) {
    if (s_.isKilled()) {
      endError(errCodexPromptInterrupted());
    } else {
      if (trackedTurnID_.empty()) trackedTurnID_ = client_->activeTurn().second;
      client_->clearActiveTurn();
      client_->waitForStreamEnd(2s);
      if (auto pe = client_->processError()) {
        endError(codexEngineEndedError(*pe));
      } else {
        if (!answerEmitted_) flushStreamedTexts();
        if (!answerEmitted_) endError(base::Error(kCodexNoAssistantText));
      }
    }
  }
  if (liveText_) liveText_->discardOpen();
  s_.SetCodexTurnEmittedOutput(answerEmitted_ || hintEmitted_ || activityShown_);
  s_.SetCodexTurnMadeProgress(answerEmitted_ || progressHintEmitted_ || nonUserItemSeen_);
  if (!turnError_) {
    if (auto pe = client_->processError(); pe && !turnCompleted_) endError(codexEngineEndedError(*pe));
  }
  // An engine whose output ended, or that can take no more requests, is never reused.
  if (processEnded || !client_->isAlive()) s_.retireCodexEngineIfCurrent(client_, "engine_output_ended");

  if (s_.isKilled() || (turnError_ && turnError_->is(errCodexPromptInterrupted()))) {
    if (answerEmitted_) recordAssistantHistory();
    return base::fail(errCodexPromptInterrupted());
  }
  if (turnError_ && turnError_->kind() != kCodexGatewayRefusalKind) {
    // A refusal the gateway explained reads as its sentence, never as the engine's copy of
    // the raw answer.
    if (auto refusal = gatewayRefusal()) {
      KLOG("[CODEX] turn error replaced by the gateway's refusal: {}", supervision::codexEngineErrForLog(&*turnError_));
      turnError_ = *refusal;
    }
  }
  if (turnError_) {
    logHealth();
    base::Error result = *turnError_;
    if (std::string stderrText = base::trimSpaceCopy(client_->stderrSummary()); !stderrText.empty()) {
      if (turnError_->kind() == "codex_stream_silence" || turnError_->kind() == kCodexEngineEndedKind ||
          turnError_->kind() == kCodexGatewayRefusalKind) {
        // These texts are what the user reads; the engine's own output goes to the log.
        KLOG("[CODEX] app-server stderr: {}", client_->stderrSummaryForLog());
      } else {
        result = base::Error(fmt::format("codex app-server failed: {} ({})", turnError_->text(), stderrText))
                     .withKind(turnError_->kind());
      }
    }
    if (answerEmitted_) {
      recordAssistantHistory();
      return base::fail(codexPartialResponseError(std::move(result)));
    }
    return base::fail(std::move(result));
  }
  return postTurn();
}

base::Status codexTurn::postTurn() {
  logHealth();
  if (creditsPrefetch_) creditsPrefetch_->flush();
  const bool capturedCounts = opts_.allowContinuations;
  if (spend_ && spend_->pausedTurn()) {
    if (opts_.allowContinuations) {
      KLOG("[CODEX][SPEND-CHECKPOINT] turn paused by the checkpoint; automatic continuations suppressed turn={}",
           base::goQuote(opts_.billingTurnID));
    }
    opts_.allowContinuations = false;
  }
  // Nothing else reads the engine between turns: keep its queue drained meanwhile.
  auto guard = supervision::startCodexPostTurnGuard(
      [c = client_](const base::ContextPtr& stop) {
        auto& q = c->notifications();
        if (q.receive(stop)) return true;
        return !stop->done() && !(q.closed() && q.size() == 0);
      },
      codexPostTurnWindow());
  s_.setCodexParentTurnEnded(true);
  if (timeline_) timeline_->noteParentTurnEnded();
  if (const std::string result = lastPlaytestResult_.empty() ? pendingPlaytestReport_ : lastPlaytestResult_;
      opts_.allowContinuations &&
      codexShouldForceParentPlaytestContinuation(playtestOutputSeen_, answeredAfterPlaytest_, result)) {
    guard->stop();
    KLOG("[CODEX][PLAYTEST] the parent ended without answering the playtest result; continuing it once");
    recordAssistantHistory();
    return runCodexContinuation(s_, buildCodexPlaytestParentContinuationRequest(opts_, credits_, result));
  }
  if (turnCompleted_ && !answerEmitted_ && !playtestReportSent_ && (parentToolWork_ || reasoningSeen_) &&
      opts_.allowContinuations) {
    guard->stop();
    KLOG("[CODEX] turn completed after tool work without an answer; asking for a final summary");
    return runCodexContinuation(s_, buildCodexFinalSummaryContinuationRequest(opts_, credits_));
  }
  if (!answerEmitted_ && !playtestReportSent_) {
    // The turn's script edits are saved whatever its outcome; the outcome follows the
    // save's notice.
    (void)runCodexTurnEndSaveStep(s_, guard->deadline(), dockEmitter(), false);
    guard->stop();
    return base::fail(kCodexNoAssistantText);
  }
  recordAssistantHistory();
  reportCreditsCost(capturedCounts);
  if (opts_.allowContinuations) {
    if (auto correction = codexFalseUnavailabilityContinuation(
            s_, emittedTexts_.empty() ? std::string() : emittedTexts_.back(), opts_.model, guard->deadline())) {
      guard->stop();
      codexContinuationRequest req = buildCodexFinalSummaryContinuationRequest(opts_, credits_);
      req.prompt = *correction;
      return runCodexContinuation(s_, req);
    }
  }
  if (auto followUp = runCodexTurnEndSaveStep(s_, guard->deadline(), dockEmitter(), opts_.allowContinuations)) {
    guard->stop();
    s_.releaseCodexTurnEndFlush();
    codexContinuationRequest req = buildCodexFinalSummaryContinuationRequest(opts_, credits_);
    req.prompt = *followUp;
    return runCodexContinuation(s_, req);
  }
  guard->stop();
  if (guard->elapsed() > 5s) {
    KLOG("[CODEX] post-turn steps took {} before done",
         base::goDuration(std::chrono::round<std::chrono::milliseconds>(guard->elapsed())));
  }
  if (!dockFinished_) {
    dockFinished_ = true;
    feed::codexDockFinishTurn(s_, childThreads_, s_.isKilled(), dockEmitter());
  }
  desktopwire::StreamMessage done;
  done.Type = "done";
  send(std::move(done));
  return {};
}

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

void codexTurn::trackChildren(const std::string& method, const Json& params) {
  codexTrackSubAgentActivity(params, childThreads_, playtestThreads_);
  if (auto ended = codexFinishedSubAgentThread(params); ended && playtestThreads_.count(*ended)) {
    playtestFinished_ = true;
    sendPlaytestReport();
  }
  if (method == "thread/started") codexTrackStartedChildThread(params, childThreads_, playtestThreads_);
}

void codexTurn::childBookkeeping(const std::string& method, const Json& params, const std::string& conversation,
                                 const std::string& eventTurn, bool child) {
  const bool otherThread = !conversation.empty() && conversation != threadID_;
  const bool dockChild = child || (otherThread && feed::sessionSubagentDock(s_)->known(conversation));
  hintAgentID_ = feed::codexDockObserveNotification(s_, method, params, conversation, dockChild, playtestThreads_,
                                                    dockEmitter());
  if (child) (void)children_.get(conversation, now());
  if (!otherThread) return;
  if (method == "turn/started") {
    children_.noteTurnStarted(conversation, eventTurn, now());
  } else if (method == "turn/completed" || method == "turn/aborted") {
    children_.noteTurnCompleted(conversation);
    if (playtestThreads_.count(conversation)) {
      playtestFinished_ = true;
      sendPlaytestReport();
    }
    if (!heldForChildren_) return;
    auto dock = feed::sessionSubagentDock(s_);
    if (auto [card, known] = dock->snapshot(conversation); child && known && card.State == "running") {
      claude::subagentObservation o;
      o.state = "finished";
      dock->observe(conversation, dockEmitter(), o);
    }
    if (children_.running(s_, childThreads_).empty()) {
      KLOG("[CODEX][CHILD] all child agents finished; ending the held turn");
      sendPlaytestReport();
      turnCompleted_ = true;
    }
  }
}

bool codexTurn::childItem(const std::string& method, const Json& params, const std::string& thread, bool child) {
  const Json item = feed::codexNotificationItem(params);
  const bool completed = method == "item/completed";
  codexTrackCollabReceiverThreads(item, childThreads_);
  codexTrackPlaytestSubagents(item, playtestThreads_);
  const bool playtestWait = codexPlaytestWaitItem(item) && codexHasPlaytestReceiver(item, playtestThreads_);
  if (playtestWait && !completed) waitingForPlaytest_ = true;
  if (completed && child) childLoopGuard(item, thread);
  if (child && codexTrackPlaytestToolUse(item, thread, playtestThreads_)) {
    KLOG("[CODEX][PLAYTEST] child thread {} called a playtest tool; treating it as the playtest runner", thread);
  }
  codexPlaytestAgentFilter filter{[this](const std::string& id) {
    return codexIsPlaytestAgentCandidate(id, childThreads_, playtestThreads_);
  }};
  if (completed && !child) {
    std::optional<std::string> report = codexPlaytestResultFromItem(item, filter);
    // The engine hands a child's result to the parent as a user message without a role.
    if (!report && feed::codexCanonicalCollabToolName(feed::codexItemKind(item)) == "usermessage") {
      report = codexPlaytestResultFromNotificationBlocks(feed::codexField(item, {"content"}), filter);
    }
    if (report) {
      holdPlaytestReport(*report);
      playtestFinished_ = true;
      sendPlaytestReport();
    }
  }
  const std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  const bool playtestEvent = child && playtestThreads_.count(thread) > 0;
  bool consumed = false;
  if (completed && type == "agent_message" && (playtestEvent || (waitingForPlaytest_ && !child))) {
    // A playtest runner's words are its report, never the parent's answer.
    const std::string itemID = feed::codexFieldString(item, {"id"});
    if (liveText_ && !itemID.empty()) liveText_->discard(itemID);
    holdPlaytestReport(feed::codexExtractAgentMessageText(item));
    consumed = true;
  } else if (completed && type == "error" && playtestEvent) {
    holdPlaytestReport(
        feed::codexFirstNonEmpty({feed::codexFieldString(item, {"message"}), feed::codexFieldString(item, {"text"})}));
    consumed = true;
  } else if (child && (type == "agent_message" || type == "error")) {
    consumed = true;  // a child's own words go to its card
  }
  if (playtestWait && completed) waitingForPlaytest_ = false;
  return consumed;
}

bool codexTurn::holdForChildren() {
  if (s_.isKilled()) return false;
  auto running = children_.running(s_, childThreads_);
  if (running.empty()) return false;
  heldForChildren_ = true;
  if (!waitHintSent_) {
    waitHintSent_ = true;
    KLOG("[CODEX][CHILD] parent turn completed with {} child agent(s) running; waiting for them", running.size());
    feed::emitCodexChildWaitHint([this](desktopwire::StreamMessage m) { send(std::move(m)); },
                                 static_cast<int>(running.size()));
  }
  return true;
}

feed::codexChildAgents::InterruptTurn codexTurn::childInterrupt() {
  if (!client_) return nullptr;
  return [engine = client_](const std::string& thread, const std::string& turn) -> base::Status {
    auto r = engine->sendRequestWithTimeout("turn/interrupt", Json{{"threadId", thread}, {"turnId", turn}}, 1500ms);
    if (!r) return base::fail(r.error());
    return {};
  };
}

void codexTurn::childLoopGuard(const Json& item, const std::string& thread) {
  feed::codexChildAgent* c = children_.get(thread, now());
  if (!c || !c->stoppedBy.empty()) return;
  supervision::codexDegenerationGuard& guard = childGuards_[thread];
  const std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  if (type == "reasoning") guard.noteReasoning();
  if (type == "agent_message") guard.noteProgress();
  auto v = guard.observeCompletedItem(item);
  if (!v) return;
  KLOG("[CODEX][DEGEN] guard={} period={} repeats={} calls={} fingerprint={} child_thread={} parent_thread={}; "
       "stopping the child",
       v->guard, v->period, v->repeats, v->calls, base::goQuote(feed::codexTruncate(v->fingerprint, 200)),
       base::goQuote(thread), base::goQuote(threadID_));
  stopChild(c, "loop_guard_" + v->guard, "Kavrino stopped this agent: it was repeating the same steps.");
  feed::noteCodexChildGuardStop(opts_.billingTurnID, credits_, v->guard, v->cutoffAt, std::max(v->repeats, v->calls));
  endHoldWhenNoChildRuns();
}

void codexTurn::stopChild(feed::codexChildAgent* c, const std::string& reason, const std::string& cardError) {
  if (!c) return;
  children_.stop(childInterrupt(), c, reason);
  claude::subagentObservation o;
  o.state = "stopped";
  o.error = cardError;
  feed::sessionSubagentDock(s_)->observe(c->threadID, dockEmitter(), o);
}

// A parent whose patches keep being refused (no change, the same patch again, too many edits
// in a row on one script) is spending the user's turn on nothing: end the turn, keep the thread.
void codexTurn::patchRefusalCheck() {
  const int refusals = codexTurnProxyApplyPatchRefusals(s_);
  if (refusals <= 2) return;
  auto [activeThread, activeTurn] = client_->activeTurn();
  KLOG("[CODEX][DEGEN] guard=apply_patch_thrash refusals={} thread={} turn={}; interrupting turn (thread kept)",
       refusals, base::goQuote(activeThread), base::goQuote(activeTurn));
  if (auto st = client_->interruptActiveTurn(1500ms); !st) {
    KLOG("[CODEX][DEGEN] turn/interrupt after apply_patch thrash failed: {}", st.error().text());
  }
  client_->clearActiveTurn();
  agentText(std::string(kCodexApplyPatchThrashStopText));
  // The notice is for the user, not the assistant history.
  if (!emittedTexts_.empty() && emittedTexts_.back() == base::trimSpace(kCodexApplyPatchThrashStopText)) {
    emittedTexts_.pop_back();
  }
  auto [waiver, waiverOK] = supervision::codexApplyPatchThrashWaiverRequest(
      opts_.billingTurnID, codexTurnProxyApplyPatchFirstRefusalAt(s_), refusals);
  supervision::startCodexLoopWaiver(s_, credits_, waiverOK, &waiverRequested_, opts_.onMessage, std::move(waiver));
  turnCompleted_ = true;
}

void codexTurn::childRefusalCheck() {
  if (childThreads_.empty()) return;
  bool stopped = false;
  for (const auto& id : children_.running(s_, childThreads_)) {
    auto [refusals, first] = codexTurnProxyAgentApplyPatchRefusals(&s_, id);
    if (refusals <= 2) continue;
    KLOG("[CODEX][DEGEN] guard=apply_patch_thrash refusals={} child_thread={} parent_thread={}; stopping the child",
         refusals, base::goQuote(id), base::goQuote(threadID_));
    stopChild(children_.find(id), "apply_patch_thrash",
              "Kavrino stopped this agent: its edits kept being refused (the same patch, or no change).");
    feed::noteCodexChildGuardStop(opts_.billingTurnID, credits_, "apply_patch_thrash", first, refusals);
    stopped = true;
  }
  if (stopped) endHoldWhenNoChildRuns();
}

void codexTurn::endHoldWhenNoChildRuns() {
  if (heldForChildren_ && !turnCompleted_ && children_.running(s_, childThreads_).empty()) {
    sendPlaytestReport();
    turnCompleted_ = true;
  }
}

void codexTurn::childDeadAir(TimePoint at) {
  for (const auto& id : children_.running(s_, childThreads_)) {
    feed::codexChildAgent* c = children_.find(id);
    if (!c) continue;
    codexDeadAir d = codexTurnDeadAirExpired(c->lastProgress, c->lastWork, at, false, openTools_.openOn(id),
                                             opts_.reasoningLevel);
    if (!d.expired) continue;
    KLOG("[CODEX][CHILD] child thread={} dead air ({}) silent={} no_work={}; stopping it", base::goQuote(id), d.kind,
         base::goDuration(std::chrono::round<std::chrono::seconds>(at - c->lastProgress)),
         base::goDuration(std::chrono::round<std::chrono::seconds>(at - c->lastWork)));
    stopChild(c, "watchdog_" + d.kind, "Kavrino stopped this agent: it stopped responding.");
  }
  // A parent held only for children that are stopped now ends.
  endHoldWhenNoChildRuns();
}

void codexTurn::settleChildren() {
  auto unfinished = children_.unfinished(s_, childThreads_);
  const bool endedCleanly = turnCompleted_ && !turnError_ && !s_.isKilled();
  if (!unfinished.empty() && !endedCleanly) {
    auto dock = feed::sessionSubagentDock(s_);
    auto engine = client_;
    for (const auto& id : unfinished) {
      children_.stop(childInterrupt(), children_.get(id, now()), "parent_frame_ended");
      claude::subagentObservation o;
      o.state = "stopped";
      dock->observe(id, dockEmitter(), o);
    }
    feed::noteCodexOrphanedChildren(
        engine ? std::function<void(const std::string&)>(
                     [this, engine](const std::string& reason) { stopCodexEngine(s_, engine, reason); })
               : nullptr,
        unfinished);
  }
  if (!dockFinished_) {
    dockFinished_ = true;
    feed::codexDockFinishTurn(s_, childThreads_, s_.isKilled(), dockEmitter());
  }
  if (!s_.isKilled()) sendPlaytestReport();
}

void codexTurn::sendPlaytestReport() {
  if (playtestReportSent_ || s_.isKilled() || base::trimSpace(pendingPlaytestReport_).empty()) return;
  playtestReportSent_ = true;
  playtestOutputSeen_ = true;
  lastPlaytestResult_ = base::trimSpaceCopy(pendingPlaytestReport_);
  sendContent("playtest_result", Json{{"message", lastPlaytestResult_}});
  pendingPlaytestReport_.clear();
}

void codexTurn::holdPlaytestReport(const std::string& text) {
  std::string t = base::trimSpaceCopy(text);
  if (t.empty() || t == lastPlaytestResult_ || playtestReportSent_) return;
  playtestOutputSeen_ = true;
  pendingPlaytestReport_ = t;
}

void codexTurn::flushPlaytestReportBeforeAnswer() {
  if (playtestFinished_) sendPlaytestReport();
}

}  // namespace

base::Status runCodexPromptOnce(claude::ClaudeSession& s, const std::string& prompt, const std::string& userText,
                                const std::vector<desktopwire::PromptImage>& images, bool credits,
                                codexTurnOptions options) {
  s.startCodexTurnEndSaveFrame();
  codexTurn turn(s, credits, std::move(options));
  return turn.run(prompt, userText, images);
}

}  // namespace kavrino::codex
