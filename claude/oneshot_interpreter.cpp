/*
 * Decodes one line of the CLI's stream-json output and turns it into hook calls, callback
 * messages, history entries and changes to the run state. processOneShotStreamLine does the
 * bookkeeping that comes before interpretation, then builds a OneShotInterpreter for that single
 * line, whose handle() dispatches on the event type. Tool calls, tool results and shown text
 * arrive in several event shapes and converge on toolUse, toolResult and text, where sub-agent
 * events part from top-level ones. What must last from line to line lives in the session or in
 * OneShotRunState. The return value carries one signal, a top-level idle notice.
 */
#include "claude/oneshot_interpreter.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "claude/driver_hooks.h"
#include "claude/interpreter_hooks.h"
#include "claude/stream_event.h"
#include "claude/stream_interpreter.h"
#include "claude/subagents.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::StreamCallback;

namespace {

const std::string kOneshotCompactingHint = R"({"label":"Compacting","detail":"conversation history"})";

// Built and dropped within one line: it holds references and views to the caller's line, event,
// state and callback, so it must not outlive that call.
class OneShotInterpreter {
 public:
  // The parent id is trimmed, so an id made only of whitespace counts as top level.
  OneShotInterpreter(ClaudeSession& s, std::string_view line, const ClaudeStreamEvent& ev, OneShotRunState& state,
                     const StreamCallback& cb)
      : s(s), hooks(currentInterpreterHooks()), h(*hooks), line(line), ev(ev), state(state), cb(cb),
        parent(base::trimSpace(ev.ParentToolUseID)) {}

  // Only assistant text, text deltas and "message" events can return true; the other branches end
  // in false whatever they contain.
  bool handle() {
    const std::string& t = ev.Type;
    if (t == "user") {
      KLOG_STDOUT("user event: received (likely contains tool_result)");
      if (auto blocks = decodeToolResultBlocksInObject(ev.Message)) {
        // Worked out once for the whole event, because the record sits beside the blocks and
        // belongs to a result only if it is the sole one.
        const std::string_view toolUseResult = toolUseResultOfOnlyResult(ev, *blocks);
        for (const auto& b : *blocks) {
          // A result without an id cannot be matched to a tool call, so it is skipped.
          if (b.Type != "tool_result" || b.ToolUseID.empty()) continue;
          KLOG_STDOUT("user event: found tool_result for tool_use_id={}, success={}, parent={}", b.ToolUseID,
                      toolResultSucceeded(b.Content, b.IsError), parent);
          toolResult(b.ToolUseID, b.Content, b.IsError, toolUseResult);
        }
      }
      return false;
    }
    if (t == "tool_result") {
      if (!ev.ToolUseID.empty()) toolResult(ev.ToolUseID, ev.Content, ev.IsError, ev.ToolUseResult);
      return false;
    }
    if (t == "tool_use") {
      KLOG_STDOUT("tool_use event: name={}, tool_use_id={}", ev.Name, ev.ToolUseID);
      toolUse(ev.ToolUseID, ev.Name, ev.Input, Source::ToolUseEvent);
      return false;
    }
    if (t == "assistant") return onAssistant();
    if (t == "content_block_delta") {
      // The delta is decoded from the raw line, not from ev. Deltas other than non-empty text are
      // dropped.
      auto delta = decodeDeltaRecord(line);
      if (delta && delta->Type == "text_delta" && !delta->Text.empty()) return text(delta->Text, true);
      return false;
    }
    if (t == "content_block_start") {
      // The event's own fields are the defaults; a tool_use content block replaces all three, even
      // with empty values.
      std::string_view name = ev.Name, id = ev.ToolUseID, input = ev.Input;
      if (ev.ContentBlock && ev.ContentBlock->Type == "tool_use") {
        name = ev.ContentBlock->Name;
        id = ev.ContentBlock->ID.empty() ? ev.ContentBlock->ToolUseID : ev.ContentBlock->ID;
        input = ev.ContentBlock->Input;
        KLOG_STDOUT("content_block_start: extracted tool from content_block: name={}", name);
      }
      // A name alone is enough to count as a tool call, so a start event with neither the subtype
      // nor a name is ignored.
      if (ev.Subtype == "tool_use" || !name.empty()) toolUse(id, name, input, Source::BlockStart);
      return false;
    }
    if (t == "message") return onMessage();
    if (t == "result") {
      onResult();
      return false;
    }
    if (t == "system") {
      onSystem();
      return false;
    }
    KLOG_STDOUT("[DEBUG] Unhandled event type '{}'", t);
    if (!ev.Result.empty() || !ev.Text.empty() || !ev.Data.empty() || ev.Message.size() > 2 || ev.Content.size() > 2) {
      KLOG_STDOUT("         ^^^ This event has potential content fields");
    }
    return false;
  }

