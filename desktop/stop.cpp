// The user's stop of a chat's running turn.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/log.h"
#include "claude/persistent_process.h"
#include "desktop/codex_turn_hooks.h"
#include "desktop/session_manager.h"
#include "desktop/ws_conn.h"
#include "feed/subagent_dock.h"

namespace kavrino::desktop {

using desktopwire::InferenceRequest;
using desktopwire::StreamMessage;

namespace {

void sendStopped(wsConn& c, const std::string& chatID) {
  StreamMessage m;
  m.Type = "stopped";
  m.SessionID = chatID;
  c.send(m);
}

bool isCodex(claude::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.provider == "codex";
}

}  // namespace

void wsConn::handleStop(const InferenceRequest& req) {
  const std::string& chatID = req.SessionID;
  KLOG("========== STOP REQUEST RECEIVED ==========");
  KLOG("[STOP] Session ID: {}", chatID);
  KTRACE("STOP REQUEST for session {}", chatID);

  bool processing = isProcessing(chatID);
  KLOG("[STOP] Session {} processing: {}", chatID, processing);

  if (!processing) {
    if (claude::ClaudeSessionPtr s = sessionManager().Get(chatID);
        s && isCodex(*s) && feed::sessionSubagentDock(*s)->anyRunning("codex")) {
      KLOG("[STOP] Session {} not processing but has running agents; stopping the engine", chatID);
      stopCodexEngineForStop(*s);
    }
    KLOG("[STOP] Session {} not currently processing, sending immediate stopped", chatID);
    KTRACE("STOP: Session {} not currently processing", chatID);
    sendStopped(*this, chatID);
    KLOG("========== STOP REQUEST COMPLETE ==========");
    return;
  }

  claude::ClaudeSessionPtr s = sessionManager().Get(chatID);
  KLOG("[STOP] sessionManager.Get returned: {}", s != nullptr);
  if (!s) {
    // The turn's own task still ends and clears the mark.
    KLOG("[STOP] ERROR: No session found for {}", chatID);
    KTRACE("STOP ERROR: No session found for {}", chatID);
    sendStopped(*this, chatID);
    KLOG("========== STOP REQUEST COMPLETE ==========");
    return;
  }
  s->MarkActive();

  if (isCodex(*s)) {
    KLOG("[STOP] Codex session stop requested - tearing down session immediately");
    KTRACE("Codex immediate stop path");
    // Set before the interrupt: the turn's terminal message finds it and stays silent,
    // so the chat gets exactly one "stopped".
    s->SetCodexImmediateStopSent(true);
    claude::InterruptPrompt(*s);
    if (auto notice = codexTurnHooks().codexStopSaveNotice(*s)) {
      emitCodexScriptSaveNotice(
          [this, &chatID](StreamMessage m) {
            m.SessionID = chatID;
            send(m);
          },
          notice->kind, notice->text, notice->scripts);
    }
    sessionManager().Remove(chatID);
    endProcessing(chatID);
    sendStopped(*this, chatID);
    KLOG("[STOP] Codex immediate stop complete for session {}", chatID);
    KLOG("========== STOP REQUEST COMPLETE ==========");
    return;
  }

  std::optional<ProcessingTurn> turn = processingTurn(chatID);
  KLOG("[STOP] Found session, calling InterruptPrompt()...");
  KTRACE("Calling session.InterruptPrompt()");
  claude::InterruptPrompt(*s);
  KLOG("[STOP] InterruptPrompt() returned");
  KTRACE("InterruptPrompt() returned");
  KLOG("========== STOP REQUEST COMPLETE ==========");
  // No reply here: the interrupted turn's task sends "stopped" and clears the mark. Its
  // task writes to the connection that started it; a stop from a newer connection (the
  // application reconnected) is answered here once that turn has ended.
  if (turn && !turn->ownedHere) answerStoppedWhenTurnEnds(chatID, turn->ticket);
}

void wsConn::answerStoppedWhenTurnEnds(const std::string& chatID, uint64_t ticket) {
  // A weak reference: a connection that goes away meanwhile needs no answer, and the wait
  // must not keep its socket alive.
  std::thread([weak = weak_from_this(), chatID, ticket] {
    const auto deadline = std::chrono::steady_clock::now() + kStopAnswerWait;
    for (;;) {
      std::optional<ProcessingTurn> now;
      if (auto self = weak.lock()) now = self->processingTurn(chatID);
      else return;
      if (!now || now->ticket != ticket) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        KLOG("[STOP] Turn of session {} still running {} after the stop; no stopped sent to this connection",
             chatID, base::goDuration(kStopAnswerWait));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    KLOG("[STOP] Turn of session {} ended; answering the stop on its connection", chatID);
    if (auto self = weak.lock()) sendStopped(*self, chatID);
  }).detach();
}

void registerTurnControlHandlers() {
  setRequestHandler("stop", [](wsConn& c, InferenceRequest& req) { c.handleStop(req); });
  setRequestHandler("steer", [](wsConn& c, InferenceRequest& req) { c.dispatchSteer(std::move(req)); });
}

}  // namespace kavrino::desktop
