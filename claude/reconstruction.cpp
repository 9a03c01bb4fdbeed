/*
 * Counts the earlier user turns in two records of a chat and writes the record that knows more of
 * them into the prompt text. The current prompt may already stand at the end of either record, so
 * both counts leave it out before they are compared. buildContextPrompt drives the rest: the
 * structured history renders itself, while the flat list first passes through a selection by
 * message class. Without earlier content the prompt is returned unchanged.
 */
#include "claude/reconstruction.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ConversationHistory;
using session::HistoryEntry;
using session::isUserTurn;

namespace {

constexpr size_t kFlatMessageCap = 40;
// Of the 40 places, up to 20 are held back from user messages so that a chat with many prompts
// still keeps some of its answers.
constexpr size_t kReservedAssistantMessages = 20;

bool isBlankText(std::string_view s) { return base::trimSpace(s).empty(); }

// A user turn of the structured history: a "user" entry opening with non-blank text.
bool isStructuredUserTurn(const HistoryEntry& e) { return isUserTurn(e) && !isBlankText(e.Blocks.front().Text); }

}  // namespace

bool isFlatToolHint(std::string_view role, std::string_view content) {
  return role == "assistant" && base::trimSpace(content).starts_with("[Tool:");
}

// Walks back to the last user message with text and looks no further. The comparison is exact,
// without trimming: with "now" last, the prompt "now" gives its index, while "now " gives -1, even
// if the same text stands earlier in the list.
int trailingCurrentFlatMessageIndex(const std::vector<desktopwire::ChatMessage>& messages, std::string_view prompt) {
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    const auto& m = messages[static_cast<size_t>(i)];
    if (m.Role != "user" || isBlankText(m.Content)) continue;
    return m.Content == prompt ? i : -1;
  }
  return -1;
}

int flatPriorUserTurnCount(const std::vector<desktopwire::ChatMessage>& messages, std::string_view prompt) {
  int current = trailingCurrentFlatMessageIndex(messages, prompt);
  int count = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Without a current prompt the index is -1, which equals no position, so nothing is skipped.
    if (static_cast<int>(i) == current) continue;
    if (messages[i].Role == "user" && !isBlankText(messages[i].Content)) ++count;
  }
  return count;
}

// The flag is overwritten at each user turn, so after the visit it describes the last one. For the
// turns "a", "b", "now" and the prompt "now" the count is 3 - 1 = 2. A null history counts as 0.
int structuredPriorUserTurnCount(const ConversationHistory* history, std::string_view prompt) {
  if (!history) return 0;
  int count = 0;
  bool lastIsPrompt = false;
  history->Visit([&](const HistoryEntry& e) {
    if (!isStructuredUserTurn(e)) return;
    ++count;
    lastIsPrompt = e.Blocks.front().Text == prompt;
  });
  if (lastIsPrompt) --count;
  return count;
}

bool usesStructuredReconstruction(ClaudeSession& s, std::string_view prompt) {
  // This check also protects buildContextPrompt, which uses the history without a null check once
  // this function has returned true.
  if (!s.history || s.history->Len() == 0) return false;
  if (s.contextMessages.empty()) return true;
  return structuredPriorUserTurnCount(s.history.get(), prompt) >= flatPriorUserTurnCount(s.contextMessages, prompt);
}

