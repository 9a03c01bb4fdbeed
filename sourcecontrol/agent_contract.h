// What the agent is told about a script placed on disk for editing: the Studio path, the
// local file in the agent's form, the folder to work in, a read command and the commit
// call, both as text and as top-level keys of the tool result. Also the answers of the
// create, move and preview tools, which place or re-place scripts the same way.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/mcpwire/wire.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::sourcecontrol {

// Key → value, in the order the keys are written.
using AgentFileContract = std::vector<std::pair<std::string, std::string>>;

AgentFileContract sourceControlAgentFileContract(const std::string& studioPath, const std::string& localFile);
std::string sourceControlAgentFileContractText(const std::string& lead, const AgentFileContract& contract);
std::pair<std::string, std::string> sourceControlAgentWorkdirAndRelative(std::string_view path);

// The result with one text item and the contract's keys set; a result that is not an
// object comes back unchanged.
mcpwire::Response withAgentFileContract(mcpwire::Response resp, const std::string& text,
                                        const AgentFileContract& contract);
mcpwire::Response sourceControlMirrorWriteFailure(mcpwire::Response resp, const std::string& studioPath,
                                                  const std::string& error);

// "Script", "LocalScript", "ModuleScript", "Folder" or "" for any alias spelling.
std::string normalizeSourceControlScriptType(const base::Json& value);
// Saves a mirror file that holds code before a placeholder replaces it; the note for the
// agent, or "".
std::string preserveExistingLocalScript(const std::string& workDir, const std::string& studioPath,
                                        const std::string& scriptType, std::string_view placeholder);

// Refuses a mirror write outside every place mirror in an external launch.
base::Status mirrorWriteGuard(mcp::MCPProxy& proxy, const std::string& workDir, const std::string& studioPath,
                              const std::string& scriptType);

mcpwire::Response handleCreateScriptResponse(mcp::MCPProxy& proxy, const base::Json& args, mcpwire::Response resp);
mcpwire::Response handleMoveScriptResponse(mcp::MCPProxy& proxy, const base::Json& args, mcpwire::Response resp);
mcpwire::Response movedScriptLocalFilesResponse(const std::string& sessionID, const std::vector<scriptPathMove>& moved,
                                                const std::vector<scriptPathMove>& conflicting, mcpwire::Response resp);
void handlePreviewGrepResponse(mcp::MCPProxy& proxy, const base::Json& args, const mcpwire::Response& resp);

// The first content item's text when the result is an object with one; else nullopt.
std::optional<std::string> firstResultText(const mcpwire::Response& resp, base::Json* object);

}  // namespace kavrino::sourcecontrol
