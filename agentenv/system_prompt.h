// The agents' standing instructions: the Claude system prompt and the Codex developer
// instructions. Their base comes from the product's service ("/system-prompt"), cached
// per provider for 10 minutes with a built-in fallback; fixed sections about Blender,
// Studio tools, playtests, images and visual effects follow, then the user's skills and
// custom instructions. The service's package of agent and skill files ("/package") is
// cached the same way (see agent_files.h for the files written from it).
//
// Threading: callers come from connection warm-ups, turn tasks and engine launches at
// once. Each cache has a reader-writer lock and its own fetch lock, so at most one
// request per cache is in flight and waiting callers take its result from the cache. No
// cache lock is held during a request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::extensions {
class userSkillSet;
}

namespace kavrino::agentenv {

// The service's package: a version and the text of every file by its path.
struct PackageInfo {
  std::string version;
  std::map<std::string, std::string> files;
};
using PackagePtr = std::shared_ptr<const PackageInfo>;

// What the prompts need of the user extensions above this module; set at start-up.
struct PromptHooks {
  // The system prompt text that lists the skill set's enabled skills; default none.
  std::function<std::string(const std::string& apiKey, const std::shared_ptr<extensions::userSkillSet>& set)>
      userSkillsPromptAdditions;
};
PromptHooks& promptHooks();

// KAVRINO_EDGE_URL when set, else the production service's edge endpoint.
std::string serviceBaseURL();

base::Result<PackagePtr> FetchPackage(const std::string& apiKey);
// The base prompt of the provider; the fallback prompt (not cached) on any failure.
std::string fetchSystemPromptForProvider(const std::string& apiKey, std::string_view provider);
std::string normalizeSystemPromptProvider(std::string_view provider);
// A cached prompt that still serves (not empty, younger than 10 minutes).
std::pair<std::string, bool> cachedSystemPromptForKey(const std::string& normalizedProvider);

std::string BuildSystemPrompt(const std::string& projectDir, const std::string& apiKey,
                              const std::string& customInstructions,
                              const std::shared_ptr<extensions::userSkillSet>& skillSet = nullptr);
std::string BuildCodexSystemPrompt(const std::string& projectDir, const std::string& apiKey,
                                   const std::string& customInstructions,
                                   const std::shared_ptr<extensions::userSkillSet>& skillSet = nullptr);
// Drops the lines about the source-control tools and a live Studio connection and puts
// the local-files preface in front.
std::string filterSourcecontrolFromPrompt(std::string_view prompt);
// A Rojo project (an entry "*.project.json") or ".kavrino.json" with hasFileSync true.
bool isFileSyncMode(const std::string& projectDir);
std::string stripMarkdownFrontmatter(std::string_view text);

// Fetches both base prompts and the package ahead of the first turn of a connection.
void warmPromptAndPackageCaches(const std::string& apiKey);

std::string fallbackSystemPrompt();

// Forgets both caches.
void resetPromptCachesForTesting();

}  // namespace kavrino::agentenv
