/*
 * Assembles the standing instructions for Claude and Codex from a base prompt fetched over HTTP,
 * filtered when the project is edited as local files, with fixed sections, skills and custom text
 * appended in a set order. Prompts and the package take the same path: look in the cache, take the
 * fetch lock, look again, send the request, store the result under the cache's write lock. They
 * differ on failure: a prompt falls back to the built-in text, while the package hands an error to
 * its caller. Failures are not cached and expired entries are not served, so the next call asks
 * the service again.
 */
#include "agentenv/system_prompt.h"

#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "agentenv/agent_files.h"
#include "agentenv/prompt_texts.h"
#include "feed/plan_mode.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "mcp/service_origin.h"

namespace kavrino::agentenv {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kCacheLife = std::chrono::seconds(600);
constexpr auto kServiceTimeout = std::chrono::seconds(5);
// Shifting by 20 counts in MiB: 4 MiB for a prompt, 64 MiB (67,108,864 bytes) for the package.
constexpr size_t kMaxPromptBytes = 4 << 20;
constexpr size_t kMaxPackageBytes = 64 << 20;

const char* const kFallbackPrompt =
    "You are Kavrino, an assistant for Roblox game development. The MCP tools connect you to the user's Roblox "
    "Studio. Inspect Studio with them before referencing paths.\n\n"
    "The user sees your text replies. Use markdown, and include the actual results of anything you search or "
    "list.\n\n"
    "commitscript shows the user an inline diff of your script edits, so summarize the change in a sentence and "
    "don't paste the code.";

const char* const kFileSyncPreface =
    "You are editing local Lua files in a Rojo project, and Rojo syncs them to Roblox Studio. Use the file tools "
    "(Read, Write, Edit, Glob, Grep). Scripts usually live in src/ subfolders named after Roblox services, such as "
    "src/ServerScriptService/ and src/ReplicatedStorage/. Don't say you are connected to Studio or a Studio "
    "instance, because you edit local files, not Studio.\n\n";

struct PromptEntry {
  std::string prompt;
  SteadyTime fetchedAt;
};

std::shared_mutex gPromptCacheMu;
std::map<std::string, PromptEntry> gPromptCache;  // guarded by gPromptCacheMu
// Lock order: a fetch lock is taken before its cache lock, never while the cache lock is held.
// This one covers all providers, so a Claude and a Codex prompt request wait for each other.
std::mutex gPromptFetchMu;                        // one prompt request at a time

std::shared_mutex gPackageCacheMu;
// Replaced as a whole and never changed in place, so a caller still holding the previous package
// can go on reading it without a lock.
PackagePtr gPackage;         // guarded by gPackageCacheMu
SteadyTime gPackageFetchedAt;  // guarded by gPackageCacheMu
std::mutex gPackageFetchMu;    // one package request at a time

SteadyTime now() { return base::clock().steadyNow(); }

// The limit is exclusive: an entry 599 s old still serves, one exactly 600 s old does not.
bool fresh(SteadyTime fetchedAt) { return now() - fetchedAt < kCacheLife; }

PackagePtr cachedPackage() {
  std::shared_lock lock(gPackageCacheMu);
  if (gPackage && fresh(gPackageFetchedAt)) return gPackage;
  return nullptr;
}

base::net::ClientRequest serviceGet(const std::string& path, const std::string& apiKey, size_t cap) {
  base::net::ClientRequest req;
  req.url = mcp::resolveKavrinoServiceURL(serviceBaseURL() + path);
  req.headers.set("Authorization", "Bearer " + apiKey);
  req.timeout = kServiceTimeout;
  req.maxBodyBytes = cap;
  return req;
}

// Only picks the wording of the message: a body that could not be read, as opposed to a request
// that failed.
bool isReadError(const base::Error& e) { return e.kind() == "too_large" || e.kind() == "io"; }

// A missing or null "version" or "files" leaves that field empty, so "{}" parses to an empty
// package. A wrong type fails the whole parse, and so does a single file whose text is not a
// string.
base::Result<PackageInfo> parsePackage(const std::string& body) {
  auto doc = base::parseJson(body);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail("package is not a JSON object");
  PackageInfo p;
  if (auto it = doc->find("version"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::fail("package version is not a string");
    p.version = it->get<std::string>();
  }
  if (auto it = doc->find("files"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("package files is not an object");
    for (const auto& [path, text] : it->items()) {
      if (!text.is_string()) return base::fail("package file " + base::goQuote(path) + " is not a string");
      p.files[path] = text.get<std::string>();
    }
  }
  return p;
}

// Matched anywhere in a line and in any letter case. The expression is compiled once, on first
// use.
const RE2& sourcecontrolLineExpr() {
  static const RE2 re(
      "(?i)(sourcecontrol|requestscript|commitscript|createscript|grepscripts|previewgrep|disablescript|movescript)");
  return re;
}
const RE2& studioConnectionLineExpr() {
  static const RE2 re(
      "(?i)(connected.*roblox studio|roblox studio instance|studio instance|check studio structure|studio structure)");
  return re;
}

std::string vfxSection(const std::string& skillPath) {
  return "\n\n## Visual effects\n"
         "Before building or improving a visual effect (a hit, slash, explosion, spell, projectile, beam, aura, "
         "pickup sparkle, or an ability's look), read " +
         base::goQuote(skillPath) +
         " and follow it; the references/ files it sends you to are in the same folder. Effects are made of "
         "ParticleEmitters, Beams, Trails, lights and thin effect meshes, not modeled as solid Blender objects; "
         "Blender draws their textures.";
}

// The sections after the engine-specific part: visual effects, skills, custom text.
void appendTail(std::string& out, const std::string& apiKey, const std::string& customInstructions,
                const std::shared_ptr<extensions::userSkillSet>& skillSet) {
  // An empty path means there is no guide to point to, so the section is left out.
  if (std::string guide = writeVFXReferenceToTemp(apiKey); !guide.empty()) out += vfxSection(guide);
  // The hook must hold a callable, since calling an empty std::function throws; the default
  // returns an empty string.
  out += promptHooks().userSkillsPromptAdditions(apiKey, skillSet);
  if (!customInstructions.empty()) out += "\n\nCUSTOM INSTRUCTIONS FROM USER:\n" + customInstructions;
}

}  // namespace

// Hands out a mutable reference without a lock, so hooks have to be set before other threads build
// prompts.
PromptHooks& promptHooks() {
  static PromptHooks h = [] {
    PromptHooks d;
    d.userSkillsPromptAdditions = [](const std::string&, const std::shared_ptr<extensions::userSkillSet>&) {
      return std::string();
    };
    return d;
  }();
  return h;
}

std::string serviceBaseURL() {
  std::string edge = base::env::trimmed("KAVRINO_EDGE_URL");
  if (!edge.empty()) return edge;
  return mcp::productionHostURL() + "/edge";
}

std::string fallbackSystemPrompt() { return kFallbackPrompt; }

base::Result<PackagePtr> FetchPackage(const std::string& apiKey) {
  if (auto p = cachedPackage()) return p;
  std::lock_guard fetchLock(gPackageFetchMu);
  // Another caller may have filled the cache while this one waited for the lock. If that caller's
  // request failed, the cache is still empty and this one sends its own.
  if (auto p = cachedPackage()) return p;

  auto res = base::net::fetch(serviceGet("/package", apiKey, kMaxPackageBytes));
  if (!res) {
    if (isReadError(res.error())) return base::fail(fmt::format("failed to read package: {}", res.error().text()));
    return base::fail(fmt::format("failed to fetch package: {}", res.error().text()));
  }
  if (res->status != 200) return base::fail(fmt::format("package fetch returned {}", res->status));
  auto parsed = parsePackage(res->body);
  if (!parsed) return base::fail(fmt::format("failed to parse package: {}", parsed.error().text()));

  auto pkg = std::make_shared<const PackageInfo>(std::move(*parsed));
  // Taken only once the body is parsed, so readers are not held up by the request or the parsing.
  std::unique_lock lock(gPackageCacheMu);
  gPackage = pkg;
  gPackageFetchedAt = now();
  return PackagePtr(pkg);
}

std::string normalizeSystemPromptProvider(std::string_view provider) {
  return base::toLowerAscii(base::trimSpace(provider));
}

// The lookup is exact, so the key must already be normalized: "Codex" would miss the entry
// "codex".
std::pair<std::string, bool> cachedSystemPromptForKey(const std::string& normalizedProvider) {
  std::shared_lock lock(gPromptCacheMu);
  auto it = gPromptCache.find(normalizedProvider);
  if (it == gPromptCache.end() || it->second.prompt.empty() || !fresh(it->second.fetchedAt)) return {"", false};
  return {it->second.prompt, true};
}

// The provider " Codex " becomes "codex" and requests "/system-prompt?provider=codex"; an empty
// one requests the plain path and is cached under the empty key. The API key is not part of the
// cache key.
std::string fetchSystemPromptForProvider(const std::string& apiKey, std::string_view rawProvider) {
  std::string provider = normalizeSystemPromptProvider(rawProvider);
  if (auto [p, ok] = cachedSystemPromptForKey(provider); ok) return p;
  std::lock_guard fetchLock(gPromptFetchMu);
  if (auto [p, ok] = cachedSystemPromptForKey(provider); ok) return p;

  std::string path = "/system-prompt";
  if (!provider.empty()) path += "?provider=" + provider;
  auto res = base::net::fetch(serviceGet(path, apiKey, kMaxPromptBytes));
  if (!res) {
    if (isReadError(res.error())) {
      KLOG_STDOUT("Warning: Failed to read system prompt: {}", res.error().text());
    } else {
      KLOG_STDOUT("Warning: Could not fetch system prompt: {}", res.error().text());
    }
    return kFallbackPrompt;
  }
  if (res->status != 200) {
    KLOG_STDOUT("Warning: System prompt fetch returned {}", res->status);
    return kFallbackPrompt;
  }
  std::unique_lock lock(gPromptCacheMu);
  // An empty body with status 200 is stored and returned as it is, but the lookup does not count
  // it as a hit, so the next call sends a new request.
  gPromptCache[provider] = PromptEntry{res->body, now()};
  return res->body;
}

bool isFileSyncMode(const std::string& projectDir) { return mcp::isFileSyncMode(projectDir); }

std::string filterSourcecontrolFromPrompt(std::string_view prompt) {
  std::string out = kFileSyncPreface;
  // A flag is needed because the output already starts with the preface and so cannot show whether
  // a line was kept. "A\nUse commitscript\nB" gives the preface followed by "A\nB".
  bool first = true;
  for (std::string_view line : base::split(prompt, '\n')) {
    if (RE2::PartialMatch(line, sourcecontrolLineExpr()) || RE2::PartialMatch(line, studioConnectionLineExpr()))
      continue;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  return out;
}

std::string BuildSystemPrompt(const std::string& projectDir, const std::string& apiKey,
                              const std::string& customInstructions,
                              const std::shared_ptr<extensions::userSkillSet>& skillSet) {
  // Filtering comes before the fixed sections are added, so it can drop lines only from the
  // fetched or fallback text.
  std::string out = fetchSystemPromptForProvider(apiKey, "");
  if (!projectDir.empty() && isFileSyncMode(projectDir)) {
    // Scripts are local files here: no source-control tools and no live Studio writes.
    out = filterSourcecontrolFromPrompt(out);
    out += kBlenderSection;
    out += kEditContextSection;
    out += kStudioToolsSection;
  } else {
    out += kBlenderSection;
    out += kEditContextSection;
    out += kStudioToolsSection;
    out += kWritingToStudioSection;
  }
  out += kPlaytestRunnerSection;
  out += kShowingImagesSection;
  appendTail(out, apiKey, customInstructions, skillSet);
  return out;
}

// Plan mode is read at each build, so switching it later does not alter a prompt already built.
std::string BuildCodexSystemPrompt(const std::string& projectDir, const std::string& apiKey,
                                   const std::string& customInstructions,
                                   const std::shared_ptr<extensions::userSkillSet>& skillSet) {
  std::string out = fetchSystemPromptForProvider(apiKey, "codex");
  if (!projectDir.empty() && isFileSyncMode(projectDir)) out = filterSourcecontrolFromPrompt(out);
  out += kBlenderSection;
  if (feed::isPlanModeEnabled()) out += kPlanModeSection;
  out += kShowingImagesSection;
  appendTail(out, apiKey, customInstructions, skillSet);
  return out;
}

// Traced on "---\nname: x\n---\n\nBody": the closing marker is found at 11, its line ends at 15,
// and the first character after the blank line is at 17, giving "Body". Without an opening or
// closing marker the input comes back untouched, CRLF included; otherwise the result has LF line
// ends.
std::string stripMarkdownFrontmatter(std::string_view input) {
  std::string text = base::replaceAll(input, "\r\n", "\n");
  if (!base::startsWith(text, "---\n")) return std::string(input);
  size_t close = text.find("\n---", 4);
  if (close == std::string::npos) return std::string(input);
  // Whatever follows the dashes on the closing line is dropped with it. When no newline follows,
  // there is no body.
  size_t lineEnd = text.find('\n', close + 4);
  if (lineEnd == std::string::npos) return "";
  size_t start = text.find_first_not_of('\n', lineEnd + 1);
  return start == std::string::npos ? "" : text.substr(start);
}

// Runs the three fetches one after another on the calling thread, using the same provider keys as
// the two builders. Results are discarded; a package error is dropped here and comes up again when
// the package is next fetched.
void warmPromptAndPackageCaches(const std::string& apiKey) {
  (void)fetchSystemPromptForProvider(apiKey, "");
  (void)fetchSystemPromptForProvider(apiKey, "codex");
  (void)FetchPackage(apiKey);
}

// The two cache locks are taken in turn, not together. The fetch locks are not taken, so a request
// already under way can still store its result afterwards.
void resetPromptCachesForTesting() {
  {
    std::unique_lock lock(gPromptCacheMu);
    gPromptCache.clear();
  }
  std::unique_lock lock(gPackageCacheMu);
  gPackage.reset();
  gPackageFetchedAt = {};
}

}  // namespace kavrino::agentenv
