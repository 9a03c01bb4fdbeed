#include "codex/turn.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/history.h"
#include "claude/reconstruction.h"
#include "claude/session.h"
#include "codex/app_server_client.h"
#include "codex/context.h"
#include "codex/error_texts.h"
#include "codex/instructions.h"
#include "codex/launch.h"
#include "codex/models.h"
#include "codex/requests.h"
#include "codex/supervision/engine_errors.h"
#include "codex/supervision/stream_rules.h"
#include "feed/codex_items.h"
#include "desktop/prompt_handler.h"
#include "feed/context_usage.h"
#include "runtimes/codex_config_recovery.h"
#include "runtimes/codex_config_rollout.h"
#include "runtimes/codex_launch_log.h"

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
  struct ThreadSetup {
    Json result;
    std::string input;
  };

  // --- output path
  void send(desktopwire::StreamMessage m) {
    if (!opts_.onMessage || s_.isKilled()) return;
    opts_.onMessage(std::move(m));
  }
  void sendContent(const char* type, const Json& content) {
    desktopwire::StreamMessage m;
    m.Type = type;
    m.Content = base::dumpJson(content);
    send(std::move(m));
  }
  void statusHint(std::string_view label, std::string_view detail, std::string_view command, bool progress = true);
  bool agentText(const std::string& text);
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
  void recordAssistantHistory();
  void endError(base::Error e) {
    if (!turnError_) turnError_ = std::move(e);
  }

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
  std::optional<std::pair<std::string, Json>> rejectedTerminal_;
};

void codexTurn::statusHint(std::string_view labelIn, std::string_view detailIn, std::string_view commandIn,
                           bool progress) {
  std::string label = base::trimSpaceCopy(labelIn), detail = base::trimSpaceCopy(detailIn),
              command = base::trimSpaceCopy(commandIn);
  if (label.empty() || s_.isKilled() || !opts_.onMessage) return;
  std::string key = "\n" + label + "\n" + detail + "\n" + command;
  if (key == hintKey_) return;
  hintKey_ = key;
  hintEmitted_ = true;
  if (progress) progressHintEmitted_ = true;
  Json content = {{"label", label}, {"detail", detail}};
  if (!command.empty()) content["command"] = command;
  sendContent("working_hint", content);
}

bool codexTurn::agentText(const std::string& text) {
  auto [processed, handledPlan] = processCodexPlanModeText(s_, text, opts_.onMessage);
  std::string t = base::trimSpaceCopy(processed);
  if (t.empty()) {
    if (handledPlan) answerEmitted_ = true;
    return false;
  }
  if (t == lastAgentText_) return false;
  lastAgentText_ = t;
  answerEmitted_ = true;
  emittedTexts_.push_back(t);
  sendContent("agent_text", Json{{"text", t}});
  return true;
}

void codexTurn::completeItemText(const std::string& itemID, const std::string& text) {
  std::string final = feed::codexCompletedAgentMessageText(itemText_[itemID], text);
  itemText_[itemID] = final;
  if (base::trimSpace(final).empty()) return;
  agentText(final);
}

void codexTurn::flushStreamedTexts() {
  for (const auto& id : itemOrder_) {
    std::string text = itemText_[id];
    if (!base::trimSpace(text).empty()) completeItemText(id, text);
  }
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
  s_.SetCodexThreadID(threadID);
  s_.MarkCodexThreadKavrinoCreditsMode(credits_);
  client_->setActiveTurn(threadID, "");
}

base::Result<Json> codexTurn::resumeAttempt(const std::string& threadID, int attempt, const char* stage) {
  const int64_t rollout = 0;  // the rollout's size is not measured yet: the base budget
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
        codexBudget(90s));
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
      codexBudget(90s));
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
  client_->clearActiveTurn();
  std::string turnMessage;
  if (auto it = params.find("turn"); it != params.end() && it->is_object()) {
    turnMessage = feed::codexFieldString(*it, {"message"});
  }
  endError(base::Error(feed::codexFirstNonEmpty(
      {feed::codexFieldString(params, {"message"}), turnMessage, "Codex turn aborted"})));
}

