// The stream event interpreter of the persistent Claude process. The output reader hands
// it each decoded stream-json line of the child while a prompt owns the session's
// callback; it turns the event into stream messages for the desktop application
// ("agent_text", "working_hint"), keeps the session's bookkeeping of open tool uses,
// Task sub-agents, background agents, pending file writes and interactive tools up to
// date through the hooks of claude/interpreter_hooks.h, appends to the chat's history,
// and decides whether the prompt's turn is over.
//
// Threading: runs on the output reader task of the process generation that produced the
// line, one event at a time. It takes no lock itself; another task may take the callback
// away at any moment, which the ownership check catches at every send and at the points
// where the interpreter asks again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "claude/stream_event.h"
#include "internal/desktopwire/messages.h"
#include "session/session.h"

namespace kavrino::claude {

// Handles one event for the prompt that owns the session's callback. callback may be
// empty; ownsCallback may be empty (counts as owning) and answers whether this reader
// still owns the prompt. outputFlag, lastText and subagentFlag are the reader's
// per-prompt state. True when the turn is complete: a final result was accepted or a
// terminal error was recorded for the prompt.
bool processStreamEventOwned(session::ClaudeSession& s, std::string_view rawLine, const ClaudeStreamEvent& ev,
                             session::StreamCallback callback, bool& outputFlag, std::string& lastText, bool& subagentFlag,
                             const std::function<bool()>& ownsCallback);

// A result that only pauses the turn for a tool call or a server-side pause.
bool isInteractivePauseResult(std::string_view rawLine, const ClaudeStreamEvent& ev);
// isClaudeTaskToolName and isToolCallText: claude/subagents.h.

// --- Shared with the one-shot interpreter.

// Whether a tool result succeeded: the agent's own is_error verdict when it gave one;
// otherwise absent content succeeds and content whose text mentions "error" or "failed"
// (any case) does not.
bool toolResultSucceeded(std::string_view rawContent, std::optional<bool> isError);
// The history entry of one tool result: its raw content cut to 800 bytes (then "...").
void appendToolResultHistory(session::ClaudeSession& s, std::string_view id, std::string_view rawContent, bool success);
desktopwire::StreamMessage agentTextMessage(std::string_view text);
desktopwire::StreamMessage workingHintMessage(std::string content);
// The first bytes of a text for a log line, with "...[truncated]" when cut.
std::string truncateForLog(std::string_view text, size_t max);

}  // namespace kavrino::claude
