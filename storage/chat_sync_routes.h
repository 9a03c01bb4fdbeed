// The chat sync routes: "/chat-sync/resolve" names the agent's own transcript of a chat
// (its logical path, path on disk and size), "/chat-sync/read" returns such a file, and
// "/chat-sync/push" sends a chat's snapshot (chat_sync_push.h). Only ".jsonl" files below
// the Claude projects roots and the Codex sessions roots are ever read, after their links
// are resolved. The security layer requires the local token on all three in every mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::storage {

struct chatSyncAgentFile {
  std::string path;      // logical path
  std::string filePath;  // path on disk
  int64_t sizeBytes = 0;
};
struct chatSyncResolveResponse {
  bool success = false;
  std::string agent;
  std::string chat_id;
  std::optional<chatSyncAgentFile> agent_chat_file;
};
// "codex" (trimmed, any case) looks for the Codex rollout, anything else for the Claude
// transcript.
base::Result<chatSyncResolveResponse> collectChatSyncFiles(const std::string& provider, const std::string& chatID,
                                                           const std::string& claudeSessionID,
                                                           const std::string& codexThreadID,
                                                           const std::string& projectDir);
// A ".jsonl" path (any case) below a Claude projects root or a Codex sessions root,
// lexically; links are not looked at here.
bool isAllowedChatSyncFilePath(const std::string& path);

void handleChatSyncResolve(base::net::ResponseWriter& w, base::net::Request& r);
void handleChatSyncRead(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::storage
