/*
 * Turns one decoded event of the persistent child into callback messages, history entries and
 * session state, and returns true when the event ends the turn. Each event gets its own
 * PersistentInterpreter, whose run picks a handler by event type. The handlers meet in toolUse for
 * tool starts, toolResult for outcomes and text for assistant text and deltas. What has to last
 * from one event to the next lives in the session and in the caller's outputFlag and lastText.
 * Ownership of the turn is asked again between steps, because it can be lost while an event is
 * being handled.
 */
#include "claude/stream_interpreter.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/errors.h"
#include "claude/interpreter_hooks.h"
#include "claude/interpreter_wiring.h"
#include "claude/subagents.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::HistoryBlock;
using session::HistoryEntry;

using session::StreamCallback;

// ---------------------------------------------------------------- shared helpers

bool toolResultSucceeded(std::string_view rawContent, std::optional<bool> isError) {
  // An explicit verdict wins over the wording. Without one, content holding "error" or "failed" in
  // any letter case counts as a failure, so "Build FAILED" gives false, and empty content counts
  // as success.
  if (isError) return !*isError;
  if (rawContent.empty()) return true;
  std::string lower = base::toLowerAscii(rawContent);
  return lower.find("error") == std::string::npos && lower.find("failed") == std::string::npos;
}

void appendToolResultHistory(ClaudeSession& s, std::string_view id, std::string_view rawContent, bool success) {
  if (!s.history) return;
  // Counted in bytes of the raw JSON text, so a string result keeps its quotes. A result of 801
  // bytes is stored as its first 800 plus three dots, 803 in all.
  constexpr size_t kMaxResult = 800;
  std::string result(rawContent.substr(0, kMaxResult));
  if (rawContent.size() > kMaxResult) result += "...";
  HistoryEntry entry{.Role = "user"};
  entry.Blocks.push_back(
      HistoryBlock{.Type = "tool_result", .ToolID = std::string(id), .Result = std::move(result), .IsError = !success});
  s.history->Append(std::move(entry));
}

// Content is itself a JSON document held in a string, so the text has to be quoted, or a quote or
// line break in it would break the object.
desktopwire::StreamMessage agentTextMessage(std::string_view text) {
  desktopwire::StreamMessage m;
  m.Type = "agent_text";
  m.Content = "{\"text\":" + base::jsonQuote(text) + "}";
  return m;
}

desktopwire::StreamMessage workingHintMessage(std::string content) {
  desktopwire::StreamMessage m;
  m.Type = "working_hint";
  m.Content = std::move(content);
  return m;
}

// The marker comes on top of the limit: with a max of 10, a longer text gives 24 characters.
std::string truncateForLog(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...[truncated]";
}

bool isInteractivePauseResult(std::string_view rawLine, const ClaudeStreamEvent& ev) {
  auto isPause = [](std::string_view v) {
    std::string t = base::toLowerAscii(base::trimSpace(v));
    return t == "tool_use" || t == "pause_turn";
  };
  // The two decoded fields decide first, trimmed and in lower case, so " Tool_Use " counts as a
  // pause.
  if (isPause(ev.StopReason) || isPause(ev.Subtype)) return true;
  std::string lower = base::toLowerAscii(rawLine);
  // The raw line is searched because the stop reason may sit deeper, for example inside "message",
  // where the event has no member for it. The quotes in the search terms below keep "tool_use_id"
  // from matching as "tool_use".
  if (lower.find("\"stop_reason\"") == std::string::npos) return false;
  return lower.find("\"tool_use\"") != std::string::npos || lower.find("\"pause_turn\"") != std::string::npos;
}

// ---------------------------------------------------------------- the interpreter

