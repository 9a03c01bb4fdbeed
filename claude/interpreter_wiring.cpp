#include "claude/interpreter_wiring.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/interpreter_hooks.h"
#include "claude/prompt_completion.h"
#include "claude/stream_interpreter.h"
#include "claude/subagents.h"
#include "claude/write_tracking.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::StreamCallback;

namespace {

// A raw member as JSON: null when absent or not valid JSON.
base::Json rawJson(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto parsed = base::parseJson(raw);
  return parsed ? std::move(*parsed) : base::Json();
}

std::string str(std::string_view v) { return std::string(v); }

}  // namespace

base::Json streamEventToJson(const ClaudeStreamEvent& ev) {
  base::Json j = base::Json::object();
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto raw = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = rawJson(v);
  };
  text("type", ev.Type);
  text("subtype", ev.Subtype);
  raw("message", ev.Message);
  text("result", ev.Result);
  text("text", ev.Text);
  text("data", ev.Data);
  text("stop_reason", ev.StopReason);
  text("tool_use_id", ev.ToolUseID);
  text("name", ev.Name);
  raw("input", ev.Input);
  raw("content", ev.Content);
  text("role", ev.Role);
  if (ev.ContentBlock) {
    base::Json b = base::Json::object();
    b["type"] = ev.ContentBlock->Type;
    if (!ev.ContentBlock->ID.empty()) b["id"] = ev.ContentBlock->ID;
    if (!ev.ContentBlock->Name.empty()) b["name"] = ev.ContentBlock->Name;
    if (!ev.ContentBlock->Input.empty()) b["input"] = rawJson(ev.ContentBlock->Input);
    if (!ev.ContentBlock->ToolUseID.empty()) b["tool_use_id"] = ev.ContentBlock->ToolUseID;
    j["content_block"] = std::move(b);
  }
  text("parent_tool_use_id", ev.ParentToolUseID);
  text("summary", ev.Summary);
  text("task_id", ev.TaskID);
  text("task_type", ev.TaskType);
  text("subagent_type", ev.SubagentType);
  if (ev.IsBackgrounded) j["is_backgrounded"] = *ev.IsBackgrounded;
  text("status", ev.Status);
  raw("patch", ev.Patch);
  text("description", ev.Description);
  raw("usage", ev.Usage);
  text("last_tool_name", ev.LastToolName);
  text("prompt", ev.Prompt);
  if (ev.IsError) j["is_error"] = *ev.IsError;
  text("uuid", ev.UUID);
  if (!ev.MCPServers.empty()) {
    base::Json servers = base::Json::array();
    for (const auto& m : ev.MCPServers) servers.push_back({{"name", m.Name}, {"status", m.Status}});
    j["mcp_servers"] = std::move(servers);
  }
  if (ev.NumTurns) j["num_turns"] = *ev.NumTurns;
  return j;
}

