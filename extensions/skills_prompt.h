// The "## Skills" section of the agents' system prompt: a fixed introduction and one line
// per written skill with its name, when it applies and the absolute path of its SKILL.md,
// which the agent reads only when a task falls under the description.
#pragma once

#include <string>
#include <vector>

#include "extensions/skill_sets.h"

namespace kavrino::extensions {

struct skillIndexEntry {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Path;  // absolute path of its SKILL.md
};

// The introduction and one line per entry; empty for no entries.
std::string skillsPromptAdditions(const std::vector<skillIndexEntry>& entries);

// Writes the set (syncing the package skills first when the set has built-in ones the
// package serves) and returns its section; empty for no set or no skills.
std::string userSkillsPromptAdditions(const std::string& apiKey, const SkillSetPtr& set);

}  // namespace kavrino::extensions
