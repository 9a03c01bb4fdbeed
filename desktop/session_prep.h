// Session preparation: before every prompt turn, turns the chat's registry entry and the
// request's settings into the ClaudeSession the turn runs on. It replaces the session when
// the project folder or the engine changed, kills the persistent Claude child when a
// launch setting changed, resets a Codex thread whose system prompt or model changed,
// applies a rewind, restores the engine identifiers the desktop saved with the chat and
// decides whether the next turn rebuilds its context from the chat's messages.
//
// Threading: runs on the connection's reading task after the prompt handler marked the
// chat as processing, so no turn or second preparation of the chat runs meanwhile. Fields
// the turn reads without a lock are written under the session's mu here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::desktop {

class wsConn;

// The session the turn runs on, always registered under the request's session_id.
// claudeAPIProxy is the request's claude_api_proxy_enabled (true when absent); credits
// its credits mode.
session::ClaudeSessionPtr prepareSession(wsConn& c, bool claudeAPIProxy, bool credits,
                                        const desktopwire::InferenceRequest& req);

// The verdicts preparation acts on, pure so that each can be read and tested alone.

// Whether the chat's registered session can serve the request: not when the project
// folder or the engine ("codex" or "claude", as the session runs it) differs.
enum class SessionReplace { keep, projectChanged, providerChanged };
SessionReplace sessionReplaceVerdict(const std::string& sessionProjectDir, const std::string& sessionEngine,
                                     const std::string& projectDir, const std::string& provider);

// Whether a Codex thread must be reset so that a changed system prompt (custom prompt or
// skills) or model applies. A model counts as changed only when both the current and the
// requested one are given and sameModel (called with the trimmed current one) says no.
enum class CodexThreadReset { keep, promptOrSkillsChanged, modelChanged };
CodexThreadReset codexThreadResetVerdict(bool hasThread, bool promptOrSkillsChanged, const std::string& currentModel,
                                         const std::string& requestedModel,
                                         const std::function<bool(const std::string&, const std::string&)>& sameModel);

// What a request's rewind does: a Claude chat resumes at its saved checkpoint or is
// rebuilt on a new session, a Codex chat starts a new thread; other engines ignore it.
enum class RewindPlan { none, claudeCheckpoint, claudeRebuild, codexReset, unsupported };
RewindPlan rewindPlan(bool rewind, const std::string& provider, bool hasCheckpoint);

// The Codex thread the desktop saved (trimmed) against the one in memory: taken when it
// differs, and the one in memory dropped when the desktop has neither a thread nor
// history, unless a prewarm made it.
enum class CodexThreadRestore { keep, restore, replaceStale, clearStale };
CodexThreadRestore codexThreadRestoreVerdict(const std::string& fromDesktop, const std::string& inMemory,
                                             bool desktopHasHistory, bool prewarmed);

// A Claude chat with history resumes its own conversation (no rebuild) unless it rewinds;
// one past its first message without history is rebuilt from the chat's messages.
enum class ClaudeContext { unchanged, resume, reconstruct };
ClaudeContext claudeContextVerdict(bool rewind, int64_t messageIndex, bool hasHistory);

// A Codex chat past its first message whose desktop has history but that has no thread:
// its context is rebuilt from the chat's messages.
bool codexContextMissing(int64_t messageIndex, bool hasThread, bool desktopHasHistory);

// project_dir when set, else TMPDIR, else "/tmp" (the rule NewClaudeSession applies).
std::string effectiveProjectDir(const std::string& projectDir);

// A Codex rewind: no thread, no history, no flat context, no compaction; the next turn
// rebuilds its context when rebuild is set.
void resetForCodexRewind(session::ClaudeSession& s, bool rebuild);

}  // namespace kavrino::desktop
