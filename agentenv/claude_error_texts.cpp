/*
 * Rewrites the raw message of a dead Claude process into text for the user. formatClaudeUserError
 * recognises the message by its prefix, cleans the detail after it, then tries the most specific
 * explanation first: native crash, sign-in failure, and last the generic text with the detail
 * attached.
 */
#include "agentenv/claude_error_texts.h"

#include <re2/re2.h>

#include <string_view>
#include <vector>

#include "base/strings.h"
#include "claude/errors.h"

namespace kavrino::agentenv {

using claude::isClaudeAuthFailureDetail;

namespace {

const std::string kClaudeDiedText =
    "Claude process died unexpectedly. Please try again. Please try relaunching Roblox Studio, or contact support.";

}  // namespace

std::string formatClaudeUserError(const std::string& text) {
  std::string t(base::trimSpace(text));
  if (base::startsWith(t, "persistent claude process died unexpectedly")) return kClaudeDiedText;
  const std::string prefix = "persistent claude process died:";
  // Other errors go back exactly as they came, untrimmed.
  if (!base::startsWith(t, prefix)) return text;
  std::string detail = sanitizeClaudeProcessDeathDetail(t.substr(prefix.size()));
  if (std::string crash = describeClaudeNativeCrash(detail); !crash.empty()) return crash;
  if (isClaudeAuthFailureDetail(detail)) {
    return "Claude is signed out or its login has expired. Open Settings \xE2\x86\x92 AI Providers and reconnect Claude, then try again.";
  }
  if (!detail.empty()) return kClaudeDiedText + "\n\nDetails: " + detail;
  return kClaudeDiedText;
}

std::string sanitizeClaudeProcessDeathDetail(const std::string& text) {
  static const RE2 escapes("\x1b\\[[0-9;]*[A-Za-z]");
  std::string clean = text;
  RE2::GlobalReplace(&clean, escapes, "");
  std::vector<std::string> kept;
  auto lines = base::split(clean, '\n');
  // Walks from the end and inserts at the front, so the last three non-blank lines keep their
  // order: "a", "b", "", "c", "d" gives "b", "c", "d".
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 3; ++it) {
    std::string_view line = base::trimSpace(*it);
    if (!line.empty()) kept.insert(kept.begin(), std::string(line));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  if (out.size() > 360) out = out.substr(0, 360) + "\xE2\x80\xA6";
  return out;
}

std::string describeClaudeNativeCrash(const std::string& text) {
  // Matches in either letter case, for example "exit status 0xc0000005", where six hex digits
  // follow "0xc0".
  static const RE2 crash("(?i)\\b(exit status 0xc0[0-9a-f]{5,10})\\b");
  std::string match;
  if (!RE2::PartialMatch(text, crash, &match)) return "";
  return "The Claude CLI is crashing on launch (" + match +
         "). Its installation is likely corrupted \xE2\x80\x94 often by a failed auto-update. Reinstall the Claude CLI "
         "(or run `claude doctor` in a terminal), then try again.";
}

}  // namespace kavrino::agentenv
