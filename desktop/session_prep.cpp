/*
 * Turns a prompt request and the chat's registered session, if there is one, into the session the
 * coming turn runs on. prepareSession drives the steps: find a session that still fits, compare
 * its launch settings with the request, apply a rewind, create a session if none is left, take
 * over ids the desktop saved, decide on a context rebuild, store the request's settings. The
 * comparisons need the previous turn's values, so storing comes last. Verdict functions make the
 * main choices and the helpers carry them out, passing state on through hasHistory and
 * forceContextReconstruction on the session.
 */
#include "desktop/session_prep.h"

#include <algorithm>

#include "base/env.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "codex/models.h"
#include "agentenv/flat_context.h"
#include "agentenv/session_manager.h"
#include "desktop/settings_messages.h"
#include "desktop/ws_conn.h"
#include "extensions/skill_sets.h"
#include "session/claude_uuid.h"
#include "session/history.h"
#include "sourcecontrol/diff_routes.h"

namespace kavrino::desktop {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using desktopwire::ChatMessage;
using desktopwire::InferenceRequest;

namespace {

using SkillSetPtr = std::shared_ptr<extensions::userSkillSet>;

// A missing set gives the empty string, so two missing sets compare equal and callers need no null
// check.
std::string skillsFingerprint(const SkillSetPtr& set) {
  return set ? session::skillSetFingerprint(set) : std::string();
}

// The engine a session runs: "codex" only when its provider says exactly that.
std::string sessionEngine(ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  // Any other stored provider, an empty one included, counts as claude, so the result is never
  // empty and can be compared directly with the request's provider.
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
  // Called while mu is free, as at the other SetCodexThreadID calls here; keep that order, so that
  // nothing the setter locks is already held.
  s.SetCodexThreadID("");
  std::lock_guard lock(s.mu);
  s.hasHistory = false;
  // Index 1 leaves the flag as it was, so a rebuild asked for earlier stays pending. From index 2
  // on there are earlier turns the new thread has not seen.
  if (messageIndex > 1) s.forceContextReconstruction = true;
}

// The first launch setting of a running Claude child that the request changes, as the
// line to log; empty when the child still fits.
std::string claudeRestartReason(ClaudeSession& s, bool claudeAPIProxy, const InferenceRequest& req,
                                const SkillSetPtr& newSkills) {
  // The first difference found decides, in the order model, key, proxy, reasoning, prompt, skills;
  // one kill covers them all. The launch values are copied under persistentLifecycleMu and
  // compared after it is released.
  std::string launchModel;
  std::string launchReasoning;
  bool launchProxy = false;
  {
    std::lock_guard lock(s.persistentLifecycleMu);
    launchModel = s.persistentModel;
    launchReasoning = s.persistentReasoningLevel;
    launchProxy = s.persistentClaudeAPIProxy;
  }
  // An empty model on either side counts as no change: a child launched without a recorded model
  // stays when the request names one.
  if (!req.Model.empty() && !launchModel.empty() && req.Model != launchModel) {
    return fmt::format("Model changed from {} to {} - killing persistent process for restart", base::goQuote(launchModel),
                       base::goQuote(req.Model));
  }
  if (!req.APIKey.empty() && req.APIKey != s.apiKey) {
    return "API key changed - killing persistent process for restart (MCP config is immutable)";
  }
  // The launch flag is a plain bool with no empty value to mark a child that was not launched, so
  // this check asks for a running one.
  if (s.IsPersistentRunning() && claudeAPIProxy != launchProxy) {
    return fmt::format("Claude API proxy flag changed to {} - killing persistent process for restart", claudeAPIProxy);
  }
  // Only an empty launch level skips the check. A child launched at medium is restarted by a
  // request for high, and also by one that gives no level.
  if (!launchReasoning.empty() && launchReasoning != req.ReasoningLevel) {
    return fmt::format("Reasoning level changed from {} to {} - killing persistent process for restart",
                       base::goQuote(launchReasoning), base::goQuote(req.ReasoningLevel));
  }
  // Clearing a prompt counts as a change too. The stored prompt is still that of the previous
  // turn, because storeRequestSettings overwrites it only at the end.
  if (s.customPrompt != req.CustomPrompt) {
    return "Custom prompt changed - killing persistent process for restart (system prompt is immutable)";
  }
  if (skillsFingerprint(s.SkillSet()) != skillsFingerprint(newSkills)) {
    return "Skills changed - killing persistent process for restart (system prompt is immutable)";
  }
  return "";
}

// Copies entry by entry into a new object, so the caller can truncate the result without touching
// the history of the session it came from.
std::shared_ptr<session::ConversationHistory> copyHistory(const session::ConversationHistory& from) {
  auto copy = std::make_shared<session::ConversationHistory>();
  for (auto& e : from.Entries()) copy->Append(std::move(e));
  return copy;
}

}  // namespace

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
  // Stored messages would survive a request that sends none, and a compaction count from before
  // the rewind would go on bounding the messages of the shorter chat.
  s.contextMessages.clear();
  s.compactedFlatUserTurns = 0;
  // Assigned, not just raised: a rewind to the first message also cancels a rebuild that was still
  // pending.
  s.forceContextReconstruction = rebuild;
}

