/*
 * Decides by two regular expressions whether a user's words ask for a playtest, and hands writes
 * of the per-chat preference file to the mcp functions. After a successful write the file's path
 * is registered under the chat, which ties the file's removal to that chat.
 */
#include "agentenv/playtest_pref.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "agentenv/mcp_config_file.h"
#include "mcp/auto_playtest.h"

namespace kavrino::agentenv {
namespace {

// RE2 keeps \b, \s and \w to ASCII while (?i) folds every script, so "ТЕСТ" matches.
const RE2& intentExpr() {
  // The stems of the other languages carry no \b: an ASCII word boundary does not exist between a
  // space and a Cyrillic letter, so it would stop "провер" from matching "проверь".
  static const RE2 re(
      R"((?i)(\bplay[\s-]?test|\btest(s|ed|ing)?\b|\btry (it|this|that)\b|\b(run|start|launch)\s+(the\s+|a\s+)?(game|play|place)\b|\b(press|hit|click)\s+play\b|\bverify\b|\b(check|see)\s+(if|whether|that)\s+(it|this|that|everything|the \w+)\s+works?\b|probar|prueba|testa|teste|тест|провер))");
  return re;
}

const RE2& affirmationExpr() {
  static const RE2 re(R"((?i)^\s*(yes|yeah|yep|yup|sure|ok|okay|go ahead|do it|please|y|si|sí|sim|да)(\s|[.,!]|$))");
  return re;
}

// Counted in bytes: a Cyrillic letter takes two, so a Russian reply reaches the limit at about 30
// letters.
constexpr size_t kShortAffirmationBytes = 60;

}  // namespace

bool promptRequestsPlaytest(std::string_view prompt, const std::vector<desktopwire::ChatMessage>& messages) {
  if (RE2::PartialMatch(prompt, intentExpr())) return true;
  if (base::trimSpace(prompt).size() > kShortAffirmationBytes || !RE2::PartialMatch(prompt, affirmationExpr()))
    return false;
  // Searches from the newest message back and stops at the first assistant one, so an older
  // proposal is not revived by a late "yes".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role == "assistant") return RE2::PartialMatch(it->Content, intentExpr());
  }
  return false;
}

base::Status writeSessionAutoPlaytestFile(std::string_view chatID, bool autoPlaytest, bool userRequested) {
  if (base::trimSpace(chatID).empty()) return {};
  // The mcp:: qualifier is needed: without it the call would find this function again and recurse.
  auto s = mcp::writeSessionAutoPlaytestFile(chatID, autoPlaytest, userRequested);
  if (s) trackChatTempFile(std::string(chatID), mcp::sessionAutoPlaytestPath(chatID));
  return s;
}

base::Status MarkSessionPlaytestRequested(std::string_view chatID) {
  auto s = mcp::MarkSessionPlaytestRequested(chatID);
  // A file left by an earlier run is rewritten here, so it goes with the chat too.
  if (s && mcp::readSessionAutoPlaytestFile(chatID).read)
    trackChatTempFile(std::string(chatID), mcp::sessionAutoPlaytestPath(chatID));
  return s;
}

}  // namespace kavrino::agentenv
