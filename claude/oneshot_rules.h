// The decisions of the one-shot Claude run (claude/oneshot.cpp) as pure functions: its
// command line, how the end of its process becomes the run's result, and the text a run
// that showed no answer ends with. None reads or changes the chat.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "claude/oneshot.h"

namespace kavrino::claude {

// What the command line of a one-shot run is built from.
struct OneShotLaunch {
  bool planMode = false;                // the plan-mode tools stay available
  std::vector<std::string> toolArgs{};  // the Kavrino tool arguments for the project
  std::string model{};                  // "": the CLI's default
  std::string agentsJSON{};             // "": no agents
  bool newConversation = false;         // else the conversation is resumed
  std::string systemPromptFile{};       // a new conversation's written prompt; "": it could not be written
  std::string claudeSession{};
  std::string resumeAt{};       // a resumed conversation's rewind point; "": its end
  std::string mcpConfigPath{};  // "": none
};
// stream-json in and out with every permission granted and only the given MCP servers; the
// tools, model and agents; a new conversation with its system prompt file (a stock prompt
// when there is none) or the resumed one, at its rewind point when there is one.
std::vector<std::string> claudeOneShotArgs(const OneShotLaunch& l);

// How the one-shot process ended, as the run saw it.
struct OneShotEnd {
  bool killed = false;                      // the user stopped the chat
  std::optional<base::Error> firstError{};  // what the run's tasks recorded first (a stalled stream)
  int exitCode = 0;                         // -1 when a signal ended it
  bool hasHistory = false;                  // the conversation exists in Claude Code
  bool sawOutput = false;                   // the process wrote an output line
  bool answered = false;                    // a text response was captured
  std::vector<std::string> stderrLines{};   // redacted, in order
};
// What the run returns: its error, or nothing when it finished (the fallback text and "done"
// follow). A stop comes first, then a recorded error. A conversation in Claude Code whose
// process failed with a session error on standard error, or without an answer, may be
// retried with the conversation rebuilt; a process that failed before any output did not
// answer, and says why from the end of its standard error. note is the log line that
// explains the verdict, if any.
struct OneShotVerdict {
  std::optional<OneShotResult> failure;
  const char* note = nullptr;
};
OneShotVerdict oneShotVerdict(const OneShotEnd& end);

// The text a finished run sends when nothing the agent wrote or planned reached the user:
// its last text response, else a notice that none was captured; nullopt when something did.
std::optional<std::string> oneShotFallbackText(bool shown, const std::string& lastTextResponse);

}  // namespace kavrino::claude
