/*
 * Decides whether a failed steer met an engine that is not ready, first by the error's identity
 * and then by phrases in its text, and holds the one shared error for a turn that has ended.
 */
#include "agentenv/steer_errors.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "claude/run_prompt.h"

namespace kavrino::agentenv {

namespace {

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool isTransientSteeringReadinessError(const base::Error* err) {
  if (err == nullptr) return false;
  if (err->is(claude::errPersistentPromptSend())) return true;
  // Needles stay in lower case, because the text they are searched in is lower-cased first.
  static const char* const kReadiness[] = {
      "persistent claude prompt send failed",        "no active session for steering",
      "no active claude turn to steer",              "no active claude persistent session to steer",
      "no active codex app-server session to steer", "no active codex turn to steer",
      "no active turn to steer",
  };
  std::string text = lowerCopy(err->text());
  for (const char* needle : kReadiness) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The text contains the needle "no active turn to steer", so the check above returns true for it
// as well; compare with this error first where the two must be told apart.
const base::Error& errSteerTurnAlreadyFinished() {
  static const base::Error e("no active turn to steer: the previous turn already finished", "steer_turn_finished");
  return e;
}

}  // namespace kavrino::agentenv