SessionReplace sessionReplaceVerdict(const std::string& sessionProjectDir, const std::string& sessionEngine,
                                     const std::string& projectDir, const std::string& provider) {
  // The folder is judged first, so a request that changes both gives projectChanged. The strings
  // must match exactly.
  if (sessionProjectDir != projectDir) return SessionReplace::projectChanged;
  if (sessionEngine != provider) return SessionReplace::providerChanged;
  return SessionReplace::keep;
}

CodexThreadReset codexThreadResetVerdict(bool hasThread, bool promptOrSkillsChanged, const std::string& currentModel,
                                         const std::string& requestedModel,
                                         const std::function<bool(const std::string&, const std::string&)>& sameModel) {
  // Without a thread the result is keep, as there is nothing to reset. The prompt comes before the
  // model, so sameModel is asked only when a thread exists, prompt and skills are unchanged and
  // both models are given.
  if (hasThread && promptOrSkillsChanged) return CodexThreadReset::promptOrSkillsChanged;
  std::string current = base::trimSpaceCopy(currentModel);
  if (!requestedModel.empty() && hasThread && !current.empty() && !sameModel(current, requestedModel)) {
    return CodexThreadReset::modelChanged;
  }
  return CodexThreadReset::keep;
}

RewindPlan rewindPlan(bool rewind, const std::string& provider, bool hasCheckpoint) {
  if (!rewind) return RewindPlan::none;
  // Names match by exact case. The checkpoint matters for claude alone; a codex rewind has the
  // same plan with or without one.
  if (provider == "claude") return hasCheckpoint ? RewindPlan::claudeCheckpoint : RewindPlan::claudeRebuild;
  if (provider == "codex") return RewindPlan::codexReset;
  return RewindPlan::unsupported;
}

CodexThreadRestore codexThreadRestoreVerdict(const std::string& fromDesktop, const std::string& inMemory,
                                             bool desktopHasHistory, bool prewarmed) {
  // A saved id wins over the one in memory, even a prewarmed one: t1 against nothing gives
  // restore, t1 against t0 gives replaceStale, t1 against t1 falls through to keep.
  if (!fromDesktop.empty() && fromDesktop != inMemory) {
    return inMemory.empty() ? CodexThreadRestore::restore : CodexThreadRestore::replaceStale;
  }
  if (fromDesktop.empty() && !inMemory.empty() && !desktopHasHistory && !prewarmed) return CodexThreadRestore::clearStale;
  return CodexThreadRestore::keep;
}

ClaudeContext claudeContextVerdict(bool rewind, int64_t messageIndex, bool hasHistory) {
  // History is looked at before the index. A rewind with history, such as one to a checkpoint,
  // matches neither line and leaves the rebuild flag alone.
  if (!rewind && hasHistory) return ClaudeContext::resume;
  if (messageIndex > 1 && !hasHistory) return ClaudeContext::reconstruct;
  return ClaudeContext::unchanged;
}

