/*
 * Holds one process-wide set of replaceable hooks, built on first use with callable defaults;
 * callers receive a reference to it, so replacing a hook affects every later caller.
 */
#include "claude/prompt_assets.h"

namespace kavrino::claude {

PromptAssets& promptAssets() {
  static PromptAssets a = [] {
    PromptAssets d;
    d.BuildSystemPrompt = [](const std::string&, const std::string&, const std::string&,
                             const std::shared_ptr<extensions::userSkillSet>&) { return std::string(); };
    d.BuildAgentsJSON = [](const std::string&) { return std::string(); };
    d.isFileSyncMode = [](const std::string&) { return false; };
    return d;
  }();
  return a;
}

}  // namespace kavrino::claude
