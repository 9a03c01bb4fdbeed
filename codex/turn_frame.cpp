/*
 * Makes the choices of a turn's frame from its arguments alone, without touching a session or the
 * app-server. Prompt, thread and parameters are settled before the turn starts; the failure
 * function shapes the error after it ends.
 */
#include "codex/turn_frame.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "codex/turn.h"

namespace kavrino::codex {

base::Result<std::string> codexFramePrompt(const std::string& promptIn, bool hasImages) {
  std::string prompt = base::trimSpaceCopy(promptIn);
  if (prompt.empty()) {
    if (!hasImages) return base::fail("prompt cannot be empty");
    prompt = "Please analyze the attached image(s).";
  }
  return prompt;
}

CodexFrameThreadChoice codexFrameThreadChoice(bool tookParked, bool parked, const std::string& sessionThread) {
  // With "t1" as the session thread, a handover reuses "t1", a parked thread not handed over gives
  // "", and no parked thread resumes "t1".
  if (tookParked && !sessionThread.empty()) return {.reuseParked = true, .resume = sessionThread};
  return {.reuseParked = false, .resume = parked ? std::string() : sessionThread};
}

base::Json codexTurnStartParams(const std::string& threadID, base::Json input, const codexTurnOptions& opts,
                                bool credits) {
  base::Json params = {{"threadId", threadID}, {"input", std::move(input)}};
  if (auto m = base::trimSpaceCopy(opts.model); !m.empty()) params["model"] = m;
  if (auto t = base::trimSpaceCopy(opts.serviceTier); !t.empty()) params["serviceTier"] = t;
  if (auto e = base::trimSpaceCopy(opts.reasoningLevel); !e.empty()) params["effort"] = e;
  if (!credits) params["summary"] = "detailed";
  return params;
}

CodexFrameFailure codexFrameFailure(const base::Error& turnError, const std::string& stderrText, bool answerEmitted) {
  CodexFrameFailure out{.error = turnError};
  if (!stderrText.empty()) {
    if (turnError.kind() == "codex_stream_silence" || turnError.kind() == kCodexEngineEndedKind ||
        turnError.kind() == kCodexGatewayRefusalKind) {
      out.stderrToLog = true;
    } else {
      // Rebuilding the error would lose its kind, so it is set again for callers that test it.
      out.error = base::Error(fmt::format("codex app-server failed: {} ({})", turnError.text(), stderrText))
                      .withKind(turnError.kind());
    }
  }
  // Wrapped last, so the partial response carries the text with stderr already joined and the kind
  // checks above still see the original kind.
  if (answerEmitted) {
    out.error = codexPartialResponseError(std::move(out.error));
    out.recordAnswer = true;
  }
  return out;
}

}  // namespace kavrino::codex
