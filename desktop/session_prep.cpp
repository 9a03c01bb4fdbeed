#include "desktop/session_prep.h"

#include <algorithm>

#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "agentenv/flat_context.h"
#include "agentenv/session_manager.h"
#include "desktop/settings_messages.h"
#include "desktop/ws_conn.h"
#include "session/claude_uuid.h"
#include "session/history.h"

namespace kavrino::desktop {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using desktopwire::ChatMessage;
using desktopwire::InferenceRequest;

namespace {

using SkillSetPtr = std::shared_ptr<extensions::userSkillSet>;

std::string skillsFingerprint(const SkillSetPtr& set) {
  return set ? session::skillSetFingerprint(set) : std::string();
}

// The engine a session runs: "codex" only when its provider says exactly that.
std::string sessionEngine(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.provider == "codex" ? "codex" : "claude";
}

bool hasHistoryOf(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.hasHistory;
}

bool codexThreadPrewarmed(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.codexThreadPrewarmed;
}

void setForceContextReconstruction(ClaudeSession& s, bool on) {
  std::lock_guard lock(s.mu);
  s.forceContextReconstruction = on;
}

// A Codex thread that cannot serve the request: the next turn starts a new one, and
// rebuilds its context when the chat already has turns.
void resetCodexThread(ClaudeSession& s, int64_t messageIndex) {
  s.SetCodexThreadID("");
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
  if (messageIndex > 1) s.forceContextReconstruction = true;
}

// The first launch setting of a running Claude child that the request changes, as the
// line to log; empty when the child still fits.
std::string claudeRestartReason(ClaudeSession& s, bool claudeAPIProxy, const InferenceRequest& req,
                                const SkillSetPtr& newSkills) {
  std::string launchModel;
  std::string launchReasoning;
  bool launchProxy = false;
  {
    std::lock_guard lock(s.persistentLifecycleMu);
    launchModel = s.persistentModel;
    launchReasoning = s.persistentReasoningLevel;
    launchProxy = s.persistentClaudeAPIProxy;
  }
  if (!req.Model.empty() && !launchModel.empty() && req.Model != launchModel) {
    return fmt::format("Model changed from {} to {} - killing persistent process for restart", base::goQuote(launchModel),
                       base::goQuote(req.Model));
  }
  if (!req.APIKey.empty() && req.APIKey != s.apiKey) {
    return "API key changed - killing persistent process for restart (MCP config is immutable)";
  }
  if (s.IsPersistentRunning() && claudeAPIProxy != launchProxy) {
    return fmt::format("Claude API proxy flag changed to {} - killing persistent process for restart", claudeAPIProxy);
  }
  if (!launchReasoning.empty() && launchReasoning != req.ReasoningLevel) {
    return fmt::format("Reasoning level changed from {} to {} - killing persistent process for restart",
                       base::goQuote(launchReasoning), base::goQuote(req.ReasoningLevel));
  }
  if (s.customPrompt != req.CustomPrompt) {
    return "Custom prompt changed - killing persistent process for restart (system prompt is immutable)";
  }
  if (skillsFingerprint(s.SkillSet()) != skillsFingerprint(newSkills)) {
    return "Skills changed - killing persistent process for restart (system prompt is immutable)";
  }
  return "";
}

std::shared_ptr<session::ConversationHistory> copyHistory(const session::ConversationHistory& from) {
  auto copy = std::make_shared<session::ConversationHistory>();
  for (auto& e : from.Entries()) copy->Append(std::move(e));
  return copy;
}

}  // namespace

SessionPrepHooks& sessionPrepHooks() {
  static SessionPrepHooks h = [] {
    SessionPrepHooks d;
    d.promptSkillSetWith = [](const SkillSetPtr& current, bool, const InferenceRequest&) { return current; };
    d.codexSameExecutionModel = [](const std::string& a, const std::string& b, bool) {
      return base::equalFoldAscii(base::trimSpace(a), base::trimSpace(b));
    };
    d.ClearDiffHistoryForSession = [](const std::string&) {};
    return d;
  }();
  return h;
}

std::string effectiveProjectDir(const std::string& projectDir) {
  if (!projectDir.empty()) return projectDir;
  std::string tmp = base::env::get("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

void resetForCodexRewind(ClaudeSession& s, bool rebuild) {
  s.SetCodexThreadID("");
  if (s.history) s.history->TruncateAtUserTurn(0);
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
  s.contextMessages.clear();
  s.compactedFlatUserTurns = 0;
  s.forceContextReconstruction = rebuild;
}

ClaudeSessionPtr prepareSession(wsConn& c, bool claudeAPIProxy, bool credits, const InferenceRequest& req) {
  SessionPrepHooks& hooks = sessionPrepHooks();
  const std::string& chatID = req.SessionID;
  const std::string& provider = req.Provider;
  const bool isClaude = provider == "claude";
  const bool isCodex = provider == "codex";
  const int64_t idx = req.MessageIndex;
  const std::string projectDir = effectiveProjectDir(req.ProjectDir);

  ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID);
  if (s && s->projectDir != projectDir) {
    KLOG("Project dir changed from {} to {} - forcing new session", base::goQuote(s->projectDir),
         base::goQuote(projectDir));
    agentenv::sessionManager().Remove(chatID);
    s.reset();
  }
  if (s) {
    std::string engine = sessionEngine(*s);
    if (engine != provider) {
      KLOG("Provider changed from {} to {} - forcing new session", base::goQuote(engine), base::goQuote(provider));
      agentenv::sessionManager().Remove(chatID);
      s.reset();
    }
  }

  SkillSetPtr newSkills = hooks.promptSkillSetWith(s ? s->SkillSet() : nullptr, true, req);

  if (isClaude && s && s->IsProcessRunning()) {
    std::string reason = claudeRestartReason(*s, claudeAPIProxy, req, newSkills);
    if (!reason.empty()) {
      KLOG("{}", reason);
      s->killProcesses(false);
    }
  }

  bool threadReset = false;
  if (isCodex && s && !codexThreadOf(*s).empty()) {
    if (s->customPrompt != req.CustomPrompt || skillsFingerprint(s->SkillSet()) != skillsFingerprint(newSkills)) {
      KLOG("Custom prompt or skills changed - resetting Codex thread so updated system prompt is applied");
      resetCodexThread(*s, idx);
      threadReset = true;
    }
  }
  if (isCodex && s && !req.Model.empty()) {
    std::string current = base::trimSpaceCopy(s->codexModel);
    if (!codexThreadOf(*s).empty() && !current.empty() &&
        !hooks.codexSameExecutionModel(current, req.Model, credits)) {
      KLOG("Codex model changed from {} to {} - resetting thread so selected model is applied", base::goQuote(current),
           base::goQuote(req.Model));
      resetCodexThread(*s, idx);
      threadReset = true;
    }
    std::lock_guard lock(s->mu);
    s->codexModel = base::trimSpaceCopy(req.Model);
  }

  bool codexRebuild = false;
  std::shared_ptr<session::ConversationHistory> preservedHistory;
  if (req.Rewind) {
    if (isClaude) {
      KLOG("[REWIND] Rewind requested for session {} at messageIndex {}", chatID, idx);
      std::string checkpoint;
      if (s) {
        std::lock_guard lock(s->mu);
        auto it = s->turnCheckpoints.find(idx);
        if (it != s->turnCheckpoints.end()) checkpoint = it->second;
      }
      if (!checkpoint.empty()) {
        KLOG("[REWIND] Native CLI rewind to UUID: {}", checkpoint);
        s->killProcesses(false);
        {
          std::lock_guard lock(s->mu);
          s->resumeSessionAt = checkpoint;
        }
        if (s->history) s->history->TruncateAtUserTurn(idx);
      } else {
        KLOG("[REWIND] No checkpoint UUID, falling back to reconstruction");
        if (s && s->history && s->history->Len() > 0) {
          preservedHistory = copyHistory(*s->history);
          if (idx >= 0) {
            preservedHistory->TruncateAtUserTurn(idx);
            KLOG("[REWIND] Preserved and truncated history to {} entries", preservedHistory->Len());
          }
        }
        session::ResetClaudeUUID(chatID);
        if (s) {
          agentenv::sessionManager().Remove(chatID);
          s.reset();
        }
      }
    } else if (isCodex) {
      KLOG("[REWIND] Rewind requested for Codex session {} at messageIndex {} - resetting thread and reconstructing context",
           chatID, idx);
      codexRebuild = idx > 1;
      if (s) resetForCodexRewind(*s, codexRebuild);
    } else {
      KLOG("[REWIND] Rewind requested for unsupported provider={}; ignoring rewind flag", provider);
    }
  }

  c.warmCachesOnce(req.APIKey, "first prompt");
  if (std::string key = base::trimSpaceCopy(req.APIKey); !key.empty()) {
    settingsHooks().startPluginAutoUpdateWithAPIKey(key, "first prompt");
  }

  if (s) {
    bool hasHistory = false;
    {
      std::lock_guard lock(s->mu);
      s->provider = provider;
      hasHistory = s->hasHistory;
    }
    KLOG("Reusing existing {} session for {} (hasHistory: {})", provider, chatID, hasHistory);
  } else {
    s = session::NewClaudeSession(chatID, req.ProjectDir);
    s->provider = provider;
    bool claudeRewindRebuild = isClaude && req.Rewind && idx > 0;
    bool transferHistory = claudeRewindRebuild && preservedHistory && preservedHistory->Len() >= 1;
    // The new session is complete before another task can find it in the registry.
    if (claudeRewindRebuild || (isCodex && codexRebuild)) s->forceContextReconstruction = true;
    if (transferHistory) s->history = preservedHistory;
    agentenv::sessionManager().Add(chatID, s);
    KLOG("Created new {} session for {} (projectDir: {})", provider, chatID, projectDir);
    hooks.ClearDiffHistoryForSession(chatID);
    if (claudeRewindRebuild) {
      KLOG("[REWIND] Will use context reconstruction with {} messages", req.Messages.size());
      if (transferHistory) {
        KLOG("[REWIND] Transferred preserved history ({} entries) to new session", preservedHistory->Len());
      }
    }
    if (isCodex && codexRebuild) {
      KLOG("[REWIND] Codex session will use context reconstruction with {} messages", req.Messages.size());
    }
  }

  if (isClaude) {
    if (req.HasHistory && s->isFreshResetEcho(req.ClaudeSessionID)) {
      KLOG("[RESTORE] Ignoring has_history=true echo for Claude session {}: it was started fresh after its "
           "conversation could not be resumed",
           req.ClaudeSessionID);
    } else {
      std::string current;
      bool currentHasHistory = false;
      {
        std::lock_guard lock(s->mu);
        current = s->claudeSession;
        currentHasHistory = s->hasHistory;
      }
      if (claude::shouldRestoreClaudeSession(current, currentHasHistory, req.ClaudeSessionID, req.HasHistory,
                                             req.Rewind)) {
        KLOG("[RESTORE] Restoring session state from frontend: claudeSession={}, hasHistory={}, checkpoints={}",
             req.ClaudeSessionID, req.HasHistory, req.TurnCheckpoints.size());
        {
          std::lock_guard lock(s->mu);
          s->claudeSession = req.ClaudeSessionID;
          s->hasHistory = req.HasHistory;
          if (!req.TurnCheckpoints.empty()) s->turnCheckpoints = req.TurnCheckpoints;
        }
        session::RememberClaudeUUID(chatID, req.ClaudeSessionID);
      }
    }
  }

  if (isCodex && !threadReset && !s->forceContextReconstruction) {
    std::string fromDesktop = base::trimSpaceCopy(req.CodexThreadID);
    std::string inMemory = base::trimSpaceCopy(codexThreadOf(*s));
    if (!fromDesktop.empty() && fromDesktop != inMemory) {
      if (inMemory.empty()) {
        KLOG("[RESTORE] Restoring Codex thread from frontend: codexThreadID={}, hasHistory={}", fromDesktop,
             req.HasHistory);
      } else {
        KLOG("[RESTORE] Replacing stale in-memory Codex thread {} with frontend thread {} (hasHistory={})", inMemory,
             fromDesktop, req.HasHistory);
      }
      // The billing mode recorded for the old thread says nothing about this one.
      s->SetCodexThreadID("");
      s->SetCodexThreadID(fromDesktop);
      std::lock_guard lock(s->mu);
      s->hasHistory = req.HasHistory;
      s->codexModel = base::trimSpaceCopy(req.Model);
    } else if (fromDesktop.empty() && !inMemory.empty() && !req.HasHistory && !codexThreadPrewarmed(*s)) {
      KLOG("[RESTORE] Clearing stale in-memory Codex thread {} because frontend has no history", inMemory);
      s->SetCodexThreadID("");
      {
        std::lock_guard lock(s->mu);
        s->hasHistory = false;
        s->codexModel = req.Model;
      }
      if (req.CodexRewindStrict) {
        if (s->history) s->history->TruncateAtUserTurn(0);
        {
          std::lock_guard lock(s->mu);
          s->contextMessages.clear();
          s->forceContextReconstruction = false;
        }
        KLOG("[CODEX][REWIND] Cleared stale structured history after strict rewind with no resumable thread");
      }
    }
  }

  if (isCodex) {
    if (std::string reason = s->CodexThreadModeResetReason(credits); !reason.empty()) {
      KLOG("[CODEX][MCP] Clearing Codex thread {} before prompt: {}", base::goQuote(codexThreadOf(*s)), reason);
      s->SetCodexThreadID("");
      {
        std::lock_guard lock(s->mu);
        s->hasHistory = false;
      }
      if (idx > 1 || req.HasHistory) {
        setForceContextReconstruction(*s, true);
        codexRebuild = true;
      }
    }
    s->SetStrictCodexRewindResume(req.CodexRewindStrict);
    if (req.CodexRewindStrict) {
      KLOG("[CODEX][REWIND] Strict rewind mode enabled for session={} thread={} messageIndex={}", chatID,
           base::trimSpace(req.CodexThreadID), idx);
    }
    if (idx > 1 && codexThreadOf(*s).empty() && req.HasHistory) {
      KLOG("[CODEX] Message index {} > 1 with missing thread id - will reconstruct context from frontend history", idx);
      codexRebuild = true;
    }
    if (codexRebuild) setForceContextReconstruction(*s, true);
  }

  if (isClaude && !req.Rewind && hasHistoryOf(*s)) setForceContextReconstruction(*s, false);
  if (isClaude && idx > 1 && !hasHistoryOf(*s)) {
    KLOG("Message index {} > 1, no persisted state - will use context reconstruction", idx);
    std::string fresh = session::ResetClaudeUUID(chatID);
    {
      std::lock_guard lock(s->mu);
      s->claudeSession = fresh;
      s->forceContextReconstruction = true;
    }
    KLOG("Reset Claude UUID to {} for context reconstruction", fresh);
  }
  if (isCodex && idx > 1 && !hasHistoryOf(*s)) {
    KLOG("[CODEX] Message index {} > 1, no persisted state - will use context reconstruction", idx);
    setForceContextReconstruction(*s, true);
  }

  if (!req.Messages.empty()) {
    std::vector<ChatMessage> messages = req.Messages;
    if (isCodex) {
      size_t sent = messages.size();
      messages = agentenv::BoundFlatContextAfterCompact(*s, std::move(messages));
      if (messages.size() < sent) {
        KLOG("[CODEX][COMPACT] Bounded frontend context from {} to {} messages (post-compact window)", sent,
             messages.size());
      }
    }
    size_t count = messages.size();
    {
      std::lock_guard lock(s->mu);
      s->contextMessages = std::move(messages);
    }
    KLOG("Set {} context messages for potential session reconstruction", count);
  }

  if (!req.APIKey.empty()) {
    {
      std::lock_guard lock(s->mu);
      s->apiKey = req.APIKey;
    }
    settingsHooks().ensureEventBridge(req.APIKey);
  }

  {
    std::lock_guard lock(s->mu);
    s->claudeAPIProxyEnabled = claudeAPIProxy;
    s->customPrompt = req.CustomPrompt;
    s->reasoningLevel = req.ReasoningLevel;
  }
  s->SetSkillSet(newSkills);
  s->SetMessageIndex(idx);
  return s;
}

}  // namespace kavrino::desktop
