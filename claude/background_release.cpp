/*
 * Lets a user end a prompt that is being held open for background agents, and deals with what
 * those agents report afterwards. observeBackgroundReleaseEvent follows the stream to know whether
 * the parent is busy and which of its tool calls are open, and releaseBackgroundWait relies on
 * that to refuse or complete the prompt. A release remembers the agents' tools and runs, so that
 * the result of a later continuation can be skipped. Reports that arrive with no turn open go to
 * the app through the idle writer, which setIdleEventWriter must have set. The release state is
 * guarded by backgroundRelease.mu.
 */
#include "claude/background_release.h"

#include <fmt/format.h>

#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/driver_hooks.h"
#include "claude/prompt_completion.h"
#include "claude/subagents.h"

namespace kavrino::claude {

using session::backgroundReleaseState;
using session::ClaudeSession;
using session::deferredPersistentCompletion;
using session::StreamCallback;

namespace {

std::mutex gWriterMu;
IdleEventWriter gIdleWriter;  // guarded by gWriterMu

base::Status writeIdleEvent(std::string_view bytes) {
  IdleEventWriter writer;
  {
    // The writer is copied under the lock and called outside it, so a slow write doesn't block
    // setIdleEventWriter and a writer may call that function itself.
    std::lock_guard lock(gWriterMu);
    writer = gIdleWriter;
  }
  if (!writer) return base::fail("no desktop connection");
  return writer(bytes);
}

std::string trimmedCopy(std::string_view s) { return base::trimSpaceCopy(s); }

std::string subtypeOf(const ClaudeStreamEvent& ev) { return base::toLowerAscii(base::trimSpace(ev.Subtype)); }

// A string member of the raw line's object, or of one of its objects; empty otherwise.
std::string rawString(const base::Json& line, const char* key) {
  if (!line.is_object()) return {};
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Json parseLine(std::string_view raw) {
  // Text that doesn't parse becomes a null value, which callers catch with is_object.
  auto parsed = base::parseJson(raw);
  return parsed ? std::move(*parsed) : base::Json();
}

// The parent's tool uses opened and answered by the blocks of a user or assistant message.
void noteMessageTools(backgroundReleaseState& st, std::string_view rawMessage) {
  // A message whose content is plain text has no blocks and changes nothing. Erasing an id that
  // was never opened has no effect either.
  auto message = base::parseJson(rawMessage);
  if (!message || !message->is_object()) return;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return;
  for (const auto& block : *content) {
    std::string type = rawString(block, "type");
    if (type == "tool_use") {
      std::string id = trimmedCopy(rawString(block, "id"));
      if (!id.empty()) st.parentOpenTools.insert(id);
    } else if (type == "tool_result") {
      st.parentOpenTools.erase(trimmedCopy(rawString(block, "tool_use_id")));
    }
  }
}

}  // namespace

// An empty writer is allowed and makes later writes fail with "no desktop connection".
void setIdleEventWriter(IdleEventWriter writer) {
  std::lock_guard lock(gWriterMu);
  gIdleWriter = std::move(writer);
}

desktopwire::StreamMessage backgroundWaitReleaseAck(const std::string& sessionID, bool released,
                                                    const std::string& reason) {
  desktopwire::StreamMessage m;
  m.Type = "background_wait_release_result";
  m.SessionID = sessionID;
  m.Content = base::dumpJsonSorted(base::Json{{"reason", reason}, {"released", released}});
  return m;
}

// Returns the reason when it refuses. st.mu is held to the end, finishing included, so no stream
// event can change the parent's state between the checks and the completion. Inside it callbackMu
// and persistentCompletionMu are taken one after the other, never nested here.
BackgroundReleaseOutcome releaseBackgroundWait(ClaudeSession& s) {
  backgroundReleaseState& st = s.backgroundRelease;
  std::lock_guard lock(st.mu);
  uint64_t promptID;
  {
    std::lock_guard cb(s.callbackMu);
    if (!s.currentCallback) return {false, "no prompt running"};
    promptID = s.currentPromptID;
  }
  if (st.parentBusy) return {false, "the parent is still working (continuation in progress)"};
  if (!st.parentOpenTools.empty())
    return {false, fmt::format("the parent has {} tool call(s) open", st.parentOpenTools.size())};
  std::shared_ptr<deferredPersistentCompletion> hold;
  {
    std::lock_guard completion(s.persistentCompletionMu);
    const auto& d = s.persistentBackgroundDefer;
    // The hold must belong to the running prompt, and that prompt must not be completed yet;
    // otherwise there is nothing to release.
    if (!d || d->promptID != promptID || promptID == s.persistentCompletedID)
      return {false, "turn not held for background agents"};
    // Must run before the pending ids are cleared. If tool t1 started run r1, t1 goes into
    // releasedTools and r1 into releasedRuns; a tool with no known run is remembered by its id
    // only.
    for (const auto& id : s.persistentPendingBackgroundIDs) {
      st.releasedTools.insert(id);
      if (auto run = st.runByTool.find(id); run != st.runByTool.end()) st.releasedRuns.insert(run->second);
    }
    s.persistentPendingBackgroundIDs.clear();
    s.persistentConfirmedBackgroundIDs.clear();
    // Moving the hold out leaves the session without one, so a second release is refused.
    hold = std::move(s.persistentBackgroundDefer);
  }
  KLOG_STDOUT("[PERSISTENT] Background wait released by the user; completing prompt {}", promptID);
  bool completed = finishPersistentPrompt(s, promptID, hold->callback, hold->agentTextSent, hold->lastText);
  {
    std::lock_guard cb(s.callbackMu);
    // The locks were dropped in between, so the callback is cleared only if this prompt is still
    // the current one; a newer prompt keeps its own.
    if (s.currentPromptID == promptID) {
      s.currentCallback = nullptr;
      s.currentCallbackProcessGeneration = 0;
      s.currentPromptModel.clear();
    }
  }
  if (!completed) return {false, "turn already finished"};
  return {true, ""};
}

bool isBackgroundReleased(ClaudeSession& s, const std::string& toolUseID) {
  std::lock_guard lock(s.backgroundRelease.mu);
  return s.backgroundRelease.releasedTools.count(trimmedCopy(toolUseID)) > 0;
}

// Returns true only for the result of a released agent's continuation, which is to be skipped. All
// other events update the state and return false.
bool observeBackgroundReleaseEvent(ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine) {
  backgroundReleaseState& st = s.backgroundRelease;
  std::lock_guard lock(st.mu);
  if (ev.Type == "system") {
    std::string subtype = subtypeOf(ev);
    std::string toolUseID = trimmedCopy(ev.ToolUseID);
    // The parent starts afresh, so tool calls left open earlier no longer count; they would block
    // a release for good.
    if (subtype == "init") {
      st.parentBusy = true;
      st.parentOpenTools.clear();
    } else if (subtype == "task_started") {
      if (!toolUseID.empty()) {
        std::string run = rawString(parseLine(rawLine), "run_id");
        if (!run.empty()) st.runByTool[toolUseID] = run;
      }
    } else if (subtype == "task_notification") {
      st.parentBusy = true;  // the CLI continues the parent with the report
      if (!toolUseID.empty()) {
        // The tool is done, but its run stays in releasedRuns, because the continuation's result
        // is still to come and is recognised by that run.
        st.releasedTools.erase(toolUseID);
        st.runByTool.erase(toolUseID);
      }
    }
    return false;
  }
  // Events with a parent tool use come from a subagent and say nothing about the parent's own
  // work.
  if (!base::trimSpace(ev.ParentToolUseID).empty() || ev.Type == "rate_limit_event") return false;
  if (ev.Type == "user" || ev.Type == "assistant") {
    st.parentBusy = true;
    noteMessageTools(st, ev.Message);
  } else if (ev.Type == "tool_use") {
    st.parentBusy = true;
    std::string id = trimmedCopy(ev.ToolUseID);
    if (!id.empty()) st.parentOpenTools.insert(id);
  } else if (ev.Type == "tool_result") {
    st.parentOpenTools.erase(trimmedCopy(ev.ToolUseID));
  } else if (ev.Type == "result") {
    // Set before the origin checks, so the parent becomes idle even when the line can't be parsed.
    st.parentBusy = false;
    base::Json line = parseLine(rawLine);
    if (!line.is_object()) return false;
    auto origin = line.find("origin");
    if (origin == line.end() || !origin->is_object()) return false;
    if (rawString(*origin, "kind") != "task-notification") return false;
    std::string run = rawString(*origin, "runId");
    // erase reports a hit only the first time, so a release hides one result per run and later
    // ones pass through.
    if (run.empty() || !st.releasedRuns.erase(run)) return false;
    KLOG_STDOUT("[PERSISTENT] Skipping the result of a released background agent's continuation (run {})", run);
    return true;
  }
  return false;
}

// Handles only the three task subtypes below, and only for agents the dock already knows; anything
// else is ignored.
void forwardIdleBackgroundAgentEvent(ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view rawLine) {
  if (ev.Type != "system") return;
  std::string subtype = subtypeOf(ev);
  if (subtype != "task_progress" && subtype != "task_updated" && subtype != "task_notification") return;
  std::string id = trimmedCopy(ev.ToolUseID);
  // Some events carry no tool id, so it is looked up from the task id.
  if (id.empty()) id = s.claudeSubagents.toolForTask(ev.TaskID);
  if (id.empty() || !claudeDockKnowsAgent(s, id)) return;
  StreamCallback emitter = idleAppEmitter(s);
  if (!emitter) return;
  base::Json event = parseLine(rawLine);
  if (!event.is_object()) return;
  dockClaudeTaskEvent(s, emitter, event);
  // Progress and updates end here; only the final notification closes the agent's records below.
  if (subtype != "task_notification") return;
  KLOG_STDOUT("[PERSISTENT] Background agent {} reported after its turn closed; sent to the Agents dock", id);
  handleClaudeTaskNotification(s, emitter, event);
  s.markPersistentToolUseClosed(id);
  clearPersistentTaskToolUse(s, id);
  clearPersistentBackgroundTask(s, id);
}

// Returns null when the session has no id. The id is copied into the callback, which therefore
// doesn't refer to the session and can outlive it.
StreamCallback idleAppEmitter(ClaudeSession& s) {
  std::string sessionID = trimmedCopy(s.sessionID);
  if (sessionID.empty()) return nullptr;
  return [sessionID](desktopwire::StreamMessage m) {
    m.SessionID = sessionID;
    // A content that is not JSON cannot be sent as it is; the message is dropped.
    if (!m.Content.empty() && !base::parseJson(m.Content)) return;
    if (auto written = writeIdleEvent(desktopwire::encode(m)); !written)
      KLOG("[BG-WAIT] could not send {} for {}: {}", m.Type, sessionID, written.error().text());
  };
}

void installBackgroundReleaseHooks() {
  DriverHooks& h = driverHooks();
  h.observeBackgroundReleaseEvent = [](ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view raw) {
    return observeBackgroundReleaseEvent(s, ev, raw);
  };
  h.forwardIdleBackgroundAgentEvent = [](ClaudeSession& s, const ClaudeStreamEvent& ev, std::string_view raw) {
    forwardIdleBackgroundAgentEvent(s, ev, raw);
  };
  h.isBackgroundReleased = [](ClaudeSession& s, const std::string& id) { return isBackgroundReleased(s, id); };
}

}  // namespace kavrino::claude
