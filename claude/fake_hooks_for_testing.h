// Test doubles for the interpreter hooks: small working stand-ins for the turn gates,
// background holds, plan-mode state and hints, which record every call they get, so
// that tests see what the interpreters decided. Install with FakeHooks::install(); the
// destructor restores the hooks that were in force.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "claude/interpreter_hooks.h"

namespace kavrino::claude::testing {

// State shared by the test and the installed lambdas. Each lambda that needs it holds its own
// shared_ptr copy, so a hooks snapshot still in use after the FakeHooks object is gone points at
// live memory. Nothing in it is locked, so calls from several threads need ordering from outside.
struct FakeState {
  std::vector<std::string> calls;
  std::set<std::string> openTools, activeTasks, resolvedTasks, pendingBackground, registryBackground;
  std::map<std::string, std::string> lastHint;
  bool emptySkipUsed = false;
  std::optional<base::Error> terminalError;
  // Counts the requested holds. The fake neither waits nor completes anything, so a test that
  // needs the completion has to cause it itself.
  int deferred = 0;
  // Inputs for the test to set, as no fake hook turns on planMode or awaitingAsk or fills
  // pendingPlanTool; the hooks just read them or clear the pending id.
  bool planMode = false;
  bool awaitingAsk = false;
  std::string pendingPlanTool;
};

class FakeHooks {
 public:
  // The snapshot to restore is taken here, not in install(), so changes made to the hooks between
  // the two are undone as well. Nested instances must be destroyed in reverse order, or the outer
  // hooks are put back too early.
  FakeHooks() : saved(currentInterpreterHooks()), st(std::make_shared<FakeState>()) {}
  ~FakeHooks() { setInterpreterHooks(*saved); }

  // Hooks read this object when they are called, so a test can change it after install() and the
  // next event sees the change.
  FakeState& state() { return *st; }
  const std::vector<std::string>& calls() const { return st->calls; }
  // Compares whole entries, suffix included: "trackBackground:b1" does not find
  // "trackBackground:b1:confirmed".
  bool called(const std::string& call) const {
    for (const auto& c : st->calls) {
      if (c == call) return true;
    }
    return false;
  }

