// What supervision needs of a running Codex app-server: requests with a time-out and
// steering of an expected turn. The Codex engine's client implements it; supervision
// sits below the engine and holds it only through this interface.
//
// Threading: every method may be called from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::codex::supervision {

class codexSupervisedEngine {
 public:
  virtual ~codexSupervisedEngine() = default;
  // The answer's result object (null when it had none), or the error.
  virtual base::Result<base::Json> sendRequestWithTimeout(const std::string& method, const base::Json& params,
                                                          std::chrono::nanoseconds timeout) = 0;
  // Steers exactly (thread, turn) when it is still the active turn; else "codex turn
  // changed; steer dropped" without sending.
  virtual base::Status steerExpectedTurn(const std::string& thread, const std::string& turn, const std::string& text,
                                         std::chrono::nanoseconds timeout) = 0;
};

using codexSupervisedEnginePtr = std::shared_ptr<codexSupervisedEngine>;

// The error of a steer whose turn is no longer the active one.
inline constexpr const char* kCodexTurnChangedSteerDropped = "codex turn changed; steer dropped";

// Sends the loop guard's one-time repeat nudge (20 s); without an engine, the
// turn-changed error. Replaceable in tests.
extern std::function<base::Status(const codexSupervisedEnginePtr& engine, const std::string& thread,
                                  const std::string& turn, const std::string& text)>
    codexRepeatNudgeSteerSender;

// The note steered into a turn that repeated one tool call.
extern const char* const kCodexRepeatNudgeText;

}  // namespace kavrino::codex::supervision
