// Files written from the service's package into the temporary folder: the playtest
// runner's runbook, the visual-effects guide and the package's skill folders, plus the
// Claude CLI's agents definition for the playtest sub-agent. All of them are removed at
// shutdown (cleanupPromptTempFiles).
//
// Threading: the runbook, the guide and the package skills each have one lock held for
// the whole operation, package fetch included; their clean-ups take the same locks.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace kavrino::agentenv {

using FileMap = std::map<std::string, std::string>;

// The runbook path, fetched at most once while its file exists; the built-in runbook when
// the package has none; empty when it cannot be written.
std::string writeRobloxTesterPromptToTemp(const std::string& apiKey);
void CleanupRobloxTesterPrompt();

// The Claude CLI's agents option: one "roblox-tester" agent; empty when encoding fails.
std::string BuildAgentsJSON(const std::string& apiKey);

std::string vfxReferenceDir();
// The guide's "SKILL.md" path, or empty. After a failed package fetch, serves what was
// last written for 60 s without asking the service again.
std::string writeVFXReferenceToTemp(const std::string& apiKey);
void CleanupVFXReference();

// The files of one package skill below prefix (".claude/skills/<slug>/"), by path relative
// to it; none without a non-blank "SKILL.md" or for paths that could leave the folder.
std::optional<FileMap> packageSkillFiles(const FileMap& files, const std::string& prefix);
// The visual-effects guide's files, "SKILL.md" without its front matter.
std::optional<FileMap> vfxGuideFiles(const FileMap& files);
base::Status writePackageSkillFolder(const std::string& folder, const FileMap& files);

std::string packageSkillsDir();
// Slug to "SKILL.md" path of every package skill written; the last map after a failed fetch.
std::map<std::string, std::string> writePackageSkillsToTemp(const std::string& apiKey);
std::map<std::string, std::string> cachedPackageSkillPaths();
void prunePackageSkillsDir(const std::string& folder, const std::map<std::string, std::string>& keep);
void CleanupPackageSkills();

// Everything the prompts and the turns left in the temporary folder; for the shutdown.
void cleanupPromptTempFiles();

// Forgets remembered paths and failure times (files stay).
void resetAgentFilesForTesting();

}  // namespace kavrino::agentenv