  // Starts from a default InterpreterHooks, so members not replaced below keep their defaults:
  // captureNativePlanToolUse does nothing and flushNativePlanReview answers false. Only lambdas
  // that use rec add to calls; the others show their effect in the state, the callback or the
  // return value.
  void install() {
    auto s = st;
    auto rec = [s](std::string c) { s->calls.push_back(std::move(c)); };
    using SV = std::string_view;
    InterpreterHooks h;
    h.markPersistentToolUseOpen = [s](session::ClaudeSession&, SV id) { s->openTools.insert(std::string(id)); };
    h.markPersistentToolUseClosed = [s](session::ClaudeSession&, SV id) { s->openTools.erase(std::string(id)); };
    h.trackPersistentTaskToolUse = [s](session::ClaudeSession&, SV id) {
      // A resolved id cannot become active again: after clearing "t1", a late track of "t1" leaves
      // activeTasks empty, so the gate stays open.
      if (!id.empty() && !s->resolvedTasks.count(std::string(id))) s->activeTasks.insert(std::string(id));
    };
    // Marks the id resolved even if it was never tracked, which covers a result that arrives
    // before its tool use.
    h.clearPersistentTaskToolUse = [s](session::ClaudeSession&, SV id) {
      if (id.empty()) return;
      s->activeTasks.erase(std::string(id));
      s->resolvedTasks.insert(std::string(id));
    };
    h.hasActivePersistentTaskToolUse = [s](session::ClaudeSession&) { return !s->activeTasks.empty(); };
    h.isPersistentTaskResolved = [s](session::ClaudeSession&, SV id) { return s->resolvedTasks.count(std::string(id)) > 0; };
    h.trackPersistentBackgroundTask = [s, rec](session::ClaudeSession&, SV id, bool confirmed) {
      // A set, so tracking an id twice (first unconfirmed, then confirmed) counts as one pending
      // task, while calls gets both entries.
      s->pendingBackground.insert(std::string(id));
      rec("trackBackground:" + std::string(id) + (confirmed ? ":confirmed" : ""));
    };
    h.clearPersistentBackgroundTask = [s](session::ClaudeSession&, SV id) { s->pendingBackground.erase(std::string(id)); };
    h.isPersistentBackgroundTaskPending = [s](session::ClaudeSession&, SV id) {
      return s->pendingBackground.count(std::string(id)) > 0;
    };
    h.hasPendingBackgroundTasks = [s](session::ClaudeSession&) { return !s->pendingBackground.empty(); };
    h.pendingBackgroundTaskCount = [s](session::ClaudeSession&) { return static_cast<int>(s->pendingBackground.size()); };
    h.shouldEmitBackgroundProgressHint = [s](session::ClaudeSession&, SV id, SV text) {
      // A new id starts with an empty last text, so an empty first hint is refused. The texts "a",
      // "a", "b" for one id answer true, false, true.
      auto& last = s->lastHint[std::string(id)];
      if (last == text) return false;
      last = std::string(text);
      return true;
    };
    // Nothing here resets the flag, so a test that moves on to a second prompt must clear
    // emptySkipUsed itself.
    h.markPersistentEmptyResultSkipped = [s](session::ClaudeSession&) {
      if (s->emptySkipUsed) return false;
      s->emptySkipUsed = true;
      return true;
    };
    h.deferPersistentCompletionForBackgroundTasks = [s](session::ClaudeSession&, const session::StreamCallback&, bool,
                                                        const std::string&) { ++s->deferred; };
    h.setPersistentPromptTerminalError = [s](session::ClaudeSession&, const base::Error& e) { s->terminalError = e; };
    h.noteToolUse = [rec](session::ClaudeSession&, SV id, SV name, SV) { rec("noteToolUse:" + std::string(id) + ":" + std::string(name)); };
    h.noteTaskStarted = [s, rec](session::ClaudeSession&, SV id, SV task, SV, std::optional<bool> bg) {
      // An absent flag counts as false, and a later false does not remove an id that was already
      // inserted.
      if (bg.value_or(false)) s->registryBackground.insert(std::string(id));
      rec("noteTaskStarted:" + std::string(id) + ":" + std::string(task));
    };
    h.isBackground = [s](session::ClaudeSession&, SV id) { return s->registryBackground.count(std::string(id)) > 0; };
    h.isClaudeAgentTask = [](const ClaudeStreamEvent& ev) { return !base::trimSpace(ev.SubagentType).empty(); };
    h.claudeTaskUpdateBackgrounds = [](const ClaudeStreamEvent& ev) {
      // Matches the exact characters of the raw patch, so a space after the colon makes the answer
      // false.
      return ev.Patch.find("\"is_backgrounded\":true") != std::string::npos;
    };
    h.handleClaudeTaskNotification = [rec](session::ClaudeSession&, const session::StreamCallback&, const ClaudeStreamEvent& ev) {
      rec("taskNotification:" + ev.ToolUseID);
    };
    h.handleClaudeSubagentToolResult = [rec](session::ClaudeSession&, SV id, SV, const session::StreamCallback&) {
      rec("subagentToolResult:" + std::string(id));
    };
    h.emitClaudeSubagentText = [rec](session::ClaudeSession&, SV parent, SV text, const session::StreamCallback&) {
      rec("subagentText:" + std::string(parent) + ":" + std::string(text));
    };
    h.dockClaudeAgentToolUse = [rec](session::ClaudeSession&, SV id, SV, SV, const session::StreamCallback&, SV) {
      rec("dockToolUse:" + std::string(id));
    };
    h.dockClaudeAgentToolResult = [rec](session::ClaudeSession&, SV id, SV, bool isError, const session::StreamCallback&) {
      rec("dockToolResult:" + std::string(id) + (isError ? ":error" : ""));
    };
    // Puts the tool name in label and the parent id in detail, so a test can read both arguments
    // back from the message.
    h.emitClaudeToolUseHint = [](session::ClaudeSession&, SV name, SV, SV parent, const session::StreamCallback& cb) {
      if (!cb) return;
      desktopwire::StreamMessage m;
      m.Type = "working_hint";
      m.Content = "{\"label\":" + base::jsonQuote(name) + ",\"detail\":" + base::jsonQuote(parent) + "}";
      cb(m);
    };
    h.toolUseWorkingHintContent = [](SV name, SV) -> std::optional<std::string> {
      if (name == "Write" || name == "Edit") return "{\"label\":\"Writing\",\"detail\":" + base::jsonQuote(name) + "}";
      return std::nullopt;
    };
    h.withHintAgentID = [](SV content, SV id) {
      auto j = base::parseJson(content);
      // Content that does not parse, or a blank id, gives the input back byte for byte, with no
      // reordering of keys.
      if (!j || base::trimSpace(id).empty()) return std::string(content);
      (*j)["agent_id"] = std::string(id);
      return base::dumpJsonSorted(*j);
    };
    h.trackWriteToolUse = [rec](session::ClaudeSession&, SV id, SV, SV) { rec("trackWrite:" + std::string(id)); };
    h.processToolResult = [rec](session::ClaudeSession&, SV id, bool ok, SV toolUseResult) {
      rec("processToolResult:" + std::string(id) + (ok ? ":ok" : ":failed"));
      if (!toolUseResult.empty()) rec("toolUseResult:" + std::string(id) + ":" + std::string(toolUseResult));
    };
    // Both phrases must be present, in either case. "Half\nAPI Error: Stream idle timeout -
    // partial response received" gives "Half" and true; the trim drops the newline, which the
    // wiring test expects the real operation to keep.
    h.stripClaudeStreamIdlePartialResponseText = [](SV text) {
      std::string lower = base::toLowerAscii(text);
      if (lower.find("stream idle timeout") == std::string::npos ||
          lower.find("partial response received") == std::string::npos) {
        return std::pair<std::string, bool>(std::string(text), false);
      }
      // If "api error:" is absent, cut is npos and substr keeps the whole text, still reported as
      // found.
      size_t cut = lower.find("api error:");
      return std::pair<std::string, bool>(std::string(base::trimSpace(text.substr(0, cut))), true);
    };
    h.isPlanModeEnabled = [s] { return s->planMode; };
    h.emitInteractiveToolUse = [](session::ClaudeSession&, SV name, SV, SV, const session::StreamCallback& cb) {
      if (name != "AskUserQuestion") return false;
      if (cb) cb(desktopwire::StreamMessage{.Type = "ask_user_question"});
      // The question counts as handed over even when there was no callback to send it to.
      return true;
    };
    h.isAwaitingAskUserAnswer = [s](session::ClaudeSession&) { return s->awaitingAsk; };
    h.clearPendingPlanModeToolIfMatches = [s](session::ClaudeSession&, SV id) {
      // The check for an empty pending id keeps an empty argument from matching when nothing is
      // pending.
      if (s->pendingPlanTool.empty() || s->pendingPlanTool != id) return false;
      s->pendingPlanTool.clear();
      return true;
    };
    h.getPendingPlanModeToolUseID = [s](session::ClaudeSession&) { return s->pendingPlanTool; };
    h.clearPendingPlanModeTool = [s, rec](session::ClaudeSession&) {
      s->pendingPlanTool.clear();
      rec("clearPendingPlanModeTool");
    };
    h.clearPendingAskQuestionTools = [rec](session::ClaudeSession&) { rec("clearPendingAskQuestionTools"); };
    h.MarkClaudeFirstStdoutLine = [rec](session::ClaudeSession&, SV type, SV, SV) { rec("firstStdout:" + std::string(type)); };
    h.setLastEventUUID = [rec](session::ClaudeSession&, SV uuid) { rec("lastUUID:" + std::string(uuid)); };
    // Publishes the set once it is complete; code holding an earlier snapshot goes on using the
    // old hooks.
    setInterpreterHooks(std::move(h));
  }

 private:
  std::shared_ptr<const InterpreterHooks> saved;
  std::shared_ptr<FakeState> st;
};

}  // namespace kavrino::claude::testing
