// The user's answers to an agent's questions and plan reviews. A Claude chat's answer
// goes into its running process, whose turn goes on; a Codex chat's answer becomes the
// prompt of a new turn, which the dispatcher runs.
#include "base/log.h"
#include "base/strings.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_conn.h"
#include "feed/plan_answers.h"

namespace kavrino::desktop {

using desktopwire::InferenceRequest;
using desktopwire::StreamMessage;

std::pair<bool, InferenceRequest> wsConn::handleInteractiveResponse(const InferenceRequest& req) {
  const std::string& chatID = req.SessionID;
  session::ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID);
  if (!s) {
    sendError(*this, "No active session for interactive response");
    return {false, {}};
  }
  s->MarkActive();
  const bool askUser = req.Type == "ask_user_answer";

  std::string provider;
  {
    std::lock_guard lock(s->mu);
    provider = s->provider;
  }
  if (provider != "codex") {
    auto st = askUser ? feed::submitAskUserAnswer(*s, req.ToolUseID, req.Answers)
                      : feed::submitPlanModeResponse(*s, req.Action, req.Feedback);
    if (!st) {
      KLOG("[PLAN_MODE] Failed to submit {} for session {}: {}", req.Type, chatID, st.error().text());
      sendChatError(*this, chatID, st.error().text());
    }
    return {false, {}};
  }

  auto continuation = askUser ? feed::buildCodexAskUserAnswerPrompt(*s, req.ToolUseID, req.Answers)
                              : feed::buildCodexPlanModeResponsePrompt(*s, req.Action, req.Feedback);
  if (!continuation) {
    KLOG("[PLAN_MODE] Failed to prepare Codex {} for session {}: {}", req.Type, chatID, continuation.error().text());
    sendChatError(*this, chatID, continuation.error().text());
    return {false, {}};
  }

  if (continuation->skip) {
    // Nothing to continue: a repeated or stale answer, plan mode off, or planning approved.
    StreamMessage done;
    done.Type = "done";
    done.SessionID = chatID;
    {
      std::lock_guard lock(s->mu);
      done.CodexThreadID = s->codexThreadID;
      done.HasHistory = s->hasHistory;
    }
    send(done);
    return {false, {}};
  }

  InferenceRequest next = req;
  next.Type = "";
  next.Prompt = continuation->prompt;
  next.Provider = "codex";
  {
    std::lock_guard lock(s->mu);
    next.ProjectDir = s->projectDir;
    next.APIKey = s->apiKey;
    next.Model = base::trimSpaceCopy(s->codexModel);
    next.ReasoningLevel = s->reasoningLevel;
    next.CustomPrompt = s->customPrompt;
  }
  next.MessageIndex = s->GetMessageIndex();
  return {true, std::move(next)};
}

}  // namespace kavrino::desktop
