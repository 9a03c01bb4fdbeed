// What the stream event interpreters call, in two kinds.
//
// This module's own operations (turn gates, prompt completion and background holds of the
// persistent prompt, the sub-agent registry and the Agents dock, tool-use status hints,
// project-file write tracking, the Claude error texts, the rewind point): each defaults
// to the function named beside it, so nothing installs them. They stay replaceable so
// that the interpreters' tests can see which operations a stream chose without running
// them (claude/fake_hooks_for_testing.h). The defaults are set by the constructor, in
// claude/interpreter_wiring.cpp.
//
// Hooks that climb: the activity feed's plan-mode and ask-user state, interactive tools,
// the native plan review and the hint texts, owned above this module. Each defaults to
// "not present" (does nothing, answers false, empty or the input unchanged); the server
// root sets them at start-up (server/feed_wiring.cpp), and a turn works on the defaults.
//
// To replace members, take currentInterpreterHooks(), set them and pass the result to
// setInterpreterHooks. Each call reads one snapshot, so a swap never tears a running event.
//
// Every operation is called with no session lock held and may send stream messages through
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

  // Every own operation set to this module's function, every climbing hook to its default.
  InterpreterHooks();

  // ===== This module's own operations (defaults: the functions named).

  // --- Open tool uses of the persistent turn (dead-air budget): the session's
  // markPersistentToolUseOpen and markPersistentToolUseClosed.
  std::function<void(Session&, SV id)> markPersistentToolUseOpen;
  std::function<void(Session&, SV id)> markPersistentToolUseClosed;

  // --- Task tool uses, background agents and completion of the persistent prompt: the
  // functions of the same names in claude/prompt_completion.h.
  std::function<void(Session&, SV id)> trackPersistentTaskToolUse;
  std::function<void(Session&, SV id)> clearPersistentTaskToolUse;
  std::function<bool(Session&)> hasActivePersistentTaskToolUse;
  std::function<bool(Session&, SV id)> isPersistentTaskResolved;
  std::function<void(Session&, SV id, bool confirmed)> trackPersistentBackgroundTask;
  std::function<void(Session&, SV id)> clearPersistentBackgroundTask;
  std::function<bool(Session&, SV id)> isPersistentBackgroundTaskPending;
  std::function<bool(Session&)> hasPendingBackgroundTasks;
  std::function<int(Session&)> pendingBackgroundTaskCount;
  // True when (id, text) differs from the last progress shown for id, recording it.
  std::function<bool(Session&, SV id, SV text)> shouldEmitBackgroundProgressHint;
  // True once per prompt: the first empty result of the prompt may be skipped.
  std::function<bool(Session&)> markPersistentEmptyResultSkipped;
  // Holds the completion while background agents run (the hold keeps the session alive).
  std::function<void(Session&, Callback, bool hasAgentText, const std::string& lastText)>
      deferPersistentCompletionForBackgroundTasks;
  std::function<void(Session&, const base::Error&)> setPersistentPromptTerminalError;

  // --- Sub-agent registry: the session's claudeSubagents (noteToolUse, noteTaskStarted,
  // isBackground); isClaudeAgentTask and claudeTaskUpdateBackgrounds of claude/subagents.h
  // on the event's JSON.
  std::function<void(Session&, SV id, SV name, SV input)> noteToolUse;
  std::function<void(Session&, SV toolUseID, SV taskID, SV subagentType, std::optional<bool> background)>
      noteTaskStarted;
  std::function<bool(Session&, SV id)> isBackground;
  std::function<bool(const ClaudeStreamEvent&)> isClaudeAgentTask;
  std::function<bool(const ClaudeStreamEvent&)> claudeTaskUpdateBackgrounds;
  // --- Playtest results, sub-agent text and the Agents dock: the functions of the same
  // names in claude/subagents.h.
  std::function<void(Session&, Callback, const ClaudeStreamEvent&)> handleClaudeTaskNotification;
  std::function<void(Session&, SV id, SV rawContent, Callback)> handleClaudeSubagentToolResult;
  std::function<void(Session&, SV parentID, SV text, Callback)> emitClaudeSubagentText;
  std::function<void(Session&, SV id, SV name, SV parentID, Callback, SV input)> dockClaudeAgentToolUse;
  std::function<void(Session&, SV id, SV rawContent, bool isError, Callback)> dockClaudeAgentToolResult;
  // Sends the tool's "working_hint" (with agent_id for a sub-agent's tool) when it has one.
  std::function<void(Session&, SV name, SV input, SV parentID, Callback)> emitClaudeToolUseHint;

  // --- Project-file write tracking: trackWriteToolUse and processToolResult of
  // claude/write_tracking.h. toolUseResult: the raw "tool_use_result" of the event when it
  // carries this one result, else empty.
  std::function<void(Session&, SV id, SV name, SV input)> trackWriteToolUse;
  std::function<void(Session&, SV id, bool success, SV toolUseResult)> processToolResult;

  // --- Claude error texts: the text without the stream-idle partial-response notice, and
  // whether one was found (stripClaudeStreamIdlePartialResponseText of claude/errors.h).
  std::function<std::pair<std::string, bool>(SV text)> stripClaudeStreamIdlePartialResponseText;

  // --- The rewind point of the one-shot run: the session's setLastEventUUID.
  std::function<void(Session&, SV uuid)> setLastEventUUID;

  // ===== Hooks that climb (the activity feed; defaults: not present).

  // --- Status hints. The "working_hint" content for a tool use, nullopt when the tool has
  // none.
  std::function<std::optional<std::string>(SV name, SV input)> toolUseWorkingHintContent = [](SV, SV) {
    return std::optional<std::string>();
  };
  // The hint content with agent_id added (keys re-encoded in sorted order) when the id is
  // not blank; otherwise unchanged.
  std::function<std::string(SV content, SV agentID)> withHintAgentID = [](SV content, SV) {
    return std::string(content);
  };

  // --- Plan mode and ask-user questions. Plan mode defaults to the driver's
  // isPlanModeEnabled hook (claude/driver_hooks.h).
  std::function<bool()> isPlanModeEnabled;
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

  // --- The one-shot run's first output line, for the latency trace: defaults to the
  // driver's latencyMark hook (claude/driver_hooks.h) with "type/subtype/name", or
  // "unparsed" for a line that did not parse.
  std::function<void(Session&, SV type, SV subtype, SV name)> MarkClaudeFirstStdoutLine;
};

// The hooks in force (never null).
std::shared_ptr<const InterpreterHooks> currentInterpreterHooks();
void setInterpreterHooks(InterpreterHooks hooks);

}  // namespace kavrino::claude