 private:
  // Tells toolUse which event shape brought the call: only ToolUseEvent writes history, and only
  // BlockStart can hold back the hint for want of input.
  enum class Source { ToolUseEvent, Block, BlockStart };

  bool topLevel() const { return parent.empty(); }

  void send(desktopwire::StreamMessage m) {
    if (cb) cb(std::move(m));
  }

  // Common path for the three event shapes. Registration, history and write tracking come before
  // the interactive check, so they happen even when that check ends the method early.
  void toolUse(std::string_view id, std::string_view name, std::string_view input, Source source) {
    h.noteToolUse(s, id, name, input);
    s.claudeSubagents.noteSubagentToolUse(std::string(parent), std::string(name));
    if (source == Source::ToolUseEvent && topLevel() && s.history) s.history->AddToolUse(name, id, input);
    std::string lowerName = base::toLowerAscii(name);
    // A case-insensitive substring match, so "MultiEdit" is tracked as well as "Edit". Tracking
    // needs an id, but not a filled-in input: a block start with {} is passed on too.
    if ((lowerName.find("write") != std::string::npos || lowerName.find("edit") != std::string::npos) && !id.empty()) {
      h.trackWriteToolUse(s, id, name, input);
    }
    // Once the hook has taken the call, the run counts as having produced output although no text
    // was sent, and plan capture and the working hint are skipped.
    if (h.emitInteractiveToolUse(s, name, id, input, cb)) {
      state.agentOutputSent = true;
      return;
    }
    h.captureNativePlanToolUse(s, name, id, input);
    // An input of {} is two bytes long, so at a block start it means the arguments have not
    // arrived and a hint would lack its detail.
    if (source == Source::BlockStart && input.size() <= 2) {
      KLOG_STDOUT("content_block_start: skipping status for {} (no input yet, will send on tool_use)", name);
      return;
    }
    if (auto hint = h.toolUseWorkingHintContent(name, input)) {
      send(workingHintMessage(std::move(*hint)));
      if (source == Source::ToolUseEvent) KLOG_STDOUT("tool_use: sent working hint for {}", name);
    }
  }

  // processToolResult runs for sub-agent results as well; history and the sub-agent result hook
  // are reserved for the top level.
  void toolResult(std::string_view id, std::string_view content, std::optional<bool> isError,
                  std::string_view toolUseResult) {
    bool success = toolResultSucceeded(content, isError);
    h.processToolResult(s, id, success, toolUseResult);
    if (!topLevel()) return;
    appendToolResultHistory(s, id, content, success);
    h.handleClaudeSubagentToolResult(s, id, content, cb);
  }

  // True when the text carried the stream-idle notice at top level.
  bool text(std::string_view raw, bool delta) {
    // The notice is cut off first, so neither the user, the history nor the stored response
    // receives it.
    auto [clean, idleNotice] = h.stripClaudeStreamIdlePartialResponseText(raw);
    if (!topLevel()) {
      h.emitClaudeSubagentText(s, parent, clean, cb);
      return false;
    }
    // Suppressed text is not stored in lastTextResponse either. The idle notice is still checked
    // below, so the run can end while a question is open.
    if (h.isAwaitingAskUserAnswer(s)) {
      KLOG_STDOUT("[PLAN_MODE] Suppressing {} text while awaiting ask_user_answer", delta ? "delta" : "assistant");
    } else if (!clean.empty()) {
      if (delta) {
        // Deltas append, so "A" then "B" gives "AB", while a whole assistant text replaces the
        // value. Deltas add no history entry.
        state.lastTextResponse += clean;
        if (!isToolCallText(clean)) {
          KLOG_STDOUT("[AGENT_TEXT] Sending delta text: {} chars", clean.size());
          send(agentTextMessage(clean));
          state.agentOutputSent = true;
        }
      } else if (isToolCallText(clean)) {
        KLOG_STDOUT("[AGENT_TEXT] Skipping tool call text: {}", std::string_view(clean).substr(0, 50));
        // Tool call text is kept as the last response but neither sent nor written to history, and
        // agentOutputSent stays as it was.
        state.lastTextResponse = clean;
      } else {
        if (s.history) s.history->AddAssistantText(clean);
        KLOG_STDOUT("[AGENT_TEXT] Sending assistant text: {} chars", clean.size());
        send(agentTextMessage(clean));
        state.agentOutputSent = true;
        state.lastTextResponse = std::move(clean);
      }
    }
    // Tested after the send, so the partial text reaches the user before the run ends.
    if (!idleNotice) return false;
    KLOG_STDOUT("[CLAUDE] Stream idle timeout after partial response; ending prompt");
    return true;
  }

