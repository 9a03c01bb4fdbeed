// Claude conversation identifiers of chats: a process-wide map from a chat identifier to
// the UUID under which Claude Code stores that chat's conversation. A chat keeps its
// identifier (also across server restarts, as it is derived from the chat identifier)
// until it is reset. Thread-safe; the known-identifier path takes only a read lock.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::session {

// The chat's identifier: the chat identifier itself when it is a UUID (exactly as
// written), else the name-based SHA-1 UUID of it in the DNS namespace; remembered.
std::string GetOrCreateClaudeUUID(const std::string& chatID);

// Gives the chat a new random identifier in place of the old one and returns it.
std::string ResetClaudeUUID(const std::string& chatID);

// Records id as the chat's identifier (the desktop restored a conversation it saved).
void RememberClaudeUUID(const std::string& chatID, const std::string& id);

// A random (version 4) UUID in its 36-character lower-case form. A failing system
// random source ends the process: identifiers must never repeat.
std::string newRandomUUID();

// True for the forms a UUID parser accepts: 36 characters with hyphens, the same in
// braces, with the prefix "urn:uuid:", or 32 hexadecimal digits; either letter case.
// Such a text holds only hex digits, hyphens, braces and "urn:uuid:", so it is safe
// inside a file name.
bool isUUID(std::string_view s);

}  // namespace kavrino::session