namespace {

const std::string kCompactingHint = R"({"label":"Compacting","detail":"conversation history"})";

std::string hintContent(std::string_view label, std::string_view detail) {
  return "{\"label\":" + base::jsonQuote(label) + ",\"detail\":" + base::jsonQuote(detail) + "}";
}

// Matches part of the name in any letter case, so "MultiEdit" counts as well as "Write".
bool nameWritesFiles(std::string_view name) {
  std::string n = base::toLowerAscii(name);
  return n.find("write") != std::string::npos || n.find("edit") != std::string::npos;
}

// Lives for one event. It keeps references and views into the caller's line, event, flags and
// ownership check, so it must not outlive the call that built it.
class PersistentInterpreter {
 public:
  // The shared pointer keeps one set of hooks alive for the whole event, even if the current set
  // is replaced meanwhile.
  PersistentInterpreter(ClaudeSession& s, std::string_view rawLine, const ClaudeStreamEvent& ev, StreamCallback cb,
                        bool& outputFlag, std::string& lastText, const std::function<bool()>& owns)
      : s(s), hooks(currentInterpreterHooks()), h(*hooks), rawLine(rawLine), ev(ev), cb(std::move(cb)),
        outputFlag(outputFlag), lastText(lastText), owns(owns) {}

  bool run(bool& subagentFlag) {
    // An empty check means that ownership is not in question. When ownership is already lost, run
    // leaves before it writes subagentFlag, which keeps the caller's value.
    if (owns && !owns()) return false;
    if (owns && cb) {
      // Every message asks for ownership again just before it is delivered, including those that
      // hooks send through this callback. The check is copied into the lambda, so a callback kept
      // beyond this event does not refer to the caller's object. A null callback stays null, and
      // the tests for one still work.
      cb = [inner = std::move(cb), check = owns](desktopwire::StreamMessage m) {
        if (check()) inner(std::move(m));
      };
    }
    parent = std::string(base::trimSpace(ev.ParentToolUseID));
    // The id is trimmed first, so one made of blanks counts as the main agent here.
    subagentFlag = isSubagent = !parent.empty();

    const std::string& t = ev.Type;
    // The result says whether the turn is over. Tool and system events return false; only text, an
    // idle notice in a message, or a result event can give true.
    if (t == "user") return onUser();
    if (t == "tool_result") return onToolResult();
    if (t == "tool_use") return onToolUse();
    if (t == "assistant") return onAssistant();
    if (t == "message") return onMessage();
    if (t == "content_block_start") return onContentBlockStart();
    if (t == "content_block_delta") return onContentBlockDelta();
    if (t == "system") return onSystem();
    if (t == "result") return onResult();
    KLOG_STDOUT("[DEBUG] Unhandled event type '{}'", t);
    return false;
  }

 private:
  bool owned() const { return !owns || owns(); }
  bool historyWritable() const { return s.history && owned(); }

  void send(desktopwire::StreamMessage m) {
    if (cb) cb(std::move(m));
  }

  // Returns true when the tool use was handed to the user as a plan or a question.
  bool toolUse(std::string_view id, std::string_view name, std::string_view input, bool fromBlockStart) {
    h.markPersistentToolUseOpen(s, id);
    // Task tools are tracked by id because onResult asks hasActivePersistentTaskToolUse before it
    // ends the turn. toolResult makes the matching clear call when the task returns.
    if (isClaudeTaskToolName(name)) {
      h.trackPersistentTaskToolUse(s, id);
      h.noteToolUse(s, id, name, input);
      h.dockClaudeAgentToolUse(s, id, name, parent, cb, input);
    }
    s.claudeSubagents.noteSubagentToolUse(std::string(parent), std::string(name));
    // Without an id the later result could not be matched to this use, so it is not tracked.
    if (nameWritesFiles(name) && !id.empty()) h.trackWriteToolUse(s, id, name, input);
    // A plan or question shown to the user counts as output, which stops onResult from treating
    // the turn as empty. The early return also skips the hint and lets onToolUse leave out its
    // history entry.
    if (h.emitInteractiveToolUse(s, name, id, input, cb)) {
      outputFlag = true;
      return true;
    }
    h.captureNativePlanToolUse(s, name, id, input);
    // A block start often announces the tool before its input has streamed; its hint
    // waits for the input rather than showing an empty one.
    if (!fromBlockStart || input.size() > 2) h.emitClaudeToolUseHint(s, name, input, parent, cb);
    return false;
  }