void installClaudeInterpreterHooks() {
  using SV = std::string_view;
  using Session = ClaudeSession;
  InterpreterHooks h = *currentInterpreterHooks();

  h.markPersistentToolUseOpen = [](Session& s, SV id) { s.markPersistentToolUseOpen(str(id)); };
  h.markPersistentToolUseClosed = [](Session& s, SV id) { s.markPersistentToolUseClosed(str(id)); };

  h.trackPersistentTaskToolUse = [](Session& s, SV id) { trackPersistentTaskToolUse(s, str(id)); };
  h.clearPersistentTaskToolUse = [](Session& s, SV id) { clearPersistentTaskToolUse(s, str(id)); };
  h.hasActivePersistentTaskToolUse = [](Session& s) { return hasActivePersistentTaskToolUse(s); };
  h.isPersistentTaskResolved = [](Session& s, SV id) { return isPersistentTaskResolved(s, str(id)); };
  h.trackPersistentBackgroundTask = [](Session& s, SV id, bool confirmed) {
    trackPersistentBackgroundTask(s, str(id), confirmed);
  };
  h.clearPersistentBackgroundTask = [](Session& s, SV id) { clearPersistentBackgroundTask(s, str(id)); };
  h.isPersistentBackgroundTaskPending = [](Session& s, SV id) { return isPersistentBackgroundTaskPending(s, str(id)); };
  h.hasPendingBackgroundTasks = [](Session& s) { return hasPendingBackgroundTasks(s); };
  h.pendingBackgroundTaskCount = [](Session& s) { return pendingBackgroundTaskCount(s); };
  h.shouldEmitBackgroundProgressHint = [](Session& s, SV id, SV text) {
    return shouldEmitBackgroundProgressHint(s, str(id), str(text));
  };
  h.markPersistentEmptyResultSkipped = [](Session& s) { return markPersistentEmptyResultSkipped(s); };
  h.deferPersistentCompletionForBackgroundTasks = [](Session& s, const StreamCallback& cb, bool hasAgentText,
                                                     const std::string& lastText) {
    // The hold's watcher outlives this call, so it keeps the session alive.
    if (auto owner = s.weak_from_this().lock()) {
      deferPersistentCompletionForBackgroundTasks(owner, cb, hasAgentText, lastText);
    }
  };
  h.setPersistentPromptTerminalError = [](Session& s, const base::Error& e) { setPersistentPromptTerminalError(s, e); };

  h.noteToolUse = [](Session& s, SV id, SV name, SV input) {
    s.claudeSubagents.noteToolUse(str(id), str(name), rawJson(input));
  };
  h.noteSubagentToolUse = [](Session& s, SV parent, SV name) {
    s.claudeSubagents.noteSubagentToolUse(str(parent), str(name));
  };
  h.noteTaskStarted = [](Session& s, SV id, SV task, SV role, std::optional<bool> background) {
    s.claudeSubagents.noteTaskStarted(str(id), str(task), str(role), background);
  };
  h.isBackground = [](Session& s, SV id) { return s.claudeSubagents.isBackground(str(id)); };
  h.isClaudeAgentTask = [](const ClaudeStreamEvent& ev) { return isClaudeAgentTask(streamEventToJson(ev)); };
  h.claudeTaskUpdateBackgrounds = [](const ClaudeStreamEvent& ev) {
    return claudeTaskUpdateBackgrounds(streamEventToJson(ev));
  };
  h.handleClaudeTaskBackgrounded = [](Session& s, const ClaudeStreamEvent& ev) {
    handleClaudeTaskBackgrounded(s, streamEventToJson(ev));
  };
  h.handleClaudeTaskNotification = [](Session& s, const StreamCallback& cb, const ClaudeStreamEvent& ev) {
    handleClaudeTaskNotification(s, cb, streamEventToJson(ev));
  };
  h.handleClaudeSubagentToolResult = [](Session& s, SV id, SV content, const StreamCallback& cb) {
    handleClaudeSubagentToolResult(s, str(id), rawJson(content), cb);
  };
  h.emitClaudeSubagentText = [](Session& s, SV parent, SV text, const StreamCallback& cb) {
    emitClaudeSubagentText(s, str(parent), str(text), cb);
  };

  h.dockClaudeAgentToolUse = [](Session& s, SV id, SV name, SV parent, const StreamCallback& cb, SV input) {
    dockClaudeAgentToolUse(s, str(id), str(name), str(parent), cb, rawJson(input));
  };
  h.dockClaudeAgentToolResult = [](Session& s, SV id, SV content, bool isError, const StreamCallback& cb) {
    dockClaudeAgentToolResult(s, str(id), rawJson(content), isError, cb);
  };
  h.dockClaudeSubagentEvent = [](Session& s, SV parent, SV message, const StreamCallback& cb) {
    dockClaudeSubagentEvent(s, str(parent), rawJson(message), cb);
  };
  h.dockClaudeTaskEvent = [](Session& s, const StreamCallback& cb, const ClaudeStreamEvent& ev) {
    dockClaudeTaskEvent(s, cb, streamEventToJson(ev));
  };
  h.emitClaudeToolUseHint = [](Session& s, SV name, SV input, SV parent, const StreamCallback& cb) {
    emitClaudeToolUseHint(s, str(name), rawJson(input), str(parent), cb);
  };

  h.trackWriteToolUse = [](Session& s, SV id, SV name, SV input) { trackWriteToolUse(s, str(id), str(name), rawJson(input)); };
  h.processToolResult = [](Session& s, SV id, bool success, SV toolUseResult) {
    processToolResult(s, str(id), success, toolUseResult);
  };

  h.stripClaudeStreamIdlePartialResponseText = [](SV text) {
    auto stripped = stripClaudeStreamIdlePartialResponseText(text);
    return std::pair<std::string, bool>(std::move(stripped.text), stripped.found);
  };

  h.isPlanModeEnabled = [] { return driverHooks().isPlanModeEnabled(); };
  h.emitClaudeContextUsageFromRawLine = [](Session& s, SV line, SV model, const StreamCallback& cb) {
    driverHooks().emitClaudeContextUsageFromRawLine(s, line, str(model), cb);
  };
  h.recordClaudeMCPStartupStatus = [](Session& s, SV key, const ClaudeStreamEvent& ev) {
    driverHooks().recordClaudeMCPStartupStatus(s, ev, str(key));
  };
  h.emitPendingClaudeMCPStartupFailures = [](Session& s, const StreamCallback& cb) {
    driverHooks().emitPendingClaudeMCPStartupFailures(s, cb);
  };
  h.setLastEventUUID = [](Session& s, SV uuid) { s.setLastEventUUID(str(uuid)); };
  // The one-shot run's latency marks, with the details the persistent reader gives them.
  h.MarkClaudeFirstStdoutLine = [](Session& s, SV type, SV subtype, SV name) {
    bool unparsed = type == "unparsed" && subtype.empty() && name.empty();
    driverHooks().latencyMark(s, "MarkClaudeFirstStdoutLine",
                              unparsed ? std::string("unparsed") : fmt::format("{}/{}/{}", type, subtype, name));
  };
  h.MarkClaudeInputAck = [](Session& s) { driverHooks().latencyMark(s, "MarkClaudeInputAck", ""); };
  h.EmitFirstProviderEvent = [](Session& s, SV phase) { driverHooks().latencyMark(s, "EmitFirstProviderEvent", phase); };
  setInterpreterHooks(std::move(h));

  driverHooks().processStreamEventOwned = [](ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine,
                                             const StreamCallback& sink, PromptStreamState& state, int,
                                             const std::function<bool()>& stillOwns) {
    return processStreamEventOwned(s, rawLine, ev, sink, state.hasAgentText, state.lastTextResponse, state.subagent,
                                   stillOwns);
  };
}

}  // namespace kavrino::claude
