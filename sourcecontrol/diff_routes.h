// The server's diff routes: POST /diff (forward a script diff to the desktop, shown once,
// as the change since the last one shown), POST /add-diff-history and GET /debug/diffs
// (the process-wide diff history), POST /rollback (restore Studio scripts through the
// service's edge and rewind the Claude transcript). Server process only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::sourcecontrol {

struct DiffHistory {
  std::string SessionID;
  std::string MessageID;
  int64_t ChatMessageIndex = 0;
  std::string ScriptPath;
  std::string FileName;
  std::string OriginalContent;
  std::string EditedContent;
  std::chrono::system_clock::time_point Timestamp;
};

// The history lives in memory for the process's life: it keeps at most this many entries
// per chat and this many bytes of entries in all, the oldest going first.
inline constexpr size_t kDiffHistoryEntriesPerChat = 200;
inline constexpr size_t kDiffHistoryTotalBytes = 64u << 20;

void AddDiffToHistory(const std::string& sessionID, const std::string& messageID, int64_t chatMessageIndex,
                      const std::string& scriptPath, const std::string& fileName, const std::string& originalContent,
                      const std::string& editedContent);
std::vector<DiffHistory> GetDiffHistory();
void ClearDiffHistoryForSession(const std::string& sessionID);
std::vector<DiffHistory> RemoveDiffsSinceMessageIndex(const std::string& sessionID, int64_t n);

// The chat's current message index when the session registry has it; else index.
int64_t patchDiffMessageIndex(const std::string& sessionID, int64_t index);
// Asks the service's commit tool to write content where Studio holds oldContent.
base::Status restoreScriptViaEdge(const std::string& apiKey, const std::string& scriptPath,
                                  const std::string& content, const std::string& oldContent);

void handleDiff(base::net::ResponseWriter& w, base::net::Request& r);
void handleAddDiffHistory(base::net::ResponseWriter& w, base::net::Request& r);
void handleDebugDiffs(base::net::ResponseWriter& w, base::net::Request& r);
void handleRollback(base::net::ResponseWriter& w, base::net::Request& r);

// What the routes use of the rest of the server; the server sets them at start-up.
struct DiffRouteHooks {
  // Default: the desktop's active connection.
  std::function<base::Status(std::string_view)> safeWriteToActiveWS;
  // Default: the desktop session registry.
  std::function<std::shared_ptr<session::ClaudeSession>(const std::string&)> getSession;
  // The edge base for a key; default: without host failover.
  std::function<std::string(const std::string&)> resolveEdgeURLForAPIKey;
  std::chrono::milliseconds restoreTimeout{195000};
};
DiffRouteHooks& diffRouteHooks();

}  // namespace kavrino::sourcecontrol
