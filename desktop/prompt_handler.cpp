/*
 * Carries one chat request from the WebSocket to an engine and its output back. handlePrompt
 * claims the chat's turn, prepares the session, its skills and its MCP configuration, then starts
 * a detached thread on which runPrompt waits for the engine. Engine messages come back through the
 * callbacks made by promptStream and compactStream. A turn can be ended by the engine's "done", by
 * a stop or by runPrompt's closing message; these compete in turn->end, which lets one through and
 * drops the rest. Configuration hold and skill set stay with the turn until its job has finished.
 */
#include "desktop/prompt_handler.h"

#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "claude/compaction.h"
#include "claude/persistent_process.h"
#include "claude/run_prompt.h"
#include "codex/context.h"
#include "codex/driver.h"
#include "codex/live_text.h"
#include "codex/supervision/engine_errors.h"
#include "agentenv/mcp_config_file.h"
#include "agentenv/normalize.h"
#include "agentenv/playtest_pref.h"
#include "desktop/session_prep.h"
#include "desktop/settings_messages.h"
#include "desktop/terminal.h"
#include "desktop/ws_conn.h"
#include "desktop/ws_log.h"
#include "extensions/mcp_config_registry.h"
#include "extensions/skill_sets.h"
#include "sourcecontrol/state_ingest.h"

