// Senders of this subsystem's events to the server's own routes (the server passes them
// on to the desktop application). Used by the server and by every mcp process alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/tool_results.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {

// The fields a diff producer fills; the senders add type, session and identifiers.
struct DiffPost {
  std::string scriptPath;
  std::string localPath;
  std::string fileName;
  std::string scriptType;
  std::vector<DiffLine> diff;
  std::string originalContent;
  std::string editedContent;
};

base::Status sendDiffToUIContext(const base::ContextPtr& ctx, const std::string& sessionID,
                                 const std::string& messageID, int64_t chatMessageIndex, const DiffPost& d,
                                 bool isFileSync);
// A diff whose chatMessageIndex the sender fixed itself (turnIndexFixed).
base::Status sendTurnDiffToUIContext(const base::ContextPtr& ctx, const std::string& sessionID,
                                     const std::string& messageID, int64_t chatMessageIndex, const DiffPost& d);
void sendPathMappingToUI(const std::string& sessionID, const std::string& localPath, const std::string& gamePath,
                         const std::string& scriptType);
void sendSourceControlStateToUIContext(const base::ContextPtr& ctx, const std::string& sessionID,
                                       const std::string& scriptPath, const ScriptMapping& mapping);
void sendSourceControlStateDeleteToUI(const std::string& sessionID, const std::string& scriptPath);
void sendSourceControlStateMoveToUI(const std::string& sessionID, const std::string& oldPath,
                                    const std::string& newPath);


// Lua that ran in Studio (or Blender) and what it printed, shown in the chat. Posts
// nothing, and returns no error, when the session, the command or the output is blank;
// the command is sent trimmed, the output as given.
base::Status sendStudioCommandOutputToUI(const std::string& sessionID, const std::string& command,
                                         const std::string& output);
// The output as the chat shows it: above kCommandOutputLimit bytes, its first
// kCommandOutputLimit bytes and "\n… (output truncated)".
inline constexpr size_t kCommandOutputLimit = 16384;
std::string truncateCommandOutputForUI(std::string output);

// A playtest test script as it was sent ("server" or "client" run context), the
// screenshots later reported for it, and playtest starts and stops.
void sendPlaytestScriptToUI(const std::string& sessionID, const std::string& scriptID, const std::string& runContext,
                            const std::string& code);
void sendPlaytestScriptUpdateToUI(const std::string& sessionID, const std::string& scriptID,
                                  const std::vector<mcp::PlaytestScreenshot>& screenshots);
void sendPlaytestEventToUI(const std::string& sessionID, const std::string& event, const std::string& message = "");

}  // namespace kavrino::sourcecontrol
