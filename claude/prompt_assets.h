// What a Claude launch needs of the prompt assets (system prompt, agents definition,
// file-sync detection), which live with the desktop protocol above this module. The
// server fills it at start-up, before serving; tests swap it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kavrino::extensions {
class userSkillSet;
}

namespace kavrino::claude {

struct PromptAssets {
  // Defaults until filled: an empty prompt, no agents definition, not file-synced.
  std::function<std::string(const std::string& projectDir, const std::string& apiKey,
                            const std::string& customInstructions,
                            const std::shared_ptr<extensions::userSkillSet>& skillSet)>
      BuildSystemPrompt;
  std::function<std::string(const std::string& apiKey)> BuildAgentsJSON;
  std::function<bool(const std::string& projectDir)> isFileSyncMode;
};
PromptAssets& promptAssets();

}  // namespace kavrino::claude
