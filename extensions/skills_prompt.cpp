/*
 * Turns a user's skill set into a section of the system prompt. The set is first written to disk,
 * and the resulting map from slug to path then decides, together with the package's own paths,
 * which skills get an index line. The text is built last from those entries, so a skill that ended
 * up without a file is not offered to the agent.
 */
#include "extensions/skills_prompt.h"

#include "base/log.h"
#include "base/quote.h"
#include "agentenv/agent_files.h"
#include "extensions/skill_folders.h"

namespace kavrino::extensions {

std::string skillsPromptAdditions(const std::vector<skillIndexEntry>& entries) {
  if (entries.empty()) return "";
  std::string out =
      "\n\n## Skills\nThe user enabled these skills: instructions for how certain work should be done in their games. "
      "Each line gives a skill's name, when it applies, and its SKILL.md file. Before work a skill's description "
      "covers, read that SKILL.md and follow it; files it links, such as references/, are in the same folder. Don't "
      "read skills that don't apply to the task.";
  for (const auto& e : entries) {
    // The slug alone when a name would add nothing, else both: name Trees with slug tree-gen gives
    // "Trees (tree-gen)".
    std::string label = e.Name.empty() || e.Name == e.Slug ? e.Slug : e.Name + " (" + e.Slug + ")";
    out += "\n- " + label + ": " + (e.Description.empty() ? "No description." : e.Description) +
           " File: " + base::goQuote(e.Path);
  }
  return out;
}

std::string userSkillsPromptAdditions(const std::string& apiKey, const SkillSetPtr& set) {
  if (!set || set->Skills.empty()) return "";
  // Stays nullopt when the set has no package-served skill, and then no sync is made.
  std::optional<std::map<std::string, std::string>> packagePaths;
  for (const auto& s : set->Skills) {
    if (s.builtin && !isLocalBuiltinSkillSlug(s.slug)) {
      packagePaths = agentenv::writePackageSkillsToTemp(apiKey);
      break;
    }
  }
  auto [written, err] = materializeUserSkillSet(set, packagePaths);
  // A failed write does not end the function: skills that did get a path are still listed.
  if (err) KLOG("[SKILLS] Failed to write skill set {}: {}", set->Fingerprint.substr(0, 12), err->text());
  std::vector<skillIndexEntry> entries;
  for (const auto& s : set->Skills) {
    if (s.builtin && isLocalBuiltinSkillSlug(s.slug)) continue;
    std::string path;
    if (auto it = written.find(s.slug); it != written.end()) path = it->second;
    // A non-empty package path replaces the one from materializeUserSkillSet.
    if (s.builtin && packagePaths) {
      if (auto it = packagePaths->find(s.slug); it != packagePaths->end() && !it->second.empty()) path = it->second;
    }
    if (path.empty()) continue;
    entries.push_back({s.slug, s.name, s.description, path});
  }
  return skillsPromptAdditions(entries);
}

}  // namespace kavrino::extensions
