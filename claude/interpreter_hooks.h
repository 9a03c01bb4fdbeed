// The operations of other parts of the system that the stream event interpreters call:
// turn gates and completion holds of the persistent prompt, the sub-agent registry and
// agents dock, tool-use status hints, project-file write tracking, the Claude error
// texts, plan-mode and ask-user interception, context usage, MCP start-up notices, the
// latency trace and the rewind point. Their owners are built beside this module; each
// is reached through one function variable here, named as the operation, whose default
// answers "not present" (does nothing, answers false, empty or the input unchanged).
//
// The server root fills them once at start-up: take currentInterpreterHooks(), set the
// members it provides and pass the result to setInterpreterHooks. Tests swap them the
// same way. Each call reads one snapshot, so a swap never tears a running event.
//
// Every hook is called with no session lock held and may send stream messages through
// the callback it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "claude/stream_event.h"
#include "session/session.h"

namespace kavrino::claude {

struct InterpreterHooks {
  using Session = session::ClaudeSession;
  using SV = std::string_view;
  using Callback = const session::StreamCallback&;

  // --- Open tool uses of the persistent turn (dead-air budget).
  std::function<void(Session&, SV id)> markPersistentToolUseOpen = [](Session&, SV) {};
  std::function<void(Session&, SV id)> markPersistentToolUseClosed = [](Session&, SV) {};

  // --- Task tool uses, background agents and completion of the persistent prompt.
  std::function<void(Session&, SV id)> trackPersistentTaskToolUse = [](Session&, SV) {};
  std::function<void(Session&, SV id)> clearPersistentTaskToolUse = [](Session&, SV) {};
  std::function<bool(Session&)> hasActivePersistentTaskToolUse = [](Session&) { return false; };
  std::function<bool(Session&, SV id)> isPersistentTaskResolved = [](Session&, SV) { return false; };
  std::function<void(Session&, SV id, bool confirmed)> trackPersistentBackgroundTask = [](Session&, SV, bool) {};
  std::function<void(Session&, SV id)> clearPersistentBackgroundTask = [](Session&, SV) {};
  std::function<bool(Session&, SV id)> isPersistentBackgroundTaskPending = [](Session&, SV) { return false; };
  std::function<bool(Session&)> hasPendingBackgroundTasks = [](Session&) { return false; };
  std::function<int(Session&)> pendingBackgroundTaskCount = [](Session&) { return 0; };
  // True when (id, text) differs from the last progress shown for id, recording it.
  std::function<bool(Session&, SV id, SV text)> shouldEmitBackgroundProgressHint = [](Session&, SV, SV) {
    return false;
  };
  // True once per prompt: the first empty result of the prompt may be skipped.
  std::function<bool(Session&)> markPersistentEmptyResultSkipped = [](Session&) { return false; };
  std::function<void(Session&, Callback, bool hasAgentText, const std::string& lastText)>
      deferPersistentCompletionForBackgroundTasks = [](Session&, Callback, bool, const std::string&) {};
  std::function<void(Session&, const base::Error&)> setPersistentPromptTerminalError = [](Session&,
                                                                                         const base::Error&) {};

  // --- Sub-agent registry.
  std::function<void(Session&, SV id, SV name, SV input)> noteToolUse = [](Session&, SV, SV, SV) {};
  std::function<void(Session&, SV parentID, SV name)> noteSubagentToolUse = [](Session&, SV, SV) {};
  std::function<void(Session&, SV toolUseID, SV taskID, SV subagentType, std::optional<bool> background)>
      noteTaskStarted = [](Session&, SV, SV, SV, std::optional<bool>) {};
  std::function<bool(Session&, SV id)> isBackground = [](Session&, SV) { return false; };
  std::function<bool(const ClaudeStreamEvent&)> isClaudeAgentTask = [](const ClaudeStreamEvent&) { return false; };
  std::function<bool(const ClaudeStreamEvent&)> claudeTaskUpdateBackgrounds = [](const ClaudeStreamEvent&) {
    return false;
  };
  std::function<void(Session&, const ClaudeStreamEvent&)> handleClaudeTaskBackgrounded =
      [](Session&, const ClaudeStreamEvent&) {};
  std::function<void(Session&, Callback, const ClaudeStreamEvent&)> handleClaudeTaskNotification =
      [](Session&, Callback, const ClaudeStreamEvent&) {};
  std::function<void(Session&, SV id, SV rawContent, Callback)> handleClaudeSubagentToolResult =
      [](Session&, SV, SV, Callback) {};
  std::function<void(Session&, SV parentID, SV text, Callback)> emitClaudeSubagentText = [](Session&, SV, SV,
                                                                                            Callback) {};

