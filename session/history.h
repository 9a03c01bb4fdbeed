// ConversationHistory: a chat's structured, in-memory record of its turns, kept for both
// engines. When an engine's own conversation cannot be resumed, the next prompt is
// prefixed with a plain-text reconstruction built from this record. Never written to disk.
//
// Threading: the record guards itself with a lock of its own. Steering, the output reader
// of the agent process and the prompt task may all append at once; every operation is
// atomic, including the compound ones (RemoveLastIfUserTurn).
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::session {

struct HistoryBlock {
  std::string Type{};  // "text", "tool_use" or "tool_result"
  std::string Text{};
  std::string ToolName{};
  std::string ToolID{};
  std::string ToolInput{};  // short summary of a tool call's input
  std::string Result{};
  bool IsError = false;
};

struct HistoryEntry {
  std::string Role{};  // "user" or "assistant"
  std::vector<HistoryBlock> Blocks{};
};

// A user turn: role "user" with a first block of type "text".
bool isUserTurn(const HistoryEntry& e);

// The entry under which a user prompt is recorded: role "user", one "text" block.
HistoryEntry userTextEntry(std::string text);

class ConversationHistory {
 public:
  ConversationHistory() = default;
  ConversationHistory(const ConversationHistory&) = delete;
  ConversationHistory& operator=(const ConversationHistory&) = delete;

  // Consecutive assistant output shares one entry; consecutive text shares one block.
  void AddAssistantText(std::string_view text);
  void AddToolUse(std::string_view name, std::string_view id, std::string_view input);
  void Append(HistoryEntry entry);
  // Removes the last entry when it is exactly the user turn recorded for text (role
  // "user", one "text" block with that text); true when it did.
  bool RemoveLastIfUserTurn(std::string_view text);
  // Keeps the last n user turns and everything after the first of them; n <= 0 empties.
  void TrimToRecentUserTurns(int n);
  // Keeps the first n user turns and what follows the n-th of them (a rewind to chat
  // message n); n < 1 empties, and fewer than n user turns cut nothing.
  void TruncateAtUserTurn(int64_t n);
  // The text to send in place of the bare prompt: earlier turns, then the prompt.
  std::string BuildReconstructionPrompt(std::string_view prompt) const;
  size_t Len() const;
  std::vector<HistoryEntry> Entries() const;
  // Calls fn for every entry in order, under the record's lock: a read of a long history
  // without copying it. fn must not call back into the record.
  void Visit(const std::function<void(const HistoryEntry&)>& fn) const;

 private:
  mutable std::mutex mu;
  std::vector<HistoryEntry> entries;  // guarded by mu
};

// A short summary of a tool call's input for the history ("file_path=\"a.lua\"", ...).
std::string summarizeToolInput(std::string_view name, std::string_view input);

}  // namespace kavrino::session