bool codexContextMissing(int64_t messageIndex, bool hasThread, bool desktopHasHistory) {
  return messageIndex > 1 && !hasThread && desktopHasHistory;
}

namespace {

// The chat's registered session when it can serve the request: one of another project
// folder or engine is removed, and none is returned.
ClaudeSessionPtr reusableSession(const std::string& chatID, const std::string& projectDir, const std::string& provider) {
  ClaudeSessionPtr s = agentenv::sessionManager().Get(chatID);
  if (!s) return s;
  std::string engine = sessionEngine(*s);
  switch (sessionReplaceVerdict(s->projectDir, engine, projectDir, provider)) {
    case SessionReplace::keep:
      return s;
    case SessionReplace::projectChanged:
      KLOG("Project dir changed from {} to {} - forcing new session", base::goQuote(s->projectDir),
           base::goQuote(projectDir));
      break;
    case SessionReplace::providerChanged:
      KLOG("Provider changed from {} to {} - forcing new session", base::goQuote(engine), base::goQuote(provider));
      break;
  }
  // Both kinds of change end here. The old session leaves the registry, which also runs its
  // process teardown, before a successor is added under the same chat id.
  agentenv::sessionManager().Remove(chatID);
  return nullptr;
}

// Launch settings of a reused session that the request changes: the Claude child is
// killed, the Codex thread reset. Returns whether the Codex thread was reset.
bool applyLaunchChanges(ClaudeSession& s, bool claudeAPIProxy, bool credits, const InferenceRequest& req,
                        const SkillSetPtr& newSkills) {
  // With no process running there is nothing to kill, and the new settings are simply stored
  // later. The session object itself is kept in either case.
  if (req.Provider == "claude" && s.IsProcessRunning()) {
    std::string reason = claudeRestartReason(s, claudeAPIProxy, req, newSkills);
    if (!reason.empty()) {
      KLOG("{}", reason);
      s.killProcesses(false);
    }
  }
  if (req.Provider != "codex") return false;
  bool threadReset = false;
  // The model rule depends on the credits mode, which the verdict does not take, so it is bound in
  // here.
  auto sameModel = [&](const std::string& current, const std::string& requested) {
    return codex::codexSameExecutionModel(current, requested, credits);
  };
  bool promptOrSkillsChanged =
      s.customPrompt != req.CustomPrompt || skillsFingerprint(s.SkillSet()) != skillsFingerprint(newSkills);
  switch (codexThreadResetVerdict(!codexThreadOf(s).empty(), promptOrSkillsChanged, s.codexModel, req.Model,
                                  sameModel)) {
    case CodexThreadReset::promptOrSkillsChanged:
      KLOG("Custom prompt or skills changed - resetting Codex thread so updated system prompt is applied");
      resetCodexThread(s, req.MessageIndex);
      threadReset = true;
      break;
    case CodexThreadReset::modelChanged:
      KLOG("Codex model changed from {} to {} - resetting thread so selected model is applied",
           base::goQuote(base::trimSpaceCopy(s.codexModel)), base::goQuote(req.Model));
      resetCodexThread(s, req.MessageIndex);
      threadReset = true;
      break;
    case CodexThreadReset::keep:
      break;
  }
  // Recorded only after the verdict and the log line have used the old value, so that the next
  // request is compared with the model now selected. An empty model leaves the record alone.
  if (!req.Model.empty()) {
    std::lock_guard lock(s.mu);
    s.codexModel = base::trimSpaceCopy(req.Model);
  }
  return threadReset;
}

// What a rewind leaves for the rest of the preparation.
struct RewindOutcome {
  // Set only by a Codex rewind past index 1, even when no session was found, so that a newly
  // created one gets the rebuild flag too.
  bool codexRebuild = false;
  // A copy taken from the session that the rewind removed; null unless a Claude rebuild found
  // entries to keep.
  std::shared_ptr<session::ConversationHistory> preservedHistory;
};

// Applies the request's rewind to the reused session s (null when there is none); a
// Claude rewind without a checkpoint removes the session (s is reset).
RewindOutcome applyRewind(ClaudeSessionPtr& s, const InferenceRequest& req) {
  RewindOutcome out;
  const std::string& chatID = req.SessionID;
  const int64_t idx = req.MessageIndex;
  std::string checkpoint;
  if (req.Rewind && req.Provider == "claude" && s) {
    std::lock_guard lock(s->mu);
    // Only an entry for exactly this index helps: with a checkpoint for 1 and a rewind to 2 the
    // text stays empty. An entry holding an empty string has the same effect, and both lead to
    // claudeRebuild.
    auto it = s->turnCheckpoints.find(idx);
    if (it != s->turnCheckpoints.end()) checkpoint = it->second;
  }
  RewindPlan plan = rewindPlan(req.Rewind, req.Provider, !checkpoint.empty());
  if (plan == RewindPlan::claudeCheckpoint || plan == RewindPlan::claudeRebuild) {
    KLOG("[REWIND] Rewind requested for session {} at messageIndex {}", chatID, idx);
  }
  switch (plan) {
    case RewindPlan::none:
      break;
    case RewindPlan::claudeCheckpoint:
      KLOG("[REWIND] Native CLI rewind to UUID: {}", checkpoint);
      // s is set here, since the checkpoint was read from it. The process goes first, then the
      // same session is told where to resume.
      s->killProcesses(false);
      {
        std::lock_guard lock(s->mu);
        s->resumeSessionAt = checkpoint;
      }
      // Keeps the structured history in step: of three user turns, a rewind to index 2 leaves the
      // first two.
      if (s->history) s->history->TruncateAtUserTurn(idx);
      break;
    case RewindPlan::claudeRebuild:
      KLOG("[REWIND] No checkpoint UUID, falling back to reconstruction");
      // The copy has to be made before the session is removed and s is reset below.
      if (s && s->history && s->history->Len() > 0) {
        out.preservedHistory = copyHistory(*s->history);
        if (idx >= 0) {
          out.preservedHistory->TruncateAtUserTurn(idx);
          KLOG("[REWIND] Preserved and truncated history to {} entries", out.preservedHistory->Len());
        }
      }
      // Done even without a registered session: the conversation id is remembered by chat, and the
      // session created next would otherwise pick up the old one.
      session::ResetClaudeUUID(chatID);
      if (s) {
        agentenv::sessionManager().Remove(chatID);
        // An empty s sends reuseOrCreateSession down its creating branch.
        s.reset();
      }
      break;
    case RewindPlan::codexReset:
      KLOG("[REWIND] Rewind requested for Codex session {} at messageIndex {} - resetting thread and reconstructing context",
           chatID, idx);
      out.codexRebuild = idx > 1;
      if (s) resetForCodexRewind(*s, out.codexRebuild);
      break;
    case RewindPlan::unsupported:
      KLOG("[REWIND] Rewind requested for unsupported provider={}; ignoring rewind flag", req.Provider);
      break;
  }
  return out;
}

// The reused session, or a new one registered for the chat (complete before another
// task can find it in the registry).
ClaudeSessionPtr reuseOrCreateSession(ClaudeSessionPtr s, const InferenceRequest& req, const std::string& projectDir,
                                      const RewindOutcome& rewind) {
  const std::string& chatID = req.SessionID;
  const std::string& provider = req.Provider;
  if (s) {
    bool hasHistory = false;
    {
      std::lock_guard lock(s->mu);
      // The engine already matches; this write turns a stored provider that merely counted as
      // claude into the exact name.
      s->provider = provider;
      hasHistory = s->hasHistory;
    }
    KLOG("Reusing existing {} session for {} (hasHistory: {})", provider, chatID, hasHistory);
    return s;
  }
  const bool isCodex = provider == "codex";
  // The folder goes in as sent, since NewClaudeSession applies the rule of effectiveProjectDir
  // itself. The two must agree: with no folder and no TMPDIR both give /tmp; if they differed, the
  // next turn would see a changed folder and replace the session.
  s = session::NewClaudeSession(chatID, req.ProjectDir);
  s->provider = provider;
  // Index 0 is left out, as no earlier message remains to rebuild from. The rebuild flag does not
  // depend on preserved history, only the transfer does.
  bool claudeRewindRebuild = provider == "claude" && req.Rewind && req.MessageIndex > 0;
  bool transferHistory = claudeRewindRebuild && rewind.preservedHistory && rewind.preservedHistory->Len() >= 1;
  if (claudeRewindRebuild || (isCodex && rewind.codexRebuild)) s->forceContextReconstruction = true;
  if (transferHistory) s->history = rewind.preservedHistory;
  agentenv::sessionManager().Add(chatID, s);
  KLOG("Created new {} session for {} (projectDir: {})", provider, chatID, projectDir);
  sourcecontrol::ClearDiffHistoryForSession(chatID);
  if (claudeRewindRebuild) {
    KLOG("[REWIND] Will use context reconstruction with {} messages", req.Messages.size());
    if (transferHistory) {
      KLOG("[REWIND] Transferred preserved history ({} entries) to new session", rewind.preservedHistory->Len());
    }
  }
  if (isCodex && rewind.codexRebuild) {
    KLOG("[REWIND] Codex session will use context reconstruction with {} messages", req.Messages.size());
  }
  return s;
}

// The Claude conversation the desktop saved with the chat, unless it is the echo of one
// that could not be resumed.
void restoreClaudeIdentifiers(ClaudeSession& s, const InferenceRequest& req) {
  // Taking the echo would set hasHistory, and applyContextVerdict would then choose to resume a
  // conversation that was only just started fresh.
  if (req.HasHistory && s.isFreshResetEcho(req.ClaudeSessionID)) {
    KLOG("[RESTORE] Ignoring has_history=true echo for Claude session {}: it was started fresh after its "
         "conversation could not be resumed",
         req.ClaudeSessionID);
    return;
  }
  std::string current;
  bool currentHasHistory = false;
  {
    // Both values are copied in one locked step so that they belong together; mu is free again
    // while the decision is made.
    std::lock_guard lock(s.mu);
    current = s.claudeSession;
    currentHasHistory = s.hasHistory;
  }
  if (!claude::shouldRestoreClaudeSession(current, currentHasHistory, req.ClaudeSessionID, req.HasHistory, req.Rewind)) {
    return;
  }
  KLOG("[RESTORE] Restoring session state from frontend: claudeSession={}, hasHistory={}, checkpoints={}",
       req.ClaudeSessionID, req.HasHistory, req.TurnCheckpoints.size());
  {
    std::lock_guard lock(s.mu);
    s.claudeSession = req.ClaudeSessionID;
    s.hasHistory = req.HasHistory;
    // An empty map from the desktop does not erase the checkpoints held in memory.
    if (!req.TurnCheckpoints.empty()) s.turnCheckpoints = req.TurnCheckpoints;
  }
  // Keeps the id remembered for the chat equal to the session's; a session created later would
  // otherwise start from the former one.
  session::RememberClaudeUUID(req.SessionID, req.ClaudeSessionID);
}

// The Codex thread the desktop saved with the chat against the one in memory.
void restoreCodexThread(ClaudeSession& s, const InferenceRequest& req) {
  // Blanks around an id must not make it look like another thread, and blanks alone count as no
  // thread.
  std::string fromDesktop = base::trimSpaceCopy(req.CodexThreadID);
  std::string inMemory = base::trimSpaceCopy(codexThreadOf(s));
  switch (codexThreadRestoreVerdict(fromDesktop, inMemory, req.HasHistory, codexThreadPrewarmed(s))) {
    case CodexThreadRestore::keep:
      return;
    case CodexThreadRestore::restore:
    case CodexThreadRestore::replaceStale: {
      if (inMemory.empty()) {
        KLOG("[RESTORE] Restoring Codex thread from frontend: codexThreadID={}, hasHistory={}", fromDesktop,
             req.HasHistory);
      } else {
        KLOG("[RESTORE] Replacing stale in-memory Codex thread {} with frontend thread {} (hasHistory={})", inMemory,
             fromDesktop, req.HasHistory);
      }
      // The billing mode recorded for the old thread says nothing about this one.
      s.SetCodexThreadID("");
      s.SetCodexThreadID(fromDesktop);
      std::lock_guard lock(s.mu);
      s.hasHistory = req.HasHistory;
      // The request's model is recorded as the adopted thread's, so the next turn's model check
      // starts from it. If it is empty, that check has nothing to compare and keeps the thread.
      s.codexModel = base::trimSpaceCopy(req.Model);
      return;
    }
    case CodexThreadRestore::clearStale:
      KLOG("[RESTORE] Clearing stale in-memory Codex thread {} because frontend has no history", inMemory);
      s.SetCodexThreadID("");
      {
        std::lock_guard lock(s.mu);
        s.hasHistory = false;
        s.codexModel = req.Model;
      }
      // A strict rewind also discards the structured history and the stored messages; otherwise
      // only the thread, the history flag and the model record change.
      if (req.CodexRewindStrict) {
        if (s.history) s.history->TruncateAtUserTurn(0);
        {
          std::lock_guard lock(s.mu);
          s.contextMessages.clear();
          s.forceContextReconstruction = false;
        }
        KLOG("[CODEX][REWIND] Cleared stale structured history after strict rewind with no resumable thread");
      }
      return;
  }
}

// A thread of the other billing mode is dropped; the strict rewind flag is taken; the
// next turn rebuilds its context when codexRebuild is or becomes set.
void applyCodexThreadMode(ClaudeSession& s, bool credits, const InferenceRequest& req, bool codexRebuild) {
  const int64_t idx = req.MessageIndex;
  if (std::string reason = s.CodexThreadModeResetReason(credits); !reason.empty()) {
    KLOG("[CODEX][MCP] Clearing Codex thread {} before prompt: {}", base::goQuote(codexThreadOf(s)), reason);
    s.SetCodexThreadID("");
    {
      std::lock_guard lock(s.mu);
      s.hasHistory = false;
    }
    // History reported by the desktop is enough even at index 1, since the dropped thread can no
    // longer supply it.
    if (idx > 1 || req.HasHistory) {
      setForceContextReconstruction(s, true);
      codexRebuild = true;
    }
  }
  // Assigned on each Codex request, so one without the flag ends the strict mode set by an earlier
  // one.
  s.SetStrictCodexRewindResume(req.CodexRewindStrict);
  if (req.CodexRewindStrict) {
    KLOG("[CODEX][REWIND] Strict rewind mode enabled for session={} thread={} messageIndex={}", req.SessionID,
         base::trimSpace(req.CodexThreadID), idx);
  }
  // Asked after the restore and the mode check, so a thread adopted from the desktop counts as
  // present and one just dropped as missing. It catches a session that has hasHistory set but no
  // thread, which the last check in applyContextVerdict passes over.
  if (codexContextMissing(idx, !codexThreadOf(s).empty(), req.HasHistory)) {
    KLOG("[CODEX] Message index {} > 1 with missing thread id - will reconstruct context from frontend history", idx);
    codexRebuild = true;
  }
  if (codexRebuild) setForceContextReconstruction(s, true);
}

// Whether the next turn resumes the engine's own conversation or rebuilds it from the
// chat's messages.
void applyContextVerdict(ClaudeSession& s, const InferenceRequest& req) {
  const int64_t idx = req.MessageIndex;
  if (req.Provider == "claude") {
    switch (claudeContextVerdict(req.Rewind, idx, hasHistoryOf(s))) {
      case ClaudeContext::unchanged:
        break;
      case ClaudeContext::resume:
        // Clears a flag left over from earlier, because the engine's own conversation already
        // holds the context.
        setForceContextReconstruction(s, false);
        break;
      case ClaudeContext::reconstruct: {
        KLOG("Message index {} > 1, no persisted state - will use context reconstruction", idx);
        // The rebuilt context goes into a new conversation, so the id remembered for the chat and
        // the session's own are replaced together. If only one changed, a later lookup by chat
        // would not find the id the session uses.
        std::string fresh = session::ResetClaudeUUID(req.SessionID);
        {
          std::lock_guard lock(s.mu);
          s.claudeSession = fresh;
          s.forceContextReconstruction = true;
        }
        KLOG("Reset Claude UUID to {} for context reconstruction", fresh);
        break;
      }
    }
  }
  // Catches a thread that was dropped, or never existed, when the desktop reports no history
  // either, which codexContextMissing does not cover.
  if (req.Provider == "codex" && idx > 1 && !hasHistoryOf(s)) {
    KLOG("[CODEX] Message index {} > 1, no persisted state - will use context reconstruction", idx);
    setForceContextReconstruction(s, true);
  }
}

// The request's messages, key and settings, stored on the session for the turn.
void storeRequestSettings(ClaudeSession& s, bool claudeAPIProxy, const InferenceRequest& req,
                          const SkillSetPtr& newSkills) {
  // A request without messages keeps those of an earlier turn, so a rebuild still has something to
  // work from.
  if (!req.Messages.empty()) {
    std::vector<ChatMessage> messages = req.Messages;
    if (req.Provider == "codex") {
      size_t sent = messages.size();
      // With a compaction count of 20, the 60 messages of 30 answered user turns come back as the
      // 44 of the last 22 turns.
      messages = agentenv::BoundFlatContextAfterCompact(s, std::move(messages));
      if (messages.size() < sent) {
        KLOG("[CODEX][COMPACT] Bounded frontend context from {} to {} messages (post-compact window)", sent,
             messages.size());
      }
    }
    size_t count = messages.size();
    {
      std::lock_guard lock(s.mu);
      s.contextMessages = std::move(messages);
    }
    KLOG("Set {} context messages for potential session reconstruction", count);
  }

  if (!req.APIKey.empty()) {
    {
      std::lock_guard lock(s.mu);
      s.apiKey = req.APIKey;
    }
    // Called after mu is released, so the lock is not held while the hook runs.
    settingsHooks().ensureEventBridge(req.APIKey);
  }

  {
    // From here on the previous launch settings are gone. applyLaunchChanges compares against
    // them, so this step has to stay behind it.
    std::lock_guard lock(s.mu);
    s.claudeAPIProxyEnabled = claudeAPIProxy;
    s.customPrompt = req.CustomPrompt;
    s.reasoningLevel = req.ReasoningLevel;
  }
  s.SetSkillSet(newSkills);
  s.SetMessageIndex(req.MessageIndex);
}

}  // namespace

