// Which model provider a Codex thread runs on, read from the first entry of its rollout
// file. A restored chat may bring back a thread whose billing mode the session does not
// know; a thread created on the product's credits names the provider "kavrino" and must
// not be resumed with the user's own key. Installed as the session's rollout provider
// reader at start-up. Reads files only; any task may call it.
#pragma once

#include <optional>
#include <string>

namespace kavrino::codex {

// The provider of the thread, trimmed and lower-cased; empty when no rollout file of the
// thread can be read. Files whose name holds the id are tried in text order of their paths.
std::string readCodexThreadRolloutProvider(const std::string& threadID);
// The provider when the file's first entry is the thread's "session_meta" (it may be
// empty); nullopt otherwise, also for a first line over 1 MiB.
std::optional<std::string> codexRolloutSessionProvider(const std::string& path, const std::string& threadID);

}  // namespace kavrino::codex
