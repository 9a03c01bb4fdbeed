// The degeneration guard of one Codex thread: it watches completed tool items and says
// when the model is stuck repeating one call or a short cycle of calls, or keeps running
// shell commands (or no-op commands) without doing anything else. It only detects; its
// holder decides what a verdict does.
//
// Threading: no lock; one guard belongs to the task that reads its thread's notifications.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::codex::supervision {

struct codexDegenerationVerdict {
  std::string guard{};  // "repeat_cycle" or "no_progress"
  int period = 0;
  int repeats = 0;
  int calls = 0;
  std::string fingerprint{};
  std::chrono::system_clock::time_point cutoffAt{};
};

struct codexDegenFingerprint {
  std::string fingerprint;
  bool counted = false;     // a shell-like call
  bool recognised = false;  // a tool item at all
};

class codexDegenerationGuard {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A verdict when the thread is judged degenerate.
  std::optional<codexDegenerationVerdict> observeCompletedItem(const base::Json& item);
  // True once per guard, for its first "repeat_cycle" verdict; empties the window.
  bool takeRepeatNudge(const codexDegenerationVerdict& verdict);
  // Real progress: empties the window and the no-progress state; the nudge stays taken.
  void noteProgress();
  // A reasoning item: the call count restarts; the window and no-op run stay.
  void noteReasoning();
  TimePoint clock() const { return now ? now() : std::chrono::system_clock::now(); }

  std::function<TimePoint()> now;  // the system clock when empty

  size_t windowSize() const { return fingerprints_.size(); }
  int noProgressCalls() const { return noProgressCalls_; }
  int noOpCalls() const { return noOpCalls_; }

 private:
  void resetNoProgress();

  std::deque<std::string> fingerprints_;  // oldest first, at most 16
  std::deque<TimePoint> fingerprintAt_;   // parallel to fingerprints_
  int noProgressCalls_ = 0;
  TimePoint noProgressStartedAt_{};
  int noOpCalls_ = 0;
  bool repeatNudged_ = false;
};

codexDegenFingerprint codexDegenToolCallFingerprint(const base::Json& item);
// The command of a command item, else of its arguments' cmd/command/shell_command/shellCommand.
std::string codexDegenShellCommandText(const base::Json& item);
// Only ":", echo, true and printf, possibly through sh/bash/zsh, with no redirection or
// substitution.
bool codexDegenIsPureNoOpShellCommand(std::string_view text);

}  // namespace kavrino::codex::supervision