namespace kavrino::desktop {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using desktopwire::InferenceRequest;
using desktopwire::LatencyTracePtr;
using desktopwire::StreamMessage;

namespace {

// How long a prompt waits for the end of a turn that a closed connection left behind.
constexpr auto kAbandonedTurnWait = std::chrono::seconds(5);
constexpr const char* kBusyText = "Session is already processing a request. Please wait or stop the current request.";
constexpr const char* kNoMCPConfigText =
    "Kavrino couldn't start its Roblox Studio tools (a temporary file could not be created). Please try again \xE2\x80\x94 "
    "if this keeps happening, restart Kavrino Studio.";

desktopwire::WallTime wallNow() { return base::clock().wallNow(); }

// Selects the engine call for the request: compaction or prompt, Codex or Claude, with a provider
// other than "codex" going to Claude. The ForTesting hooks, when set, stand in for the real
// engine. Compaction uses neither the prompt nor the MCP configuration.
base::Status runEngine(wsConn& c, const ClaudeSessionPtr& s, const std::string& mcpConfigPath, bool credits,
                       const InferenceRequest& req, const TurnPtr& turn) {
  TurnHooks& hooks = turnHooks();
  const bool codex = req.Provider == "codex";
  if (req.Type == "compact") {
    KTRACE("Calling compact handler");
    auto callback = compactStream(c, req.SessionID, s, req.Provider, turn);
    if (codex) return hooks.codexCompactForTesting ? hooks.codexCompactForTesting(*s, callback) : codex::RunCodexCompact(*s, callback);
    if (hooks.claudeCompactForTesting) return hooks.claudeCompactForTesting(*s, req.Model, callback);
    return claude::runCompactWithModel(*s, req.Model, callback);
  }
  auto callback = promptStream(c, req.SessionID, req.MessageIndex, s, req.Provider, turn);
  if (codex) {
    // Stored on the session before the run, because the argument struct below does not carry it.
    codex::setCodexAgentTextStream(*s, req.AgentTextStream);
    // The values are matched to the struct's fields by position, so their order here must follow
    // its declaration.
    codex::CodexPromptArgs args{req.Prompt,
                                req.Images,
                                mcpConfigPath,
                                credits,
                                req.Model,
                                req.ReasoningLevel,
                                req.ServiceTier,
                                agentenv::normalizeKavrinoCreditRoutePriority(req.KavrinoCreditRoutePriority)};
    if (hooks.codexPromptForTesting) return hooks.codexPromptForTesting(*s, args, callback);
    return codex::RunCodexPrompt(*s, args, callback);
  }
  if (hooks.claudePromptForTesting) {
    return hooks.claudePromptForTesting(*s, req.Prompt, req.Images, mcpConfigPath, callback, req.Model,
                                        req.ReasoningLevel);
  }
  return claude::RunPrompt(*s, req.Prompt, req.Images, mcpConfigPath, callback, req.Model, req.ReasoningLevel);
}

FailedSkills failedSkillsOfTurn(const std::shared_ptr<extensions::userSkillSet>& set) {
  if (const auto& seam = turnHooks().failedSkillsForTesting) return seam(set);
  auto [names, reason] = extensions::failedSkills(set);
  return FailedSkills{std::move(names), std::move(reason)};
}

// Called on the refusal path of handlePrompt and at the end of the turn's job, with the set that
// was taken when the turn began.
void unpinTurnSkills(const std::shared_ptr<extensions::userSkillSet>& set) {
  if (const auto& seam = turnHooks().unpinUserSkillSetForTesting) return seam(set);
  extensions::unpinUserSkillSet(set);
}

}  // namespace

// The Blender entries get defaults that do nothing, so runPrompt can call them unchecked. The
// ForTesting entries are not set here, and their users test them before calling.
TurnHooks& turnHooks() {
  static TurnHooks h = [] {
    TurnHooks d;
    d.noteBlenderTurn = [](const std::string&, int64_t) {};
    d.restoreBlenderCheckpoint = [](const std::string&, int64_t) -> base::Status { return {}; };
    d.removeBlenderCheckpoints = [](const std::string&) {};
    return d;
  }();
  return h;
}

// Returns a JSON object as text, with the sentence to show and the raw names and reason beside it.
// One name gets a singular sentence; two names a and b give "2 skills couldn't be set up" followed
// by both, quoted and separated by a comma. No names give "".
std::string skillsNoticeContent(const std::vector<std::string>& names, const std::string& reason) {
  if (names.empty()) return "";
  std::string text;
  if (names.size() == 1) {
    text = fmt::format("The skill {} couldn't be set up on this computer, so the AI can't use it this turn.",
                       base::goQuote(names.front()));
  } else {
    std::string quoted;
    for (const auto& n : names) {
      if (!quoted.empty()) quoted += ", ";
      quoted += base::goQuote(n);
    }
    text = fmt::format("{} skills couldn't be set up on this computer, so the AI can't use them this turn: {}.",
                       names.size(), quoted);
  }
  base::Json content = base::Json::object();
  content["reason"] = reason;
  content["skills"] = names;
  content["text"] = text;
  return base::dumpJson(content);
}

void registerPromptHandler() {
  setPromptHandler([](wsConn& c, InferenceRequest& req) {
    // A request that does not say whether to use the Claude API proxy gets it.
    handlePrompt(c, req.ClaudeAPIProxyEnabled.value_or(true), c.requestLatencyTrace(), req);
  });
}

// Prepares the turn on the calling thread and returns once the engine thread is launched. It can
// block for up to kAbandonedTurnWait while an abandoned turn of the same chat ends.
void handlePrompt(wsConn& c, bool claudeAPIProxy, const LatencyTracePtr& trace, const InferenceRequest& request) {
  // A copy of its own, because it is later moved into the job, which can outlive the caller's
  // request.
  InferenceRequest req = request;
  const std::string chatID = req.SessionID;

  TurnPtr turn = c.beginTurn(chatID);
  if (!turn) {
    // A turn whose desktop connection has gone is being killed: the reconnected
    // application's prompt waits for its end rather than being refused.
    if (TurnPtr left = runningChatTurn(chatID); left && left->abandoned() && left->waitEnded(kAbandonedTurnWait)) {
      turn = c.beginTurn(chatID);
    }
  }
  // Also reached when the abandoned turn did not end in time, or when another prompt claimed the
  // chat first after the wait.
  if (!turn) {
    KLOG("[GUARD] Session {} already processing, rejecting duplicate request", chatID);
    sendChatError(c, chatID, kBusyText);
    return;
  }
  // Taken before anything can fail, so a refusal below cannot leave the chat busy.
  auto self = c.shared_from_this();
  bool credits = desktopwire::creditsMode(req);

  ClaudeSessionPtr s = prepareSession(c, claudeAPIProxy, credits, req);
  // Armed once, after preparation (which may itself kill the session's processes): from
  // here every stop, delete or disconnect reaches the turn wherever it is.
  turn->arm([&s] { s->beginTurn(); }, [s] { claude::InterruptPrompt(*s); });

  if (int restored = sourcecontrol::hydrateParentScriptMappingsFromChatState(chatID, req.SourcecontrolState); restored > 0) {
    KLOG("[SOURCECONTROL] restored {} script mapping(s) from chat state into the parent session={}", restored, chatID);
  }

  // Taken once and kept, so the notice below and the final unpin refer to the same set even if the
  // session is given another one meanwhile.
  auto skills = s->SkillSet();
  if (FailedSkills failed = failedSkillsOfTurn(skills); !failed.names.empty()) {
    // The notice informs and does not refuse: the turn goes on without the failed skills.
    StreamMessage notice;
    notice.Type = "skills_notice";
    notice.SessionID = chatID;
    notice.Content = skillsNoticeContent(failed.names, failed.reason);
    c.send(notice);
  }

  // Remembered before the effective preference is computed in the next statement, so that a choice
  // sent with this request already counts for this turn. A request without the field leaves the
  // remembered choice alone.
  if (req.AutoPlaytest) s->RememberAutoPlaytestPreference(*req.AutoPlaytest);
  // Written before the MCP configuration is built, because the build reads the chat's
  // auto-playtest preference and passes it to the server. A failed write is logged and the turn
  // continues.
  if (auto written = agentenv::writeSessionAutoPlaytestFile(chatID, s->EffectiveAutoPlaytestPreference(credits),
                                                  agentenv::promptRequestsPlaytest(req.Prompt, req.Messages));
      !written) {
    KLOG("Warning: failed to write session auto-playtest preference: {}", written.error().text());
  }

  // The release returned here must be called once the turn no longer needs the file: on the
  // refusal path below, or by the job when the turn is over.
  auto [mcpConfigPath, release] = agentenv::buildPromptMCPConfigHeld(*s, trace, req);
  // Read straight after the build, so that the prune after the turn receives the value from this
  // moment and not the one at the turn's end.
  uint64_t configSeq = extensions::mcpConfigSeq();

  // An empty path is a failure only for Claude or Codex with an API key. For another provider, or
  // without a key, no configuration is built and the turn may proceed.
  if ((req.Provider == "claude" || req.Provider == "codex") && !req.APIKey.empty() &&
      base::trimSpace(mcpConfigPath).empty()) {
    KLOG("[MCP] BLOCKING turn: MCP config could not be built (session={})", chatID);
    StreamMessage refusal;
    refusal.Type = "error";
    refusal.SessionID = chatID;
    refusal.Error = kNoMCPConfigText;
    // The job does not exist yet on this path, so ending the turn, releasing the hold and
    // unpinning the skills have to happen here before the return.
    turn->end(refusal, nullptr, [&c](const StreamMessage& m) { c.send(m); });
    s->MarkRequestFinished();
    if (release) release();
    unpinTurnSkills(skills);
    return;
  }

  KLOG("=== NEW REQUEST ===");
  KLOG("Type: {}", req.Type);
  KLOG("Provider: {}", req.Provider);
  KLOG("Session ID: {}", chatID);
  KLOG("Message Index: {}", req.MessageIndex);
  KLOG("Project Dir: {}", req.ProjectDir);
  // The log gets the key's length and not the key; the prompt is cut to kLoggedTextMax further
  // down.
  KLOG("API Key len: {}", req.APIKey.size());
  KLOG("Reasoning Level: {}", req.ReasoningLevel);
  KLOG("Service Tier: {}", req.ServiceTier);
  KLOG("Image attachments: {}", req.Images.size());
  KLOG("File attachments: {}", req.Attachments.size());
  KLOG("Prompt: {}", cutForLog(req.Prompt, kLoggedTextMax));
  KTRACE("NEW REQUEST: sessionID={}, messageIndex={}", base::goQuote(chatID), req.MessageIndex);

  if (trace) trace->MarkSessionReady(wallNow());
  s->MarkRequestStarted();

  if (SettingsHooks& settings = settingsHooks(); settings.presenceRunning()) {
    // Done only while the presence display is running, and before the engine starts.
    settings.presenceSetModel(discordModelLabel(req.Provider, req.Model, req.ModelLabel));
  }

  // The job is move-only because it owns moved-in state. Holding it in a shared_ptr lets the
  // thread have it while this function keeps a handle, with which it runs the job itself, passing
  // false, if no thread could be started. The captured self keeps the connection alive for as long
  // as the job exists.
  auto job = std::make_shared<std::move_only_function<void(bool)>>(
      [self, s, mcpConfigPath = std::move(mcpConfigPath), release = std::move(release), configSeq, skills, credits,
       trace, req = std::move(req), turn](bool started) mutable {
    try {
      // False means no thread was available: no engine runs, and the job ends the turn with an
      // error and then cleans up as usual.
      if (!started) {
        StreamMessage failure;
        failure.Type = "error";
        failure.SessionID = req.SessionID;
        failure.Error = "Kavrino could not start this turn: the computer is running too many tasks. Send your message again.";
        turn->end(failure, nullptr, [&self](const StreamMessage& m) { self->send(m); });
      } else {
        runPrompt(*self, s, mcpConfigPath, credits, trace, req, turn);
      }
    } catch (const std::exception& e) {
      // runPrompt's own clean-up ran while unwinding; the chat must not stay busy.
      KLOG("[WS][PANIC] prompt turn for session {} failed: {}", req.SessionID, e.what());
      // If the turn was already ended before the exception, for instance by the engine's "done",
      // this message is dropped by turn->end.
      StreamMessage failure;
      failure.Type = "error";
      failure.SessionID = req.SessionID;
      failure.Error = "Kavrino hit an internal error running this turn. Send your message again.";
      turn->end(failure, nullptr, [&self](const StreamMessage& m) { self->send(m); });
    }
    // Reached after a normal run, a failed start and a caught exception alike. The hold is given
    // up before pruning, so this turn no longer protects its own file when the prune looks at it.
    if (release) release();
    extensions::pruneMCPConfigsAfterTurn(*s, configSeq);
    unpinTurnSkills(skills);
  });
  // At the thread limit the turn ends at once with an error: the chat must not stay busy.
  if (!base::startDetachedOrLog("[WS]", "prompt turn", [job] { (*job)(true); })) (*job)(false);
}

// Blocks its thread for the whole engine run. An engine failure does not leave as an exception but
// as a status, which becomes the closing message below.
void runPrompt(wsConn& c, const ClaudeSessionPtr& s, const std::string& mcpConfigPath, bool credits,
               const LatencyTracePtr& trace, const InferenceRequest& req, const TurnPtr& turn) {
  TurnHooks& hooks = turnHooks();
  const std::string& chatID = req.SessionID;
  // The previous turn of this session may still be in its engine's tail after its "done"
  // (which already let this turn in): one engine run per session at a time.
  std::lock_guard engineLock(s->turnMu);
  // Set under the engine lock, so the trace of a previous turn that is still finishing is not
  // replaced underneath it.
  s->setActiveLatencyTrace(trace);
  if (trace) trace->MarkProviderStart(wallNow());
  // Whatever happens below, the session stops serving this request.
  struct TurnEnd {
    const ClaudeSessionPtr& s;
    const LatencyTracePtr& trace;
    // Locals are destroyed in reverse order, so this runs before engineLock is released: the trace
    // is cleared and the request marked finished before the next turn of the session can enter. It
    // also runs when the engine call throws.
    ~TurnEnd() {
      s->clearActiveLatencyTrace(trace);
      s->MarkRequestFinished();
    }
  } turnEnd{s, trace};

  KTRACE("Calling RunPrompt, mcpConfig len={}, model={}", mcpConfigPath.size(), req.Model);
  // Compaction neither records a Blender turn nor restores a checkpoint.
  if (req.Type != "compact") {
    hooks.noteBlenderTurn(chatID, req.MessageIndex);
    if (req.Rewind) {
      // A failed restore is logged and the prompt still runs, on the scene as it stands.
      if (auto restored = hooks.restoreBlenderCheckpoint(chatID, req.MessageIndex); !restored) {
        KLOG("[REWIND] Could not restore the Blender scene for session {} at messageIndex {}: {}", chatID,
             req.MessageIndex, restored.error().text());
      }
    }
  }

  base::Status result = runEngine(c, s, mcpConfigPath, credits, req, turn);

  std::optional<base::Error> turnError;
  // An empty turnError tells buildTerminalStreamMessage that the engine succeeded.
  if (!result) turnError = result.error();
  std::optional<StreamMessage> terminal = buildTerminalStreamMessage(s, req.Provider, chatID, turnError);
  if (terminal) {
    // Checked before the error, because an interrupted engine may also report one; a stop by the
    // user is then logged as a stop and not as a failure.
    if (terminal->Type == "stopped") {
      KLOG("[STOP] RunPrompt interrupted for session: {}", chatID);
    } else if (turnError) {
      if (req.Provider == "codex") {
        KLOG("RunPrompt error: {}", codex::supervision::codexEngineErrForLog(&*turnError));
      } else {
        KLOG("RunPrompt error: {}", turnError->text());
      }
    }
  }
  // Nothing more when the turn already ended (the engine's "done", an immediate Codex
  // stop); a failed write closes the connection and is logged by the write path.
  turn->end(
      terminal, stoppedTerminal(s, req.Provider, chatID),
      [&c](const StreamMessage& m) { (void)agentenv::writeDesktopWS(c.conn(), desktopwire::encode(m)); }, s->isKilled());
  KLOG("Done processing prompt for session: {}", chatID);
}

// Returns a function and not a finished message, so the session's state is read when the stop is
// sent. The session is held weakly, so keeping the function does not keep the session alive; if it
// is gone, a null pointer is passed on.
std::function<StreamMessage()> stoppedTerminal(const ClaudeSessionPtr& session, const std::string& provider,
                                              const std::string& chatID) {
  return [weak = std::weak_ptr<ClaudeSession>(session), provider, chatID] {
    StreamMessage m;
    m.Type = "stopped";
    m.SessionID = chatID;
    attachProviderSessionState(&m, weak.lock(), provider);
    return m;
  };
}

namespace {

// The engine's "done" ends the turn: the chat's mark is released as it is written, and a
// stop that reached the turn first turns it into "stopped".
void forwardTurnMessage(wsConn& c, const std::string& chatID, const StreamMessage& m, const TurnPtr& turn,
                        const ClaudeSessionPtr& session, const std::string& provider) {
  // Messages other than "done" are written at once and leave the turn open, and so is a "done"
  // that comes without a turn.
  if (m.Type != "done" || !turn) {
    forwardStream(c, chatID, m);
    return;
  }
  bool ended = turn->end(
      m, stoppedTerminal(session, provider, chatID),
      [&c, &chatID](const StreamMessage& terminal) { forwardStream(c, chatID, terminal); },
      session && session->isKilled());
  // False means something else ended the turn first. The message is dropped, because the chat has
  // already had its closing message and may be in its next turn.
  if (!ended) KLOG("[TURN] Dropping a terminal message for session {}: its turn already ended", chatID);
}

}  // namespace

// Builds the callback an engine calls for each message of a prompt. It owns a reference to the
// connection, so the connection object still exists if a message comes after the handler has
// returned.
session::StreamCallback promptStream(wsConn& c, const std::string& chatID, int64_t messageIndex,
                                    const ClaudeSessionPtr& session, const std::string& provider, TurnPtr turn) {
  // The session keeps the callback while a turn runs: a weak reference avoids a cycle.
  return [conn = c.shared_from_this(), chatID, messageIndex, weak = std::weak_ptr<ClaudeSession>(session), provider,
          turn = std::move(turn)](StreamMessage m) {
    // The chat ID is set here on each message, replacing whatever the engine put there.
    m.SessionID = chatID;
    // Credit costs get the index of the message that started the turn, so the cost can be matched
    // to that message.
    if (m.Type == "kavrino_credits_cost") m.MessageIndex = messageIndex;
    ClaudeSessionPtr s = weak.lock();
    // Terminal messages get the provider's session state before they are forwarded, since "done"
    // may be written inside turn->end straight away. The session pointer can be null here if the
    // session has gone.
    if (desktopwire::isTerminalStreamType(m.Type)) attachProviderSessionState(&m, s, provider);
    forwardTurnMessage(*conn, chatID, m, turn, s, provider);
  };
}

// Like promptStream, but without a message index, and only "done" is given session state.
session::StreamCallback compactStream(wsConn& c, const std::string& chatID, const ClaudeSessionPtr& session,
                                     const std::string& provider, TurnPtr turn) {
  return [conn = c.shared_from_this(), chatID, weak = std::weak_ptr<ClaudeSession>(session), provider,
          turn = std::move(turn)](StreamMessage m) {
    m.SessionID = chatID;
    ClaudeSessionPtr s = weak.lock();
    if (m.Type == "done") decorateCompactDoneMessage(&m, s, provider);
    forwardTurnMessage(*conn, chatID, m, turn, s, provider);
  };
}

// A failed write is logged and not reported to the caller, so the engine run carries on.
void forwardStream(wsConn& c, const std::string& chatID, const StreamMessage& m) {
  KTRACE("Callback: type={} sessionID={}", m.Type, chatID);
  std::string bytes = desktopwire::encode(m);
  KLOG("Sending message type: {} for session: {}", m.Type, chatID);
  if (auto written = agentenv::writeDesktopWS(c.conn(), bytes); !written) {
    KLOG("WebSocket write error: {}", written.error().text());
  }
}

void decorateCompactDoneMessage(StreamMessage* m, const ClaudeSessionPtr& session, const std::string& provider) {
  if (m == nullptr) return;
  attachProviderSessionState(m, session, provider);
  // Set for Codex alone; for another provider the field keeps the value it came with.
  if (provider == "codex") m->ContextReset = true;
}

}  // namespace kavrino::desktop
