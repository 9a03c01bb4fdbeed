// The decisions of one frame of a Codex turn (codex/turn.cpp) as pure functions: the
// prompt it sends, the thread it runs on, what turn/start carries, and how a failed end
// becomes the turn's error.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::codex {

struct codexTurnOptions;

// The trimmed prompt; a stock request for image analysis when only images were given;
// "prompt cannot be empty" when neither.
base::Result<std::string> codexFramePrompt(const std::string& prompt, bool hasImages);

// The thread a frame runs on: the parked prewarm thread when the chat handed it to this
// turn, else the chat's thread to resume ("": a fresh thread). A parked thread that did
// not fit was never used, so it is not resumed either.
struct CodexFrameThreadChoice {
  bool reuseParked = false;
  std::string resume;
};
CodexFrameThreadChoice codexFrameThreadChoice(bool tookParked, bool parked, const std::string& sessionThread);

// The parameters of turn/start: the thread and input, the options that are set, and
// detailed reasoning summaries outside credits mode.
base::Json codexTurnStartParams(const std::string& threadID, base::Json input, const codexTurnOptions& opts,
                                bool credits);

// How a frame's error reaches the user. The engine's stderr joins the error's text,
// except for the errors whose text is the user's sentence (silence, engine ended, the
// gateway's refusal): then it goes to the log. An error after an answer was shown is a
// partial response, and that answer is recorded.
struct CodexFrameFailure {
  base::Error error;
  bool stderrToLog = false;
  bool recordAnswer = false;
};
CodexFrameFailure codexFrameFailure(const base::Error& turnError, const std::string& stderrText, bool answerEmitted);

}  // namespace kavrino::codex