  // Common path for results inside user events and for tool_result events. It undoes what toolUse
  // opened under the same id.
  void toolResult(std::string_view id, std::string_view content, std::optional<bool> isError, bool fromUserEvent,
                  std::string_view toolUseResult) {
    bool success = toolResultSucceeded(content, isError);
    // onResult keeps the prompt open while a plan tool is pending, so the result of that tool has
    // to release it.
    if (h.clearPendingPlanModeToolIfMatches(s, id)) {
      KLOG_STDOUT("[PLAN_MODE] Cleared pending plan tool from {} (tool_use_id={}, success={})",
                  fromUserEvent ? "user.tool_result" : "tool_result", id, success);
    }
    h.markPersistentToolUseClosed(s, id);
    h.clearPersistentTaskToolUse(s, id);
    h.processToolResult(s, id, success, toolUseResult);
    // A subagent's results stay out of the main conversation's history.
    if (!isSubagent && historyWritable()) appendToolResultHistory(s, id, content, success);
    if (!isSubagent) h.handleClaudeSubagentToolResult(s, id, content, cb);
    // Takes the explicit flag alone, not the verdict guessed from the wording: "Build failed"
    // without a flag is passed on as no error.
    h.dockClaudeAgentToolResult(s, id, content, isError.value_or(false), cb);
  }

  // Returns true when the text ended the turn with the stream-idle error.
  bool text(std::string_view raw, bool delta) {
    // The idle notice is cut out before the text is shown or stored. The rest may be empty when
    // the notice was all there was.
    auto [clean, idleNotice] = h.stripClaudeStreamIdlePartialResponseText(raw);
    // Subagent text leaves lastText and outputFlag alone, and an idle notice in it does not end
    // the parent's turn.
    if (isSubagent) {
      h.emitClaudeSubagentText(s, parent, clean, cb);
      return false;
    }
    // While a question awaits its answer the text is neither shown nor kept, but an idle notice
    // still ends the turn below.
    if (h.isAwaitingAskUserAnswer(s)) {
      KLOG_STDOUT("[PLAN_MODE] Suppressing {} text while awaiting ask_user_answer", delta ? "delta" : "assistant");
    } else if (!clean.empty()) {
      // Deltas add up and a whole text replaces them: "He" and "llo" give "Hello", and the
      // assistant event that follows sets "Hello" again instead of doubling it.
      if (delta) {
        lastText += clean;
      } else {
        lastText = clean;
      }
      // Text that is really a tool call is not shown or recorded, though lastText already holds
      // it.
      if (!isToolCallText(clean)) {
        outputFlag = true;
        send(agentTextMessage(clean));
        // Deltas are left out of history, or each fragment would become an addition of its own
        // besides the full text.
        if (!delta && historyWritable()) s.history->AddAssistantText(clean);
      }
    }
    return idleNotice && recordIdleTimeout();
  }

  // Records why the turn ended before the true that ends it reaches the caller.
  bool recordIdleTimeout() {
    h.setPersistentPromptTerminalError(s, errClaudeStreamIdle());
    return true;
  }

  bool onUser() {
    if (!owned() || ev.Message.empty()) return false;
    auto blocks = decodeToolResultBlocksInObject(ev.Message);
    // A user message whose content is plain text does not decode as a list and is passed over
    // here.
    if (!blocks) return false;
    const std::string_view toolUseResult = toolUseResultOfOnlyResult(ev, *blocks);
    for (const auto& b : *blocks) {
      // Asked before each block, since handling the previous one may have taken long enough to
      // lose the turn.
      if (!owned()) break;
      if (b.Type != "tool_result" || b.ToolUseID.empty()) continue;
      toolResult(b.ToolUseID, b.Content, b.IsError, true, toolUseResult);
    }
    return false;
  }

  // The event carries a single result, so its "tool_use_result" can be passed on without counting
  // blocks.
  bool onToolResult() {
    if (owned() && !ev.ToolUseID.empty()) toolResult(ev.ToolUseID, ev.Content, ev.IsError, false, ev.ToolUseResult);
    return false;
  }

  bool onToolUse() {
    if (!owned()) return false;
    bool interactive = toolUse(ev.ToolUseID, ev.Name, ev.Input, false);
    // Interactive tools and subagent tools are left out of the main history at this point.
    if (!interactive && !isSubagent && historyWritable()) s.history->AddToolUse(ev.Name, ev.ToolUseID, ev.Input);
    return false;
  }