  void toolBlocks(const std::vector<ToolBlock>& blocks, std::string_view where) {
    for (const auto& b : blocks) {
      if (b.Type != "tool_use") continue;
      KLOG_STDOUT("assistant: Found tool_use {}: name={}, id={}", where, b.Name, b.toolID());
      toolUse(b.toolID(), b.Name, b.Input, Source::Block);
    }
  }

  bool onAssistant() {
    if (!ev.Message.empty()) KLOG_STDOUT("assistant: Raw Message JSON: {}", truncateForLog(ev.Message, 500));
    // Sources are tried in the order Text, Message, Content, Data, and a later one is read only
    // while the body is still empty.
    std::string body = ev.Text;
    // Raw JSON of two bytes or fewer is at most {}, [] or "", so it holds nothing to decode.
    if (body.empty() && ev.Message.size() > 2) {
      if (auto blocks = decodeTextBlocksInObject(ev.Message)) body = firstText(*blocks);
      if (auto tools = decodeToolBlocksInObject(ev.Message)) {
        // Tools are handled before the text is sent, so for a message with both, the working hint
        // goes out ahead of the agent_text.
        toolBlocks(*tools, "block");
      } else if (auto str = decodeJSONString(ev.Message); str && !str->empty()) {
        body = std::move(*str);
      }
    }
    if (body.empty() && ev.Content.size() > 2) {
      if (auto blocks = decodeTextBlockList(ev.Content)) {
        body = firstText(*blocks);
      } else if (auto str = decodeJSONString(ev.Content); str && !str->empty()) {
        body = std::move(*str);
      }
      if (auto tools = decodeToolBlockList(ev.Content)) toolBlocks(*tools, "in Content");
    }
    if (body.empty()) body = ev.Data;
    if (body.empty()) return false;
    return text(body, false);
  }

  // Records text without sending it or adding history. Each text block overwrites the previous
  // one, so the last one stays, and an idle notice stops the loop at its block.
  bool onMessage() {
    if (!topLevel() || ev.Content.size() <= 2) return false;
    auto blocks = decodeTextBlockList(ev.Content);
    if (!blocks) return false;
    for (const auto& b : *blocks) {
      if (b.Type != "text" || b.Text.empty()) continue;
      auto [clean, idleNotice] = h.stripClaudeStreamIdlePartialResponseText(b.Text);
      if (!h.isAwaitingAskUserAnswer(s)) state.lastTextResponse = clean;
      if (idleNotice) {
        KLOG_STDOUT("[CLAUDE] Stream idle timeout after partial response; ending prompt");
        return true;
      }
    }
    return false;
  }

