// The user's stop of a chat's running turn.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "claude/persistent_process.h"
#include "agentenv/session_manager.h"
#include "claude/background_release.h"
#include "codex/pre_dispatch.h"
#include "desktop/ws_conn.h"
#include "feed/subagent_dock.h"
#include "sourcecontrol/turn_end_notices.h"
#include "sourcecontrol/turn_end_save.h"

namespace kavrino::desktop {

using desktopwire::InferenceRequest;
using desktopwire::StreamMessage;

namespace {

// A user stop while the chat runs no turn but Codex sub-agents still do: the engine
// stops and the dock shows those agents stopped.
void stopCodexEngineForStop(session::ClaudeSession& s) {
  session::CodexEngineClientPtr client;
  {
    std::lock_guard lock(s.mu);
    client = s.codexClient;
  }
  if (client) codex::stopCodexEngine(s, client, "stop_with_running_agents");
  // The idle emitter reaches the connection open now: a card's own emitter may belong to
  // a connection closed since its turn.
  feed::sessionSubagentDock(s)->stopRunning("codex", claude::idleAppEmitter(s));
}

StreamMessage stoppedMessage(const std::string& chatID) {
  StreamMessage m;
  m.Type = "stopped";
  m.SessionID = chatID;
  return m;
}

void sendStopped(wsConn& c, const std::string& chatID) { c.send(stoppedMessage(chatID)); }

bool isCodex(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.provider == "codex";
}

}  // namespace

void wsConn::handleStop(const InferenceRequest& req) {
  const std::string& chatID = req.SessionID;
  KLOG("========== STOP REQUEST RECEIVED ==========");
  KLOG("[STOP] Session ID: {}", chatID);
  KTRACE("STOP REQUEST for session {}", chatID);

  // One decision per stop, against the turn's own end: a turn that has not ended answers
  // this stop with its "stopped"; one that has (or none at all) is answered here.
  TurnPtr turn = chatTurnForStop(chatID);
  KLOG("[STOP] Session {} processing: {}", chatID, turn != nullptr);
  session::ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID);
  bool codex = s && isCodex(*s);
  std::function<void()> answerHere;
  // A Codex turn is ended by this handler itself, with "stopped" to this connection.
  if (turn && turn->owner() != this && !codex) {
    // The turn writes to the connection that started it; this one (the application
    // reconnected) is answered when the turn ends. A weak reference: a connection that
    // goes away meanwhile needs no answer.
    answerHere = [weak = weak_from_this(), chatID] {
      if (auto self = weak.lock()) sendStopped(*self, chatID);
    };
  }
  if (turn && codex) {
    // Set before the interrupt: the turn's terminal message finds it and stays silent.
    s->SetCodexImmediateStopSent(true);
  }
  // Before the turn is armed its own interrupt is not known yet: the chat's session is
  // interrupted now, and again by the turn once armed.
  std::function<void()> beforeArmed;
  if (s) beforeArmed = [s] { claude::InterruptPrompt(*s); };
  if (!turn || !turn->claimStop(std::move(answerHere), beforeArmed)) {
    if (s && codex && feed::sessionSubagentDock(*s)->anyRunning("codex")) {
      KLOG("[STOP] Session {} not processing but has running agents; stopping the engine", chatID);
      stopCodexEngineForStop(*s);
    }
    if (turn && codex) s->ConsumeCodexImmediateStopSent();
    KLOG("[STOP] Session {} not currently processing, sending immediate stopped", chatID);
    KTRACE("STOP: Session {} not currently processing", chatID);
    sendStopped(*this, chatID);
    KLOG("========== STOP REQUEST COMPLETE ==========");
    return;
  }
  KLOG("[STOP] agentenv::sessionManager.Get returned: {}", s != nullptr);
  if (!s) {
    // The turn's own task still ends, with "stopped".
    KLOG("[STOP] ERROR: No session found for {}", chatID);
    KTRACE("STOP ERROR: No session found for {}", chatID);
    KLOG("========== STOP REQUEST COMPLETE ==========");
    return;
  }
  s->MarkActive();

  if (codex) {
    KLOG("[STOP] Codex session stop requested - tearing down session immediately");
    KTRACE("Codex immediate stop path");
    if (auto notice = sourcecontrol::codexStopSaveNotice(*s)) {
      sourcecontrol::emitCodexNotice(
          [this, &chatID](StreamMessage m) {
            m.SessionID = chatID;
            send(m);
          },
          *notice);
    }
    agentenv::sessionManager().Remove(chatID);
    // The turn ends here with "stopped" to this connection; its engine's own end is silent.
    turn->end(std::nullopt, [&chatID] { return stoppedMessage(chatID); },
              [this](const StreamMessage& m) { send(m); });
    KLOG("[STOP] Codex immediate stop complete for session {}", chatID);
    KLOG("========== STOP REQUEST COMPLETE ==========");
    return;
  }

  KLOG("[STOP] Claude turn interrupted; its task sends stopped when it has ended");
  KLOG("========== STOP REQUEST COMPLETE ==========");
}

void registerTurnControlHandlers() {
  setRequestHandler("stop", [](wsConn& c, InferenceRequest& req) { c.handleStop(req); });
  setRequestHandler("steer", [](wsConn& c, InferenceRequest& req) { c.dispatchSteer(std::move(req)); });
}

}  // namespace kavrino::desktop