  bool onContentBlockStart() {
    if (!owned()) return false;
    // Starts from the event's own fields and switches to the nested block when that is a tool use.
    // An event with neither a tool name nor the tool_use subtype, such as the start of a text
    // block, does nothing.
    std::string_view name = ev.Name, id = ev.ToolUseID, input = ev.Input;
    if (ev.ContentBlock && ev.ContentBlock->Type == "tool_use") {
      name = ev.ContentBlock->Name;
      // The same choice as ToolBlock::toolID: the id, or the tool_use_id when the id is empty.
      id = ev.ContentBlock->ID.empty() ? ev.ContentBlock->ToolUseID : ev.ContentBlock->ID;
      input = ev.ContentBlock->Input;
    }
    if (ev.Subtype == "tool_use" || !name.empty()) toolUse(id, name, input, true);
    return false;
  }

  bool onContentBlockDelta() {
    auto delta = decodeDeltaRecord(rawLine);
    if (!delta || delta->Type != "text_delta" || delta->Text.empty()) return false;
    return text(delta->Text, true);
  }

  // Only updates lastText; nothing is sent or recorded. Content of up to two characters, such as
  // [] or "", has nothing to read. Each text block replaces the one before, so "a" and "b" leave
  // "b".
  bool onMessage() {
    if (isSubagent || ev.Content.size() <= 2) return false;
    auto blocks = decodeTextBlockList(ev.Content);
    if (!blocks) return false;
    for (const auto& b : *blocks) {
      if (b.Type != "text" || b.Text.empty()) continue;
      auto [clean, idleNotice] = h.stripClaudeStreamIdlePartialResponseText(b.Text);
      if (!h.isAwaitingAskUserAnswer(s)) lastText = clean;
      if (idleNotice) return recordIdleTimeout();
    }
    return false;
  }

  // Runs the tool-use blocks of a decoded list; false when ownership was lost.
  bool toolBlocks(const std::vector<ToolBlock>& blocks) {
    for (const auto& b : blocks) {
      if (b.Type != "tool_use") continue;
      // Asked for each block, so the remaining tools are not started once the turn has been lost.
      if (!owned()) return false;
      toolUse(b.toolID(), b.Name, b.Input, false);
    }
    return true;
  }

  // The text comes from the first source that has any: Text, Message, Content, then Data. Tool
  // blocks are handled while searching, so they are announced before the text of the same event.
  bool onAssistant() {
    if (isSubagent && owned()) dockClaudeSubagentEvent(s, std::string(parent), streamEventMemberJson(ev.Message), cb);
    std::string body = ev.Text;
    if (body.empty() && ev.Message.size() > 2) {
      if (auto textBlocks = decodeTextBlocksInObject(ev.Message); textBlocks && !textBlocks->empty()) {
        body = firstText(*textBlocks);
      }
      if (auto tools = decodeToolBlocksInObject(ev.Message)) {
        // Losing the turn in the middle of the tools drops the text as well.
        if (!toolBlocks(*tools)) return false;
      } else if (auto str = decodeJSONString(ev.Message); str && !str->empty()) {
        body = std::move(*str);
      }
    }
    // A message with tool blocks but no text leaves the body empty, so Content is tried next.
    if (body.empty() && ev.Content.size() > 2) {
      auto textBlocks = decodeTextBlockList(ev.Content);
      if (!textBlocks || textBlocks->empty()) {
        if (auto str = decodeJSONString(ev.Content); str && !str->empty()) body = std::move(*str);
      } else {
        body = firstText(*textBlocks);
      }
      if (auto tools = decodeToolBlockList(ev.Content)) {
        if (!toolBlocks(*tools)) return false;
      }
    }
    if (body.empty()) body = ev.Data;
    if (body.empty()) return false;
    return text(body, false);
  }

