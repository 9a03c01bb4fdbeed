// Studio's Assistant settings: the switch that lets Studio's built-in MCP server reach the
// Studio MCP proxy hub. One pass reads the switch of every settings file, the other turns
// it on where it is off; nothing else in the files changes.
//
// Threading: passes are serialised by one process-wide lock, so a set-up request and an
// auto-update run never rewrite the same file at once. Rewrites are atomic (see
// file_rewrite.h) and keep the file's permission bits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::studio {

struct studioMCPServerSettingsResult {
  std::string status;
  std::string settingsDir;
  std::vector<std::string> updatedFiles;
  std::vector<std::string> unchangedFiles;
  std::vector<std::string> enabledFiles;
  std::vector<std::string> disabledFiles;
  std::vector<std::string> failedFiles;
};
// {"status", "settings_dir", "updated_files", "unchanged_files", "enabled_files",
// "disabled_files", "failed_files"}.
base::Json toJson(const studioMCPServerSettingsResult& r);

// "AssistantSettings" in Roblox's data folder; empty when that folder is unknown.
std::string assistantSettingsDir();

// Whether the document's "mcp-server"."enabled" is the JSON literal true.
base::Result<bool> assistantSettingsMCPServerEnabled(std::string_view document);
// The document with the switch on, and whether that changed it. A changed document is
// written again with sorted keys, two-space indentation, numbers as they were written,
// <, > and & escaped as \u003c, \u003e and \u0026, and a final line feed; an unchanged one
// is returned byte for byte.
struct PatchedSettings {
  std::string document;
  bool changed = false;
};
base::Result<PatchedSettings> patchAssistantSettingsDocument(std::string_view document);

studioMCPServerSettingsResult inspectStudioMCPServerSettingsAtDir(const std::string& dir);
studioMCPServerSettingsResult enableStudioMCPServerSettingsAtDir(const std::string& dir);
studioMCPServerSettingsResult inspectStudioMCPServerSettings();
studioMCPServerSettingsResult enableStudioMCPServerSettings();

bool isStudioMCPSettingsAlreadyEnabled(const std::string& status);
// The log line of an enable pass; none for "unsupported" with no folder.
void logStudioMCPServerSettingsResult(const std::string& prefix, const studioMCPServerSettingsResult& r);

}  // namespace kavrino::studio
