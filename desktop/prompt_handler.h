// The prompt handler: every desktop request that no other handler takes (a prompt, a
// "compact", an unknown type). It refuses a second turn of a busy chat, prepares the
// chat's session, does the per-turn steps that must precede the engine, and runs the turn
// on a task of its own so the connection keeps reading. Every message of the turn is
// stamped with the chat and written to the connection that sent the prompt; after the
// engine returns, the one terminal message the engine did not send itself follows (see
// turn_end.h: the chat's mark is released as the terminal message is written), then the
// chat's per-turn state is released.
//
// Threading: handlePrompt runs on the connection's reading task; the turn task holds the
// connection and the session by shared_ptr, so it may outlive the read loop. Engines call
// the stream callbacks from their own tasks; writes to one connection pass its write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "codex/driver.h"
#include "desktop/turn_end.h"
#include "internal/desktopwire/latency_trace.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::extensions {
class userSkillSet;
}

namespace kavrino::desktop {

class wsConn;

struct FailedSkills {
  std::vector<std::string> names;
  std::string reason;
};

// What a turn needs of the subsystems above this one (Blender), set by their owners at
// start-up, and the seams tests swap; each default is stated beside it. Script mappings,
// skills and the MCP configuration registry sit below and are called directly.
struct TurnHooks {
  // The Claude engine for tests; empty (the default) runs claude::RunPrompt and
  // claude::runCompactWithModel.
  std::function<base::Status(session::ClaudeSession&, const std::string& prompt,
                             const std::vector<desktopwire::PromptImage>& images, const std::string& mcpConfigPath,
                             const session::StreamCallback& callback, const std::string& model,
                             const std::string& reasoningLevel)>
      claudePromptForTesting;
  std::function<base::Status(session::ClaudeSession&, const std::string& model, const session::StreamCallback& callback)>
      claudeCompactForTesting;

  // The Codex engine for tests; empty (the default) runs codex::RunCodexPrompt and
  // codex::RunCodexCompact.
  std::function<base::Status(session::ClaudeSession&, const codex::CodexPromptArgs& args,
                             const session::StreamCallback& callback)>
      codexPromptForTesting;
  std::function<base::Status(session::ClaudeSession&, const session::StreamCallback& callback)> codexCompactForTesting;

  // The skills of the turn's set that could not be set up, and the release of the turn's
  // pin, for tests; empty (the default) runs extensions::failedSkills and
  // extensions::unpinUserSkillSet.
  std::function<FailedSkills(const std::shared_ptr<extensions::userSkillSet>& set)> failedSkillsForTesting;
  std::function<void(const std::shared_ptr<extensions::userSkillSet>& set)> unpinUserSkillSetForTesting;

  // Blender checkpoints; defaults: nothing, nothing to restore, and nothing removed for a
  // deleted chat.
  std::function<void(const std::string& chatID, int64_t messageIndex)> noteBlenderTurn;
  std::function<base::Status(const std::string& chatID, int64_t messageIndex)> restoreBlenderCheckpoint;
  std::function<void(const std::string& chatID)> removeBlenderCheckpoints;
};
TurnHooks& turnHooks();

// Registers handlePrompt as the connection's prompt handler.
void registerPromptHandler();

// Returns once the turn task started or the request was refused.
void handlePrompt(wsConn& c, bool claudeAPIProxy, const desktopwire::LatencyTracePtr& trace,
                  const desktopwire::InferenceRequest& request);

// The turn, on the turn task; returns after the turn has ended (its terminal message, if
// any, written and the chat's processing mark released). One engine run per session at
// a time: a turn accepted while the previous one finishes its tail waits for it here.
void runPrompt(wsConn& c, const session::ClaudeSessionPtr& session, const std::string& mcpConfigPath, bool credits,
               const desktopwire::LatencyTracePtr& trace, const desktopwire::InferenceRequest& req,
               const TurnPtr& turn);

// The stream callbacks handed to the engines for a prompt and for a compaction. The
// engine's "done" ends turn (when given) as it is written.
session::StreamCallback promptStream(wsConn& c, const std::string& chatID, int64_t messageIndex,
                                    const session::ClaudeSessionPtr& session, const std::string& provider,
                                    TurnPtr turn = nullptr);
session::StreamCallback compactStream(wsConn& c, const std::string& chatID, const session::ClaudeSessionPtr& session,
                                     const std::string& provider, TurnPtr turn = nullptr);
// The "stopped" that ends a stopped turn, with the provider session state.
std::function<desktopwire::StreamMessage()> stoppedTerminal(const session::ClaudeSessionPtr& session,
                                                            const std::string& provider, const std::string& chatID);
// Writes one message of a turn to the connection; a write error is logged.
void forwardStream(wsConn& c, const std::string& chatID, const desktopwire::StreamMessage& m);

// A compaction's "done": the provider session state and, for Codex, context_reset.
void decorateCompactDoneMessage(desktopwire::StreamMessage* m, const session::ClaudeSessionPtr& session,
                                const std::string& provider);

// The content of a "skills_notice"; empty for no names.
std::string skillsNoticeContent(const std::vector<std::string>& names, const std::string& reason);

}  // namespace kavrino::desktop