  bool onSystem() {
    if (!owned()) return false;
    std::string subtype = base::toLowerAscii(base::trimSpace(ev.Subtype));
    base::Json event = streamEventToJson(ev);
    // The subtype is compared trimmed and in lower case here and in the task branches; the
    // compact_boundary test at the end uses it as received.
    if (subtype == "task_updated") handleClaudeTaskBackgrounded(s, event);
    dockClaudeTaskEvent(s, cb, event);
    const std::string& id = ev.ToolUseID;
    // Task events without a tool use id can still be docked, but cannot be tied to a tracked tool
    // use.
    if (!id.empty()) {
      if (subtype == "task_started") {
        if (h.isClaudeAgentTask(ev)) {
          h.noteTaskStarted(s, id, ev.TaskID, ev.SubagentType, ev.IsBackgrounded);
          // The two kinds hold a turn differently in onResult: an active task makes it ignore the
          // result, while a pending background task makes it defer the completion.
          if (ev.IsBackgrounded.value_or(false)) {
            h.trackPersistentBackgroundTask(s, id, true);
          } else {
            h.trackPersistentTaskToolUse(s, id);
          }
        }
      } else if (subtype == "task_progress") {
        if (h.isPersistentTaskResolved(s, id)) {
          // Its Task tool use already returned: the agent works on in the background.
          h.trackPersistentBackgroundTask(s, id, false);
          std::string summary(base::trimSpace(ev.Summary));
          if (cb && h.shouldEmitBackgroundProgressHint(s, id, summary)) {
            // Without a summary the count stands in, for example "2 running".
            std::string detail =
                summary.empty() ? fmt::format("{} running", h.pendingBackgroundTaskCount(s)) : summary;
            send(workingHintMessage(h.withHintAgentID(hintContent("Background agent", detail), id)));
          }
        } else {
          // The tool use has not returned yet, so the task still counts as running in the
          // foreground.
          h.trackPersistentTaskToolUse(s, id);
        }
      } else if (subtype == "task_notification" || (subtype == "task_updated" && !h.claudeTaskUpdateBackgrounds(ev))) {
        // Read first, because the calls below clear the state it asks about, and the closing hint
        // is meant for background tasks only.
        bool wasBackground = h.isPersistentBackgroundTaskPending(s, id) || h.isBackground(s, id);
        if (subtype == "task_notification") h.handleClaudeTaskNotification(s, cb, ev);
        h.markPersistentToolUseClosed(s, id);
        h.clearPersistentTaskToolUse(s, id);
        h.clearPersistentBackgroundTask(s, id);
        if (cb && wasBackground) {
          // Counted after the clear, so the finished task is not included. If one of three ends,
          // the hint says "2 still running"; the last one gives "all agents reported".
          int pending = h.pendingBackgroundTaskCount(s);
          std::string detail = pending > 0 ? fmt::format("{} still running", pending) : "all agents reported";
          send(workingHintMessage(h.withHintAgentID(hintContent("Background agent finished", detail), id)));
        }
      }
    }
    if (ev.Subtype == "compact_boundary" && cb) send(workingHintMessage(kCompactingHint));
    return false;
  }

  // Takes the first source with text, in the order Result, Text, Data, Message, Content. A list
  // without usable text falls through to the next source, and the end result may be empty.
  std::string resultText() const {
    for (const std::string* f : {&ev.Result, &ev.Text, &ev.Data}) {
      if (!f->empty()) return *f;
    }
    if (ev.Message.size() > 2) {
      if (auto blocks = decodeTextBlocksInObject(ev.Message)) {
        if (auto t = firstText(*blocks); !t.empty()) return t;
      } else if (auto str = decodeJSONString(ev.Message); str && !str->empty()) {
        return *str;
      }
    }
    if (ev.Content.size() > 2) {
      if (auto blocks = decodeTextBlockList(ev.Content)) {
        if (auto t = firstText(*blocks); !t.empty()) return t;
      } else if (auto str = decodeJSONString(ev.Content); str && !str->empty()) {
        return *str;
      }
    }
    return "";
  }

