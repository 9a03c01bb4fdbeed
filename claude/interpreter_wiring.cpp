/*
 * Ties the stream interpreter to the real operations in both directions. The InterpreterHooks
 * constructor fills its members with thin lambdas that turn string views into owned strings and
 * raw members into parsed JSON, then call the session, a function of this namespace or a driver
 * hook. In the other direction, installClaudeInterpreterHooks points the driver's event hook at
 * processStreamEventOwned. Operations that read an event as JSON get it rebuilt by
 * streamEventToJson.
 */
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
  // A failed parse is not reported: the callee gets the same null as for an absent member and
  // cannot tell the two apart.
  return parsed ? std::move(*parsed) : base::Json();
}

std::string str(std::string_view v) { return std::string(v); }

}  // namespace

// Strings and raw members are left out when empty, but optional members are left out only when
// unset, so an explicit false or 0 survives. A reader can therefore tell "not backgrounded" from
// "not stated".
base::Json streamEventToJson(const ClaudeStreamEvent& ev) {
  base::Json j = base::Json::object();
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Embeds the member as a JSON value, not as quoted text. A non-empty member that does not parse
  // keeps its key with the value null, so the key's presence does not prove that the content is
  // usable.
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
    // The block's type is written even when empty, unlike its other members, so a content_block
    // object has this key in every case.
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
    // The nested braces are read as key and value pairs, so each server becomes an object such as
    // {"name": "a", "status": "failed"}.
    for (const auto& m : ev.MCPServers) servers.push_back({{"name", m.Name}, {"status", m.Status}});
    j["mcp_servers"] = std::move(servers);
  }
  if (ev.NumTurns) j["num_turns"] = *ev.NumTurns;
  return j;
}