std::pair<std::vector<desktopwire::ChatMessage>, bool> selectFlatContextMessages(
    const std::vector<desktopwire::ChatMessage>& messages, std::string_view prompt) {
  enum class Class { Skip, User, Hint, Other };
  int current = trailingCurrentFlatMessageIndex(messages, prompt);
  std::vector<Class> classes(messages.size(), Class::Skip);
  size_t users = 0, hints = 0, others = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (static_cast<int>(i) == current || isBlankText(m.Content)) continue;
    if (m.Role == "user") {
      classes[i] = Class::User;
      ++users;
    } else if (isFlatToolHint(m.Role, m.Content)) {
      classes[i] = Class::Hint;
      ++hints;
    } else {
      classes[i] = Class::Other;
      ++others;
    }
  }
  // User messages are served first, then other messages, and tool hints get what remains. With 5
  // users, 10 others and 50 hints: 10 are reserved, 5 users and 10 others are kept, and 40 - 5 -
  // 10 = 25 hints fit. Each quota is capped by the places still free, so the unsigned subtractions
  // cannot wrap.
  size_t reserved = std::min(others, kReservedAssistantMessages);
  size_t keepUsers = std::min(users, kFlatMessageCap - reserved);
  size_t keepOthers = std::min(others, kFlatMessageCap - keepUsers);
  size_t keepHints = std::min(hints, kFlatMessageCap - keepUsers - keepOthers);

  // Keep the most recent of each class: walk backwards spending each class's quota.
  std::vector<bool> keep(messages.size(), false);
  // The index is tested before it is lowered, so the unsigned counter stops after position 0 and
  // an empty list is never read.
  for (size_t i = messages.size(); i-- > 0;) {
    size_t* quota = classes[i] == Class::User    ? &keepUsers
                    : classes[i] == Class::Hint  ? &keepHints
                    : classes[i] == Class::Other ? &keepOthers
                                                 : nullptr;
    if (quota && *quota > 0) {
      --*quota;
      keep[i] = true;
    }
  }
  std::vector<desktopwire::ChatMessage> selected;
  // A second, forward pass puts the kept messages back into conversation order.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (keep[i]) selected.push_back(messages[i]);
  }
  // Blank messages and the current prompt are in none of the three counts, so dropping them does
  // not count as leaving something out.
  bool leftOut = selected.size() < users + hints + others;
  return {std::move(selected), leftOut};
}

std::string buildContextPrompt(ClaudeSession& s, std::string_view prompt) {
  int flatCount = flatPriorUserTurnCount(s.contextMessages, prompt);
  int structuredCount = structuredPriorUserTurnCount(s.history.get(), prompt);
  if (usesStructuredReconstruction(s, prompt)) {
    KLOG_STDOUT("[CONTEXT] Using structured history ({} entries) for reconstruction", s.history->Len());
    return s.history->BuildReconstructionPrompt(prompt);
  }
  if (s.contextMessages.empty()) return std::string(prompt);
  KLOG_STDOUT("[CONTEXT] Using flat contextMessages ({} messages, {} prior user turns vs {} structured) for reconstruction",
              s.contextMessages.size(), flatCount, structuredCount);
  auto [selected, leftOut] = selectFlatContextMessages(s.contextMessages, prompt);
  // The list can hold only blank messages or the current prompt; a heading with nothing below it
  // would then be useless.
  if (selected.empty()) return std::string(prompt);
  std::string out = "[Previous conversation for context - this is a reconstructed session]\n\n";
  if (leftOut) out += "...(earlier messages truncated)...\n\n";
  for (const auto& m : selected) {
    // Each role other than "assistant" is labelled as the user, so a "system" message appears as
    // "User: ".
    out += m.Role == "assistant" ? "Assistant: " : "User: ";
    out += m.Content;
    out += "\n\n";
  }
  out += "[Current request]\n\n";
  out += prompt;
  return out;
}

// The same prompt and images must give the same text each time, because a staged user turn is
// later found again and removed by this text. The number covers each image, but an image without a
// type adds nothing to the type list.
std::string formatPromptForHistory(std::string_view prompt, const std::vector<desktopwire::PromptImage>& images) {
  if (images.empty()) return std::string(prompt);
  std::string note = fmt::format("[Attached {} image(s)", images.size());
  std::string types;
  for (const auto& img : images) {
    if (img.MimeType.empty()) continue;
    if (!types.empty()) types += ", ";
    types += img.MimeType;
  }
  if (!types.empty()) note += ": " + types;
  note += "]";
  if (isBlankText(prompt)) return note;
  return std::string(prompt) + "\n\n" + note;
}

}  // namespace kavrino::claude
