// The product's MCP server as an unpacked Claude Desktop extension "local.kavrino" in a
// Claude data folder: manifest and icon, the enabled flag, the record in Claude
// Desktop's installations registry, and no `kavrino` server left in
// claude_desktop_config.json. Every file is written only when its content changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::extensions {

base::Result<bool> upsertClaudeMCPBExtension(const std::string& dataFolder, const std::string& command,
                                             const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env);
// iconRef: "icon.png" when an icon is installed, else the web address (may be empty).
base::Json buildClaudeKavrinoMCPBManifest(const std::string& command, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env, const std::string& iconRef);
std::vector<std::string> claudeKavrinoIconCandidates(const std::string& command);
// The first non-empty candidate file; none without an error when there is none.
base::Result<std::optional<std::string>> readClaudeKavrinoIcon(const std::string& command);
base::Result<bool> upsertClaudeExtensionSettings(const std::string& path);
base::Result<bool> upsertClaudeExtensionInstallationMetadata(const std::string& path, const base::Json& manifest,
                                                             const std::string& manifestBytes,
                                                             const std::optional<std::string>& icon);

}  // namespace kavrino::extensions
