// Skill slugs: the folder names of skills, for the package skills in the temporary
// folder and the user's skill sets.
#pragma once

#include <string>

namespace kavrino::agentenv {

// ASCII letters and digits in lower case (Unicode case rules), every run of other
// characters turned into one "-", no "-" at either end, at most 64 bytes.
std::string normalizeUserSkillSlug(const std::string& slug);

}  // namespace kavrino::agentenv
