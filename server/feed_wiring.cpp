/*
 * Fills the hook tables through which the Claude code calls into the feed, then gives the feed two
 * senders that run the other way, into the Claude code. Each entry is a small lambda that captures
 * nothing and forwards its arguments, so the session, the callback and all other state arrive with
 * the call. The tables are installed in different ways: two are built from scratch and handed
 * over, one is changed in place through a reference, and one is copied, changed and stored again.
 * Hooks used before wireFeed has run do not reach the feed through these lambdas.
 */
#include "server/feed_wiring.h"

#include "claude/driver_hooks.h"
#include "claude/interpreter_hooks.h"
#include "claude/stdin_writer.h"
#include "claude/subagents.h"
#include "claude/watchdog.h"
#include "feed/context_usage.h"
#include "feed/plan_mode.h"
#include "feed/subagent_dock.h"
#include "feed/tool_hints.h"
#include "session/session.h"

namespace kavrino::server {

void wireFeed() {
  claude::ClaudeFeedHooks dock;
  dock.observe = [](session::ClaudeSession& s, const std::string& agentID, const session::StreamCallback& emit,
                    const claude::subagentObservation& obs) {
    // The dock is looked up from the session on each call, so observe, known and the driver's
    // flush below all go through the same lookup and no dock pointer is held here.
    feed::sessionSubagentDock(s)->observe(agentID, emit, obs);
  };
  dock.known = [](session::ClaudeSession& s, const std::string& agentID) {
    return feed::sessionSubagentDock(s)->known(agentID);
  };
  dock.toolUseWorkingHintContent = [](const std::string& toolName, const base::Json& input) {
    // This hook gets its input as parsed JSON, while the interpreter's hook of the same name below
    // gets text; each therefore forwards to a different feed function.
    return feed::decodedToolUseWorkingHintContent(toolName, input);
  };
  dock.subagentFirstLine = [](const std::string& text) { return feed::subagentFirstLine(text); };
  dock.subagentHintActivity = [](const std::string& hint) { return feed::subagentHintActivity(hint); };
  dock.withHintAgentID = [](const std::string& hint, const std::string& agentID) {
    return feed::withHintAgentID(hint, agentID);
  };
  claude::setClaudeFeedHooks(std::move(dock));

  claude::setPlanModeHooks(claude::PlanModeHooks{
      .isPlanModeEnabled = [] { return feed::isPlanModeEnabled(); },
      .isAwaitingAskUserAnswer = [](session::ClaudeSession& s) { return feed::isAwaitingAskUserAnswer(s); },
      .getPendingPlanModeToolUseID = [](session::ClaudeSession& s) { return feed::getPendingPlanModeToolUseID(s); },
      .resetInteractiveToolTracking = [](session::ClaudeSession& s) { feed::resetInteractiveToolTracking(s); },
  });

  // The reference matters: the assignments below write straight into the driver's own table, so no
  // set call follows, and fields not named here keep their values.
  claude::DriverHooks& driver = claude::driverHooks();
  driver.isPlanModeEnabled = [] { return feed::isPlanModeEnabled(); };
  // The callback is left unnamed because flushPending takes none.
  driver.flushSubagentDock = [](session::ClaudeSession& s, const session::StreamCallback&) {
    feed::sessionSubagentDock(s)->flushPending();
  };
  driver.resetClaudeContextWindowTurnState = [](session::ClaudeSession& s) { feed::resetClaudeContextWindowTurnState(s); };
  driver.emitClaudeContextUsageFromRawLine = [](session::ClaudeSession& s, std::string_view line,
                                                const std::string& model, const session::StreamCallback& cb) {
    feed::emitClaudeContextUsageFromRawLine(s, line, model, cb);
  };

  // The stream interpreter's view of the feed: hints and the plan-mode and ask-user state.
  using SV = std::string_view;
  // Starts from a copy of the current hooks, so that entries not assigned below survive when the
  // whole table is stored again. Nothing assigned to the copy takes effect before
  // setInterpreterHooks.
  claude::InterpreterHooks ih = *claude::currentInterpreterHooks();
  ih.toolUseWorkingHintContent = [](SV name, SV input) { return feed::toolUseWorkingHintContent(name, input); };
  ih.withHintAgentID = [](SV content, SV agentID) { return feed::withHintAgentID(content, agentID); };
  ih.isPlanModeEnabled = [] { return feed::isPlanModeEnabled(); };
  ih.emitInteractiveToolUse = [](session::ClaudeSession& s, SV name, SV id, SV input, const session::StreamCallback& cb) {
    return feed::emitInteractiveToolUse(s, name, id, input, cb);
  };
  ih.captureNativePlanToolUse = [](session::ClaudeSession& s, SV name, SV id, SV input) {
    feed::captureNativePlanToolUse(s, name, id, input);
  };
  ih.isAwaitingAskUserAnswer = [](session::ClaudeSession& s) { return feed::isAwaitingAskUserAnswer(s); };
  ih.clearPendingPlanModeToolIfMatches = [](session::ClaudeSession& s, SV id) {
    return feed::clearPendingPlanModeToolIfMatches(s, id);
  };
  ih.getPendingPlanModeToolUseID = [](session::ClaudeSession& s) { return feed::getPendingPlanModeToolUseID(s); };
  ih.clearPendingPlanModeTool = [](session::ClaudeSession& s) { feed::clearPendingPlanModeTool(s); };
  ih.clearPendingAskQuestionTools = [](session::ClaudeSession& s) { feed::clearPendingAskQuestionTools(s); };
  ih.flushNativePlanReview = [](session::ClaudeSession& s, const session::StreamCallback& cb) {
    return feed::flushNativePlanReview(s, cb);
  };
  claude::setInterpreterHooks(std::move(ih));

  // Answers to plan-mode and ask-user questions go into the chat's running Claude child.
  feed::setSendPersistentToolResult([](session::ClaudeSession& s, const std::string& toolUseID,
                                       const std::string& content, bool isError) {
    // The sender's result is returned unchanged, so the feed can see how the delivery went.
    return claude::sendPersistentToolResult(s, toolUseID, content, isError);
  });
  feed::setSendPersistentPrompt([](session::ClaudeSession& s, const std::string& text) {
    // The last argument is left empty: a prompt sent from the feed carries only its text.
    return claude::sendPersistentPrompt(s, text, {});
  });
}

}  // namespace kavrino::server