  // --- Agents dock.
  std::function<void(Session&, SV id, SV name, SV parentID, Callback, SV input)> dockClaudeAgentToolUse =
      [](Session&, SV, SV, SV, Callback, SV) {};
  std::function<void(Session&, SV id, SV rawContent, bool isError, Callback)> dockClaudeAgentToolResult =
      [](Session&, SV, SV, bool, Callback) {};
  std::function<void(Session&, SV parentID, SV rawMessage, Callback)> dockClaudeSubagentEvent =
      [](Session&, SV, SV, Callback) {};
  std::function<void(Session&, Callback, const ClaudeStreamEvent&)> dockClaudeTaskEvent =
      [](Session&, Callback, const ClaudeStreamEvent&) {};

  // --- Status hints.
  // Sends the tool's "working_hint" (with agent_id for a sub-agent's tool) when it has one.
  std::function<void(Session&, SV name, SV input, SV parentID, Callback)> emitClaudeToolUseHint =
      [](Session&, SV, SV, SV, Callback) {};
  // The "working_hint" content for a tool use, nullopt when the tool has none.
  std::function<std::optional<std::string>(SV name, SV input)> toolUseWorkingHintContent = [](SV, SV) {
    return std::optional<std::string>();
  };
  // The hint content with agent_id added (keys re-encoded in sorted order) when the id is
  // not blank; otherwise unchanged.
  std::function<std::string(SV content, SV agentID)> withHintAgentID = [](SV content, SV) {
    return std::string(content);
  };

  // --- Project-file write tracking.
  std::function<void(Session&, SV id, SV name, SV input)> trackWriteToolUse = [](Session&, SV, SV, SV) {};
  // toolUseResult: the raw "tool_use_result" of the event when it carries this one result,
  // else empty.
  std::function<void(Session&, SV id, bool success, SV toolUseResult)> processToolResult = [](Session&, SV, bool, SV) {};

  // --- Claude error texts: the text without the stream-idle partial-response notice,
  // and whether one was found.
  std::function<std::pair<std::string, bool>(SV text)> stripClaudeStreamIdlePartialResponseText = [](SV text) {
    return std::pair<std::string, bool>(std::string(text), false);
  };

  // --- Plan mode and ask-user questions.
  std::function<bool()> isPlanModeEnabled = [] { return false; };
  // True when the tool use was handed to the user as a plan or a question.
  std::function<bool(Session&, SV name, SV id, SV input, Callback)> emitInteractiveToolUse =
      [](Session&, SV, SV, SV, Callback) { return false; };
  std::function<void(Session&, SV name, SV id, SV input)> captureNativePlanToolUse = [](Session&, SV, SV, SV) {};
  std::function<bool(Session&)> isAwaitingAskUserAnswer = [](Session&) { return false; };
  std::function<bool(Session&, SV id)> clearPendingPlanModeToolIfMatches = [](Session&, SV) { return false; };
  std::function<std::string(Session&)> getPendingPlanModeToolUseID = [](Session&) { return std::string(); };
  std::function<void(Session&)> clearPendingPlanModeTool = [](Session&) {};
  std::function<void(Session&)> clearPendingAskQuestionTools = [](Session&) {};
  // True when it sent the plan review.
  std::function<bool(Session&, Callback)> flushNativePlanReview = [](Session&, Callback) { return false; };

  // --- One-shot run only: context usage, MCP start-up notices, latency trace, rewind point.
  std::function<void(Session&, SV line, SV model, Callback)> emitClaudeContextUsageFromRawLine =
      [](Session&, SV, SV, Callback) {};
  std::function<void(Session&, SV key, const ClaudeStreamEvent&)> recordClaudeMCPStartupStatus =
      [](Session&, SV, const ClaudeStreamEvent&) {};
  std::function<void(Session&, Callback)> emitPendingClaudeMCPStartupFailures = [](Session&, Callback) {};
  std::function<void(Session&, SV type, SV subtype, SV name)> MarkClaudeFirstStdoutLine = [](Session&, SV, SV, SV) {};
  std::function<void(Session&)> MarkClaudeInputAck = [](Session&) {};
  std::function<void(Session&, SV phase)> EmitFirstProviderEvent = [](Session&, SV) {};
  std::function<void(Session&, SV uuid)> setLastEventUUID = [](Session&, SV) {};
};

// The hooks in force (never null).
std::shared_ptr<const InterpreterHooks> currentInterpreterHooks();
void setInterpreterHooks(InterpreterHooks hooks);

}  // namespace kavrino::claude
