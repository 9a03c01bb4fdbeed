// GET /skills/claude-import: finds the user's existing Claude Code skills folders (the
// configuration home's, ~/.claude/skills and the project's) and returns every skill
// folder with its SKILL.md and up to five Markdown references, with a reason for all it
// leaves out. Read-only; never follows a link out of a skills folder, never blocks on a
// FIFO, bounded by fixed limits per skills folder and per skill.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kavrino::base {
class DirRoot;
}
namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::extensions {

struct claudeSkillsDir {
  std::string scope;  // "user" or "project"
  std::string path;
};

std::vector<claudeSkillsDir> claudeSkillsImportDirs(const std::string& projectDir);
// The Claude configuration homes, links resolved.
std::vector<std::string> claudeConfigHomes();

// The reply: success, sources, skills, skipped.
base::Json readClaudeSkills(const std::vector<claudeSkillsDir>& dirs);

bool claudeSkillsDirAllowed(const std::string& realSkillsDir, const std::vector<std::string>& configHomes);
bool pathWithin(const std::string& path, const std::string& base);

// Reads one file of a skills folder opened as root: physicalRel names it relative to the
// root with no link among its folders (the file itself may be a link inside the root).
// Returns (text, "") or ("", error): "too big", "is a link outside the skills folder",
// "could not be read", "is not a regular file", "is not text".
std::pair<std::string, std::string> readClaudeSkillFile(const base::DirRoot& root, const std::string& realSkillsDir,
                                                        const std::string& physicalRel, long long limit);

void handleClaudeSkillsImport(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::extensions
