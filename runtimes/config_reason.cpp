/*
 * Sorts the text of a Codex configuration failure into a fixed class by searching its lower-cased
 * form for known phrases.
 */
#include "runtimes/config_reason.h"

#include <initializer_list>

#include "base/strings.h"

namespace kavrino::runtimes {

namespace {
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}
}  // namespace

std::string classifyCodexConfigReason(std::string_view failure, bool readFailure) {
  const std::string t = base::toLowerAscii(failure);
  if (readFailure) return containsAny(t, {"utf-8"}) ? "encoding" : "unreadable";
  if (containsAny(t, {"carriage return", "utf-8", "control character"})) return "encoding";
  if (containsAny(t, {"duplicate key"})) return "duplicate";
  // Must run before the syntax words: "invalid type, expected i64" also holds "invalid" and
  // "expected", and would otherwise be classed as "syntax".
  if (containsAny(t, {"invalid type", "invalid value", "unknown variant", "missing field", "expected i64",
                      "expected usize"}))
    return "value";
  if (containsAny(t, {"expected", "unclosed", "invalid", "unexpected"})) return "syntax";
  return "other";
}

}  // namespace kavrino::runtimes
