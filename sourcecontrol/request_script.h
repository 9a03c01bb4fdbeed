// The requestscript answer: Studio's text placed in the chat's mirror file for editing,
// unless the file holds the chat's unsaved edits (kept once; asking again unchanged loads
// Studio's version after a dated backup of the edits).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::sourcecontrol {

enum requestScriptDecision {
  requestScriptWrite = 0,
  requestScriptKeepEdits = 1,
  requestScriptBackupAndWrite = 2,
  requestScriptUnreadable = 3,
};

enum requestScriptKeptReason {
  keptUnsavedEdits = 0,
  keptBackupFailed = 1,
  keptChangedWhileLoading = 2,
  keptUnreadable = 3,
};

struct requestScriptLocalSnapshot {
  requestScriptDecision decision = requestScriptWrite;
  bool localExists = false;
  std::string localBytes;
  // Whether the file is still as the decision read it.
  bool unchangedOnDisk(const std::string& localFile) const;
};

requestScriptLocalSnapshot requestScriptLocalEditDecision(const std::string& sessionID, const std::string& localFile,
                                                          const std::string& studioPath,
                                                          const std::string& studioText);

mcpwire::Response handleRequestScriptResponse(mcp::MCPProxy& proxy, const base::Json& args, mcpwire::Response resp);

// Backups below <work folder>/unsaved-edits/<UTC stamp>/, never through a link.
base::Result<std::string> backupUnsavedLocalScript(const std::string& workFolder, const std::string& localFile,
                                                   std::string_view content);
void pruneUnsavedLocalScriptBackups(const std::string& backupRoot, std::chrono::system_clock::time_point now);
inline constexpr int kMaxUnsavedEditBackups = 50;

bool localFileConfirmedAbsent(const base::Error& err);
void forgetRequestScriptKept(const std::string& sessionID, const std::string& studioPath);
void forgetRequestScriptKeptForSession(const std::string& sessionID);

}  // namespace kavrino::sourcecontrol