  void onResult() {
    KLOG_STDOUT("Result event - Result field length: {}", ev.Result.size());
    std::string result;
    if (!ev.Result.empty()) {
      KLOG_STDOUT("result: Using Result field, length={}", ev.Result.size());
      result = ev.Result;
    } else if (!ev.Text.empty()) {
      KLOG_STDOUT("result: Using Text field, length={}", ev.Text.size());
      result = ev.Text;
    } else if (!ev.Data.empty()) {
      KLOG_STDOUT("result: Using Data field, length={}", ev.Data.size());
      result = ev.Data;
    } else {
      // Tries text blocks first and falls back to a plain JSON string only if that decoding fails.
      // inObject chooses between a block list inside an object and a bare list.
      auto fromRaw = [](const std::string& raw, bool inObject) -> std::string {
        if (raw.size() <= 2) return "";
        auto blocks = inObject ? decodeTextBlocksInObject(raw) : decodeTextBlockList(raw);
        if (blocks) return firstText(*blocks);
        return decodeJSONString(raw).value_or("");
      };
      result = fromRaw(ev.Message, true);
      if (!result.empty()) {
        KLOG_STDOUT("result: Using Message field, length={}", result.size());
      } else {
        result = fromRaw(ev.Content, false);
        if (!result.empty()) KLOG_STDOUT("result: Using Content field, length={}", result.size());
      }
    }
    if (result.empty()) return;
    // Only the cleaned text is used; the idle flag is dropped, so a result event does not end the
    // run.
    result = h.stripClaudeStreamIdlePartialResponseText(result).first;
    // The result is a fallback: it is stored only if no earlier text was kept and no question is
    // waiting for its answer.
    if (!result.empty() && state.lastTextResponse.empty() && !h.isAwaitingAskUserAnswer(s)) {
      KLOG_STDOUT("result: Setting lastTextResponse, length={}", result.size());
      state.lastTextResponse = std::move(result);
    }
  }

  void onSystem() {
    if (ev.Subtype == "compact_boundary") {
      KLOG_STDOUT("system: Conversation compaction triggered");
      send(workingHintMessage(kOneshotCompactingHint));
    } else if (ev.Subtype == "task_started" && h.isClaudeAgentTask(ev)) {
      h.noteTaskStarted(s, ev.ToolUseID, ev.TaskID, ev.SubagentType, ev.IsBackgrounded);
    } else if (ev.Subtype == "task_notification") {
      h.handleClaudeTaskNotification(s, cb, ev);
    } else {
      KLOG_STDOUT("[DEBUG] System event subtype: {}", ev.Subtype);
    }
  }

  ClaudeSession& s;
  // Keeps the hook table alive while h refers to it. Members are initialised in declaration order,
  // so this must stay before h.
  std::shared_ptr<const InterpreterHooks> hooks;
  const InterpreterHooks& h;
  std::string_view line;
  const ClaudeStreamEvent& ev;
  OneShotRunState& state;
  const StreamCallback& cb;
  std::string parent;
};

}  // namespace

bool processOneShotStreamLine(ClaudeSession& s, std::string_view line, std::string_view model,
                              std::string_view mcpConfigPath, OneShotRunState& state, const StreamCallback& callback) {
  ++state.eventCount;
  auto hooks = currentInterpreterHooks();
  const InterpreterHooks& h = *hooks;
  auto decoded = decodeClaudeStreamEvent(line);
  if (!decoded) {
    // An unparsed line still counts as output for the latency trace, and the run goes on.
    h.MarkClaudeFirstStdoutLine(s, "unparsed", "", "");
    KLOG_STDOUT("[Event #{}] Failed to parse event: {}", state.eventCount, decoded.error().text());
    return false;
  }
  const ClaudeStreamEvent& ev = *decoded;
  h.MarkClaudeFirstStdoutLine(s, ev.Type, ev.Subtype, ev.Name);
  DriverHooks& driver = driverHooks();
  // Recorded before the pending failures are emitted, so a failure reported by this line can go
  // out at once. For /tmp/mcp.json the key is "oneshot-/tmp/mcp.json".
  driver.recordClaudeMCPStartupStatus(s, ev, std::string("oneshot-") + std::string(mcpConfigPath));
  driver.emitPendingClaudeMCPStartupFailures(s, callback);
  // A "user" event marks the input as acknowledged; other types are reported as provider output.
  if (ev.Type == "user") {
    driver.latencyMark(s, "MarkClaudeInputAck", "");
  } else {
    driver.latencyMark(s, "EmitFirstProviderEvent", "claude_nonpersistent_first_non_user_event");
  }
  KLOG_STDOUT("[Event #{}] Type: {}, Subtype: {}, Name: {}, Raw: {}", state.eventCount, ev.Type, ev.Subtype, ev.Name,
              truncateForLog(line, 1000));
  if (ev.Type == "assistant" && !ev.UUID.empty()) h.setLastEventUUID(s, ev.UUID);
  driver.emitClaudeContextUsageFromRawLine(s, line, std::string(model), callback);
  return OneShotInterpreter(s, line, ev, state, callback).handle();
}

}  // namespace kavrino::claude