// Runs after the default initializers in the class, so the climbing hooks that have one already
// hold it. The members assigned here have none: one left out would be an empty std::function,
// which throws std::bad_function_call when called. A new operation without an initializer
// therefore needs its line here. Sets built by tests pass through this constructor too, before
// they replace members.
InterpreterHooks::InterpreterHooks() {
  using Session = ClaudeSession;

  markPersistentToolUseOpen = [](Session& s, SV id) { s.markPersistentToolUseOpen(str(id)); };
  markPersistentToolUseClosed = [](Session& s, SV id) { s.markPersistentToolUseClosed(str(id)); };

  // The claude:: prefix is required: inside the constructor the bare name finds the member being
  // assigned, not the function of the same name.
  trackPersistentTaskToolUse = [](Session& s, SV id) { claude::trackPersistentTaskToolUse(s, str(id)); };
  clearPersistentTaskToolUse = [](Session& s, SV id) { claude::clearPersistentTaskToolUse(s, str(id)); };
  hasActivePersistentTaskToolUse = [](Session& s) { return claude::hasActivePersistentTaskToolUse(s); };
  isPersistentTaskResolved = [](Session& s, SV id) { return claude::isPersistentTaskResolved(s, str(id)); };
  trackPersistentBackgroundTask = [](Session& s, SV id, bool confirmed) {
    claude::trackPersistentBackgroundTask(s, str(id), confirmed);
  };
  clearPersistentBackgroundTask = [](Session& s, SV id) { claude::clearPersistentBackgroundTask(s, str(id)); };
  isPersistentBackgroundTaskPending = [](Session& s, SV id) {
    return claude::isPersistentBackgroundTaskPending(s, str(id));
  };
  hasPendingBackgroundTasks = [](Session& s) { return claude::hasPendingBackgroundTasks(s); };
  pendingBackgroundTaskCount = [](Session& s) { return claude::pendingBackgroundTaskCount(s); };
  shouldEmitBackgroundProgressHint = [](Session& s, SV id, SV text) {
    return claude::shouldEmitBackgroundProgressHint(s, str(id), str(text));
  };
  markPersistentEmptyResultSkipped = [](Session& s) { return claude::markPersistentEmptyResultSkipped(s); };
  // Locking the weak pointer gives a shared owner to hand on. For a session that no shared_ptr
  // owns, the lock gives null and the call does nothing, so no hold starts.
  deferPersistentCompletionForBackgroundTasks = [](Session& s, const StreamCallback& cb, bool hasAgentText,
                                                   const std::string& lastText) {
    // The hold's watcher outlives this call, so it keeps the session alive.
    if (auto owner = s.weak_from_this().lock()) {
      claude::deferPersistentCompletionForBackgroundTasks(owner, cb, hasAgentText, lastText);
    }
  };
  setPersistentPromptTerminalError = [](Session& s, const base::Error& e) {
    claude::setPersistentPromptTerminalError(s, e);
  };

  // Empty or malformed input reaches the registry as null, so the tool use is still noted.
  noteToolUse = [](Session& s, SV id, SV name, SV input) {
    s.claudeSubagents.noteToolUse(str(id), str(name), rawJson(input));
  };
  // The optional is passed on as it came, so the registry can tell an unstated background flag
  // from false.
  noteTaskStarted = [](Session& s, SV id, SV task, SV role, std::optional<bool> background) {
    s.claudeSubagents.noteTaskStarted(str(id), str(task), str(role), background);
  };
  isBackground = [](Session& s, SV id) { return s.claudeSubagents.isBackground(str(id)); };
  // Rebuilds the whole event as JSON on each call, as do the other lambdas that take an event, so
  // a member missing from streamEventToJson is invisible to these operations.
  isClaudeAgentTask = [](const ClaudeStreamEvent& ev) { return claude::isClaudeAgentTask(streamEventToJson(ev)); };
  claudeTaskUpdateBackgrounds = [](const ClaudeStreamEvent& ev) {
    return claude::claudeTaskUpdateBackgrounds(streamEventToJson(ev));
  };
  handleClaudeTaskNotification = [](Session& s, const StreamCallback& cb, const ClaudeStreamEvent& ev) {
    claude::handleClaudeTaskNotification(s, cb, streamEventToJson(ev));
  };
  handleClaudeSubagentToolResult = [](Session& s, SV id, SV content, const StreamCallback& cb) {
    claude::handleClaudeSubagentToolResult(s, str(id), rawJson(content), cb);
  };
  emitClaudeSubagentText = [](Session& s, SV parent, SV text, const StreamCallback& cb) {
    claude::emitClaudeSubagentText(s, str(parent), str(text), cb);
  };
  dockClaudeAgentToolUse = [](Session& s, SV id, SV name, SV parent, const StreamCallback& cb, SV input) {
    claude::dockClaudeAgentToolUse(s, str(id), str(name), str(parent), cb, rawJson(input));
  };
  dockClaudeAgentToolResult = [](Session& s, SV id, SV content, bool isError, const StreamCallback& cb) {
    claude::dockClaudeAgentToolResult(s, str(id), rawJson(content), isError, cb);
  };
  emitClaudeToolUseHint = [](Session& s, SV name, SV input, SV parent, const StreamCallback& cb) {
    claude::emitClaudeToolUseHint(s, str(name), rawJson(input), str(parent), cb);
  };

  trackWriteToolUse = [](Session& s, SV id, SV name, SV input) {
    claude::trackWriteToolUse(s, str(id), str(name), rawJson(input));
  };
  // The result stays raw text here, while trackWriteToolUse gets its input parsed.
  processToolResult = [](Session& s, SV id, bool success, SV toolUseResult) {
    claude::processToolResult(s, str(id), success, toolUseResult);
  };

  // Repacks the function's result as the pair the hook promises: the text first, then whether the
  // notice was found.
  stripClaudeStreamIdlePartialResponseText = [](SV text) {
    auto stripped = claude::stripClaudeStreamIdlePartialResponseText(text);
    return std::pair<std::string, bool>(std::move(stripped.text), stripped.found);
  };

  setLastEventUUID = [](Session& s, SV uuid) { s.setLastEventUUID(str(uuid)); };

  // Looks up driverHooks() at each call instead of capturing the hook, so a driver hook set later
  // takes effect without rebuilding this set.
  isPlanModeEnabled = [] { return driverHooks().isPlanModeEnabled(); };
  MarkClaudeFirstStdoutLine = [](Session& s, SV type, SV subtype, SV name) {
    // Only "unparsed" with both other parts empty gets the short form. Otherwise empty parts keep
    // their slashes: type "system" with subtype "init" and no name gives "system/init/".
    bool unparsed = type == "unparsed" && subtype.empty() && name.empty();
    driverHooks().latencyMark(s, "MarkClaudeFirstStdoutLine",
                              unparsed ? std::string("unparsed") : fmt::format("{}/{}/{}", type, subtype, name));
  };
}

// Makes the file-local rawJson available to other files under the same rules.
base::Json streamEventMemberJson(std::string_view raw) { return rawJson(raw); }

// Sets this single driver hook, so calling it again changes nothing more. The unnamed int is not
// used. The members of state are passed one by one, and what the interpreter writes to them stays
// with the caller for the next event, which is how answer text carries over between lines.
void installClaudeInterpreterHooks() {
  driverHooks().processStreamEventOwned = [](ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine,
                                             const StreamCallback& sink, PromptStreamState& state, int,
                                             const std::function<bool()>& stillOwns) {
    return processStreamEventOwned(s, rawLine, ev, sink, state.hasAgentText, state.lastTextResponse, state.subagent,
                                   stillOwns);
  };
}

}  // namespace kavrino::claude
