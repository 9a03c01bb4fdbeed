// The stream event interpreter of a one-shot Claude run: every non-empty line of the
// one-shot process's standard output passes through it. It sends "agent_text" and
// "working_hint" messages, writes history entries, feeds the sub-agent registry, the
// write tracker, plan and question interception, context usage, MCP start-up notices
// and the latency trace (through claude/interpreter_hooks.h), and keeps the run's last
// text response. It recognises the stream idle timeout that ends the run early.
//
// Threading: runs on the one-shot run's turn task, one line at a time, in output order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/session.h"

namespace kavrino::claude {

// State of one one-shot run that the interpreter shares with the run.
struct OneShotRunState {
  std::string lastTextResponse;  // shown at the end when no text reached the user
  bool agentOutputSent = false;  // "agent_text" sent or an interactive tool handed over
  int64_t eventCount = 0;        // lines seen, parsed or not
};

// Interprets one output line of the run. True when the run must end because the stream
// went idle after a partial response (the run records the stream-idle error and kills
// the process).
bool processOneShotStreamLine(session::ClaudeSession& s, std::string_view line, std::string_view model,
                              std::string_view mcpConfigPath, OneShotRunState& state, const session::StreamCallback& callback);

}  // namespace kavrino::claude
