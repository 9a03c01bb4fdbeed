// Senders of this subsystem's events to the server's own routes (the server passes them
// on to the desktop application). Used by the server and by every mcp process alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

}  // namespace kavrino::sourcecontrol