void codexTurn::handleItem(const std::string& method, const Json& params, bool) {
  Json item = params.is_object() && params.contains("item") ? params["item"] : Json();
  if (!item.is_object() || item.empty()) return;
  if (!feed::codexItemIsUserMessage(item)) nonUserItemSeen_ = true;
  activityShown_ = true;
  const std::string itemID = feed::codexFirstNonEmpty(
      {feed::codexFieldString(params, {"itemId"}), feed::codexFieldString(item, {"id"})});
  const bool completed = method == "item/completed";
  if (completed) {
    if (feed::codexCompletedParentToolWork(item, false)) parentToolWork_ = true;
  }
  const char* event = method == "item/started" ? "item.started" : completed ? "item.completed" : "item.updated";
  feed::StatusHint h = feed::codexWorkingHint(item, event);
  if (h.present) statusHint(h.label, h.detail, feed::codexStudioCommandFromItem(item));
  if (!itemID.empty()) streamedItems_.insert(itemID);
  const std::string type = feed::codexCanonicalItemType(feed::codexItemKind(item));
  if (type == "reasoning" && completed) reasoningSeen_ = true;
  if (!completed) return;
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
  const std::string method = base::trimSpaceCopy(methodIn);
  if (client_->isRecoveredTurnNotification(params)) return;
  if (method == "mcpServer/startupStatus/updated") {
    // The client's reader recorded it; a user server that failed is named in the chat now.
    client_->emitPendingMCPStartupFailures(opts_.onMessage);
    return;
  }
  const std::string conversation = feed::codexProviderConversationID(params);
  const std::string eventTurn = codexAppServerTurnID(params);
  const bool child = !conversation.empty() && childThreads_.count(conversation) > 0;
  std::string scope = "other";
  if (child) {
    scope = "child";
  } else if (conversation == threadID_ || (conversation.empty() && eventTurn == initialTurnID_)) {
    scope = "parent";
  }
  const bool advancing = supervision::codexNotificationAdvancesTurn(method, params, scope, initialTurnID_);
  if (advancing && method != "error" && method != "turn/started" &&
      !feed::codexItemIsUserMessage(feed::codexNotificationItem(params))) {
    firstOutputSeen_ = true;
  }
  if (advancing) awaitingStreamRetry_ = false;

  if (method == "error") {
    if (child) return;
    std::string message = codexNotificationErrorMessage(params, "Codex stream error");
    if (!codexNotificationWillRetry(params)) {
      endError(base::Error(message));
      return;
    }
    std::string detail(base::trimSpace(message));
    if (base::startsWith(detail, "Codex stream error:")) detail = base::trimSpaceCopy(detail.substr(19));
    statusHint("Reconnecting", detail, "", false);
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
  } else if (method == "thread/tokenUsage/updated") {
    if (!child) feed::emitCodexContextUsageFromEvent(Json{{"method", method}, {"payload", params}}, opts_.model, opts_.onMessage);
  } else if (method == "item/reasoning/summaryPartAdded" || method == "item/reasoning/summaryTextDelta") {
    if (child) return;
    activityShown_ = true;
    reasoningSeen_ = true;
  } else if (method == "item/started" || method == "item/completed" ||
             method == "item/commandExecution/terminalInteraction") {
    handleItem(method, params, advancing);
  }
}

base::Status codexTurn::run(const std::string& promptIn, const std::string& userText,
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

  auto launched = ensurePersistentCodexClient(s_, opts_.mcpConfigPath, credits_, opts_.routePriority,
                                              opts_.billingTurnID);
  if (!launched) return base::fail(launched.error());
  client_ = launched->client;
  healthLog_ = launched->mcpHealthLogPath;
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
    if (!setup) return base::fail(setup.error());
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

  if (!base::trimSpace(opts_.mcpConfigPath).empty()) {
    if (auto st = mcpReadinessGate(prompt, input); !st) return st;
  }

  Json params = {{"threadId", threadID_}, {"input", buildCodexAppServerTurnInput(input, images)}};
  if (auto m = base::trimSpaceCopy(opts_.model); !m.empty()) params["model"] = m;
  if (auto t = base::trimSpaceCopy(opts_.serviceTier); !t.empty()) params["serviceTier"] = t;
  if (auto e = base::trimSpaceCopy(opts_.reasoningLevel); !e.empty()) params["effort"] = e;
  if (!credits_) params["summary"] = "detailed";
  if (s_.isKilled()) return base::fail(errCodexPromptInterrupted());
  auto started = client_->sendRequest("turn/start", params);
  if (!started) {
    logHealth();
    return base::fail(started.error());
  }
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

  bool processEnded = false;
  while (!turnError_ && !turnCompleted_) {
    auto n = client_->notifications().receive();
    if (!n) {
      processEnded = true;
      break;
    }
    handle(n->Method, n->Params);
  }
  if (processEnded && !turnError_) {
    if (s_.isKilled()) {
      endError(errCodexPromptInterrupted());
    } else {
      if (trackedTurnID_.empty()) trackedTurnID_ = client_->activeTurn().second;
      client_->clearActiveTurn();
      client_->waitForStreamEnd(2s);
      if (auto pe = client_->processError()) {
        endError(*pe);
      } else {
        if (!answerEmitted_) flushStreamedTexts();
        if (!answerEmitted_) endError(base::Error("Codex completed the turn without returning any assistant text."));
      }
    }
  }
  s_.SetCodexTurnEmittedOutput(answerEmitted_ || hintEmitted_ || activityShown_);
  s_.SetCodexTurnMadeProgress(answerEmitted_ || progressHintEmitted_ || nonUserItemSeen_);
  if (!turnError_) {
    if (auto pe = client_->processError(); pe && !turnCompleted_) endError(*pe);
  }

  if (s_.isKilled() || (turnError_ && turnError_->is(errCodexPromptInterrupted()))) {
    if (answerEmitted_) recordAssistantHistory();
    return base::fail(errCodexPromptInterrupted());
  }
  if (turnError_) {
    logHealth();
    base::Error result = *turnError_;
    if (std::string stderrText = base::trimSpaceCopy(client_->stderrSummary()); !stderrText.empty()) {
      result = base::Error(fmt::format("codex app-server failed: {} ({})", turnError_->text(), stderrText))
                   .withKind(turnError_->kind());
    }
    if (answerEmitted_) {
      recordAssistantHistory();
      return base::fail(codexPartialResponseError(std::move(result)));
    }
    return base::fail(std::move(result));
  }
  s_.setCodexParentTurnEnded(true);
  if (!answerEmitted_) return base::fail("Codex completed the turn without returning any assistant text.");
  recordAssistantHistory();
  // Post-turn steps (script commits, forced answers, playtest follow-ups, credits cost)
  // join here; without them the turn ends at once.
  desktopwire::StreamMessage done;
  done.Type = "done";
  send(std::move(done));
  return {};
}

}  // namespace

base::Status runCodexPromptOnce(claude::ClaudeSession& s, const std::string& prompt, const std::string& userText,
                                const std::vector<desktopwire::PromptImage>& images, bool credits,
                                codexTurnOptions options) {
  codexTurn turn(s, credits, std::move(options));
  return turn.run(prompt, userText, images);
}

}  // namespace kavrino::codex
