// Skill sets on disk: each set is written to <skills root>/<fingerprint>/<slug>/ as the
// agents read it (SKILL.md and references/*.md; folders 0755, files 0644), through rooted
// handles that never follow a link. An unchanged skill folder is never rewritten; folders
// of skills that left the set are removed at the next write. Writers of one set folder
// are serialised, so two chats writing the same new set never see each other's half.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "extensions/skill_sets.h"

namespace kavrino::extensions {

// KAVRINO_USERDATA/skills, else beside the desktop settings file, else
// <temporary folder>/kavrino-skills.
std::string userSkillsRoot();

// Slug to the absolute path of its SKILL.md, for the skills written (or found current).
using WrittenSkills = std::map<std::string, std::string>;

// The skills of a set that go into its folder: not the system's own built-ins, not a
// built-in served from the package (a path in packagePaths), and only with a SKILL.md.
std::vector<const userSkill*> skillsToWrite(const userSkillSet& set,
                                            const std::optional<std::map<std::string, std::string>>& packagePaths);

// Writes the set's folder; returns what was written and the first error. Nothing for no
// set, a fingerprint that is not 64 lowercase hex digits, or nothing to write.
std::pair<WrittenSkills, std::optional<base::Error>> materializeUserSkillSet(
    const SkillSetPtr& set, const std::optional<std::map<std::string, std::string>>& packagePaths);

// Writes the skills into setFolder (made with the skills root when missing; neither may
// be a link) and removes entries that are neither written nor retained.
std::pair<WrittenSkills, std::optional<base::Error>> writeUserSkillsToDiskRetaining(
    const std::string& setFolder, const std::vector<const userSkill*>& skills, const std::vector<std::string>& retained);

// The prompt-time write: materialises the set with the last package sync's paths and
// replaces its failure record with the skills that could not be written.
void ensureUserSkillSetOnDisk(const SkillSetPtr& set);

// Removes <root>/<fingerprint>; no action for anything but 64 lowercase hex digits or
// when the root cannot be opened.
base::Status removeSkillSetDir(const std::string& root, const std::string& fingerprint);

}  // namespace kavrino::extensions