  // A chain of reasons to keep the turn open, each returning false. Only a result that passes all
  // of them ends the turn. The background check comes late because it hands over the final
  // lastText, which the steps before it settle.
  bool onResult() {
    if (!owned()) return false;
    bool awaitingAsk = false;
    bool pendingPlanTool = false;
    if (h.isPlanModeEnabled()) {
      awaitingAsk = h.isAwaitingAskUserAnswer(s);
      pendingPlanTool = !h.getPendingPlanModeToolUseID(s).empty();
    } else {
      // With plan mode off, a leftover plan or question must not hold the prompt open, so it is
      // dropped and both flags stay false.
      h.clearPendingPlanModeTool(s);
      h.clearPendingAskQuestionTools(s);
    }
    if (isInteractivePauseResult(rawLine, ev) || awaitingAsk || pendingPlanTool) {
      KLOG_STDOUT(
          "[PLAN_MODE] Result event indicates interactive wait (stop_reason={}, subtype={}, awaitingAsk={}, "
          "pendingPlanTool={}); keeping prompt open",
          base::goQuote(ev.StopReason), base::goQuote(ev.Subtype), awaitingAsk, pendingPlanTool);
      return false;
    }
    // The second test looks at the untrimmed id, so a result whose parent id is only blanks is
    // ignored too.
    if (isSubagent || !ev.ParentToolUseID.empty()) {
      KLOG_STDOUT("[PERSISTENT] Ignoring subagent result (isSubagent={}, parent_tool_use_id={}); waiting for parent "
                  "Claude result",
                  isSubagent, base::goQuote(ev.ParentToolUseID));
      return false;
    }
    if (h.hasActivePersistentTaskToolUse(s)) {
      KLOG_STDOUT("[PERSISTENT] Ignoring parent result while Claude Task/subagent is still active; waiting for final "
                  "parent result");
      return false;
    }
    std::string result = resultText();
    // Only the cleaned text is used; a notice found in the result does not set the idle error.
    if (!result.empty()) result = h.stripClaudeStreamIdlePartialResponseText(result).first;
    std::string_view trimmed = base::trimSpace(result);
    // The hook comes last in the condition, so it is called only for an empty result before any
    // output. If it returns false, the empty result goes on and may end the turn.
    if (!outputFlag && lastText.empty() && (trimmed.empty() || trimmed == "No response requested.") &&
        h.markPersistentEmptyResultSkipped(s)) {
      KLOG_STDOUT("[PERSISTENT] Ignoring empty/synthetic result ({}) before any output for this prompt — queued "
                  "notification turn",
                  base::goQuote(result));
      return false;
    }
    // Text that already arrived in this turn wins; the result is a fallback for turns where none
    // did.
    if (!result.empty() && lastText.empty() && !awaitingAsk) lastText = result;
    if (h.hasPendingBackgroundTasks(s)) {
      KLOG_STDOUT("[PERSISTENT] Result while background agents still running; holding the turn open");
      // The deferred completion gets the callback, the flag and the text, because this event
      // returns false and the turn has to be finished later from them.
      h.deferPersistentCompletionForBackgroundTasks(s, cb, outputFlag, lastText);
      if (cb) {
        send(workingHintMessage(hintContent("Waiting for background agents",
                                            fmt::format("· {} running", h.pendingBackgroundTaskCount(s)))));
      }
      return false;
    }
    // Has to happen before the turn is reported as ended, and a plan shown this way counts as
    // output.
    if (h.flushNativePlanReview(s, cb)) outputFlag = true;
    return true;
  }

  ClaudeSession& s;
  // Must stay declared before h: members are initialised in this order, and h refers to the object
  // that hooks holds.
  std::shared_ptr<const InterpreterHooks> hooks;
  const InterpreterHooks& h;
  std::string_view rawLine;
  const ClaudeStreamEvent& ev;
  StreamCallback cb;
  bool& outputFlag;
  std::string& lastText;
  const std::function<bool()>& owns;
  std::string parent;
  bool isSubagent = false;
};

}  // namespace

// outputFlag and lastText must be the same variables for all events of a turn, since they are read
// as well as written. An empty ownsCallback switches the ownership checks off.
bool processStreamEventOwned(ClaudeSession& s, std::string_view rawLine, const ClaudeStreamEvent& ev,
                             StreamCallback callback, bool& outputFlag, std::string& lastText, bool& subagentFlag,
                             const std::function<bool()>& ownsCallback) {
  PersistentInterpreter interp(s, rawLine, ev, std::move(callback), outputFlag, lastText, ownsCallback);
  return interp.run(subagentFlag);
}

}  // namespace kavrino::claude