ClaudeSessionPtr prepareSession(wsConn& c, bool claudeAPIProxy, bool credits, const InferenceRequest& req) {
  const bool isClaude = req.Provider == "claude";
  const bool isCodex = req.Provider == "codex";
  const std::string projectDir = effectiveProjectDir(req.ProjectDir);

  ClaudeSessionPtr s = reusableSession(req.SessionID, projectDir, req.Provider);
  // Starts from the old session's set, so it is built before a rewind can remove that session, and
  // it is needed at once to spot changed skills.
  SkillSetPtr newSkills = extensions::promptSkillSetWith(s ? s->SkillSet() : nullptr, true, req);
  bool threadReset = s && applyLaunchChanges(*s, claudeAPIProxy, credits, req, newSkills);
  RewindOutcome rewind = applyRewind(s, req);

  c.warmCachesOnce(req.APIKey, "first prompt");
  if (std::string key = base::trimSpaceCopy(req.APIKey); !key.empty()) {
    settingsHooks().startPluginAutoUpdateWithAPIKey(key, "first prompt");
  }

  // From here s is set, reused or new, and the steps below dereference it without a check.
  s = reuseOrCreateSession(std::move(s), req, projectDir, rewind);
  if (isClaude) restoreClaudeIdentifiers(*s, req);
  // The request may still name the thread that was just reset. Restoring it would undo the reset,
  // and the changed prompt or model would not take effect.
  if (isCodex && !threadReset && !s->forceContextReconstruction) restoreCodexThread(*s, req);
  if (isCodex) applyCodexThreadMode(*s, credits, req, rewind.codexRebuild);
  // Needs the final hasHistory, so it follows the restore and mode steps, which both change it.
  applyContextVerdict(*s, req);
  storeRequestSettings(*s, claudeAPIProxy, req, newSkills);
  return s;
}

}  // namespace kavrino::desktop
