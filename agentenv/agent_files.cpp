/*
 * Takes files out of the fetched package, a map of path to text, and lays them out under the
 * temporary folder, where an agent can read them by path. The runbook, the guide and the package
 * skills share one pattern: take the lock, fetch, choose files, write, then remember the resulting
 * path in a global. A failed write leaves the remembered paths as they were, so older guide and
 * skill files can still be served. Folders are replaced and removed through an opened directory
 * root, so that a link planted in the temporary folder is not written through.
 */
#include "agentenv/agent_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/clock.h"
#include "base/dir_root.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "agentenv/mcp_config_file.h"
#include "agentenv/prompt_texts.h"
#include "agentenv/skill_folder.h"
#include "agentenv/system_prompt.h"

namespace kavrino::agentenv {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Shared by the guide and the package skills, each with its own failure time. The runbook has no
// such wait, because it falls back to built-in text.
constexpr auto kFetchBackoff = std::chrono::seconds(60);
const std::string kRunbookPath = ".claude/agents/roblox-tester.md";
const std::string kSkillsPrefix = ".claude/skills/";
const std::string kVFXSlug = "roblox-vfx";

std::mutex gRunbookMu;
std::string gRunbookPath;  // guarded by gRunbookMu

std::mutex gVFXMu;
std::string gVFXSkillPath;      // guarded by gVFXMu
SteadyTime gVFXFailedAt{};      // guarded by gVFXMu; zero when the last fetch worked

std::mutex gSkillsMu;
std::map<std::string, std::string> gSkillPaths;  // guarded by gSkillsMu
SteadyTime gSkillsFailedAt{};                    // guarded by gSkillsMu

// An empty path counts as missing, so a global that was never set needs no separate check. stat
// follows links, so a link to an existing file also counts as present.
bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// A zero time means no failure is on record. With a failure at second 100, calls at 159 are still
// held back and a call at 160 may fetch again.
bool inBackoff(SteadyTime failedAt) {
  return failedAt != SteadyTime{} && base::clock().steadyNow() - failedAt < kFetchBackoff;
}

// A relative path that stays inside its folder wherever it is joined.
bool isSafeRelativePath(const std::string& rel) {
  // Requiring the cleaned form refuses "refs/./b.md", but "../escape.md" is already clean, hence
  // the separate prefix tests. Colon and backslash are refused because Windows reads them as drive
  // and folder separators.
  if (rel.empty() || base::cleanPath(rel) != rel) return false;
  if (rel == ".." || base::startsWith(rel, "../") || base::startsWith(rel, "/")) return false;
  if (rel.find(':') != std::string::npos || rel.find('\\') != std::string::npos) return false;
  return rel != ".";
}

// Removes a named entry of the temporary folder without following links.
void removeTempEntry(const std::string& name) {
  auto root = base::openRealDirRoot(base::tempDir(), base::tempDir(), false);
  if (root) (void)base::rootRemoveAll(*root, name);
}

// Removes the folder that holds a remembered file, without following links below its parent.
void removeFolderOf(const std::string& file) {
  // An empty path means nothing was written; going on would derive a folder to delete from an
  // empty string. For "<tmp>/kavrino-vfx-guide/SKILL.md" the folder removed is
  // "kavrino-vfx-guide", reached through its parent "<tmp>".
  if (file.empty()) return;
  std::string folder = base::dirName(file);
  std::string parent = base::dirName(folder);
  if (auto root = base::openRealDirRoot(parent, parent, false)) (void)base::rootRemoveAll(*root, base::baseName(folder));
}

}  // namespace

std::string writeRobloxTesterPromptToTemp(const std::string& apiKey) {
  std::lock_guard lock(gRunbookMu);
  // Only the file's presence is checked, not its content. Built-in text written after a failed
  // fetch is therefore reused as well, until the file disappears or is cleaned up.
  if (fileExists(gRunbookPath)) return gRunbookPath;

  std::string text;
  if (auto pkg = FetchPackage(apiKey)) {
    auto it = (*pkg)->files.find(kRunbookPath);
    if (it != (*pkg)->files.end()) {
      text = stripMarkdownFrontmatter(it->second);
      KLOG_STDOUT("Fetched roblox-tester.md from edge ({} chars)", text.size());
    }
  }
  // Reached by three routes: the fetch failed, the package has no runbook, or nothing was left
  // after the front matter was removed.
  if (text.empty()) {
    KLOG_STDOUT("Using fallback roblox-tester prompt");
    text = kFallbackRunbook;
  }
  std::string path = base::joinPath(base::tempDir(), "kavrino-roblox-tester-instructions.md");
  if (auto s = base::atomicWriteFile(path, text, {.mode = 0600}); !s) {
    KLOG_STDOUT("Warning: Failed to write roblox-tester prompt to temp: {}", s.error().text());
    // gRunbookPath is set only after a successful write, so the next call tries the fetch and the
    // write again.
    return "";
  }
  gRunbookPath = path;
  KLOG_STDOUT("Wrote roblox-tester instructions to: {}", path);
  return path;
}

// Clearing the path makes a later write start afresh. The unlink result is ignored, so a file that
// is already gone does no harm.
void CleanupRobloxTesterPrompt() {
  std::lock_guard lock(gRunbookMu);
  if (gRunbookPath.empty()) return;
  ::unlink(gRunbookPath.c_str());
  KLOG_STDOUT("Cleaned up roblox-tester prompt: {}", gRunbookPath);
  gRunbookPath.clear();
}

// The prompt names the runbook by path instead of containing it. Without a runbook the agent is
// still defined, and only the sentence that points at the file is left out.
std::string BuildAgentsJSON(const std::string& apiKey) {
  std::string runbook = writeRobloxTesterPromptToTemp(apiKey);
  std::string prompt = "You are the Roblox playtest runner.";
  if (!runbook.empty()) {
    prompt += " First read \"" + runbook + "\" with the Read tool, then follow it exactly.";
  } else {
    KLOG_STDOUT("Warning: roblox-tester runbook unavailable; the runner will rely on its bootstrap prompt");
  }
  prompt +=
      "\n- You are already the roblox-tester subagent: don't spawn or delegate to other agents."
      "\n- Always call kavrino_test_stop_playtest when done, even if tests fail."
      "\n- Simulate input with kavrino_mouse_click, kavrino_mouse_scroll, kavrino_keyboard_input, and "
      "kavrino_keyboard_type inside kavrino_test_run_client_lua scripts, not internal methods."
      "\n- If the game behaves unexpectedly, report BLOCKED and stop."
      "\n- Your final text is the report the parent agent receives: list each step with PASS, FAIL, or BLOCKED and "
      "what you observed.";
  try {
    base::Json agent = base::Json::object();
    agent["description"] =
        "Runs Roblox playtests in Studio: starts the playtest, performs the given test steps with simulated player "
        "input, stops the playtest, and reports the results. Call it with run_in_background: false so its report "
        "comes back before you continue.";
    agent["model"] = "inherit";
    agent["prompt"] = prompt;
    agent["tools"] = {"Read", "mcp__kavrino__kavrino_test_start_playtest", "mcp__kavrino__kavrino_test_stop_playtest",
                      "mcp__kavrino__kavrino_test_run_client_lua", "mcp__kavrino__kavrino_test_run_server_lua"};
    base::Json doc = base::Json::object();
    doc["roblox-tester"] = agent;
    return base::dumpJsonSorted(doc);
  } catch (const std::exception& e) {
    KLOG_STDOUT("Warning: Failed to marshal agents JSON: {}", e.what());
    return "";
  }
}

// The blank check looks at "SKILL.md" without its front matter, but the stored text keeps it. A
// file with "---\nname: empty\n---\n" and only spaces after it therefore yields nothing.
std::optional<FileMap> packageSkillFiles(const FileMap& files, const std::string& prefix) {
  auto skill = files.find(prefix + "SKILL.md");
  if (skill == files.end() || base::trimSpace(stripMarkdownFrontmatter(skill->second)).empty()) return std::nullopt;
  FileMap out;
  out["SKILL.md"] = skill->second;
  // The map is sorted, so keys with the prefix sit next to each other and the loop can stop at the
  // first one without it.
  for (auto it = files.lower_bound(prefix); it != files.end() && base::startsWith(it->first, prefix); ++it) {
    std::string rel = it->first.substr(prefix.size());
    if (rel == "SKILL.md" || !isSafeRelativePath(rel)) continue;
    out[rel] = it->second;
  }
  return out;
}

std::optional<FileMap> vfxGuideFiles(const FileMap& files) {
  auto guide = packageSkillFiles(files, kSkillsPrefix + kVFXSlug + "/");
  // The index lookup cannot add an empty entry here, because packageSkillFiles puts "SKILL.md" in
  // each result it returns.
  if (guide) (*guide)["SKILL.md"] = stripMarkdownFrontmatter((*guide)["SKILL.md"]);
  return guide;
}

base::Status writePackageSkillFolder(const std::string& rawFolder, const FileMap& files) {
  // Cleaned first, since the parent and the last path component are derived from this string and a
  // trailing slash would distort both.
  std::string folder = base::cleanPath(rawFolder);
  std::string parent = base::dirName(folder);
  auto root = base::openRealDirRoot(base::dirName(parent), parent, true);
  if (!root) return base::fail(root.error());
  FileMap kept;
  for (const auto& [rel, text] : files) {
    // Filtered again because this function can be called with a map that did not pass through
    // packageSkillFiles.
    if (isSafeRelativePath(rel)) kept[rel] = text;
  }
  return base::rebuildSkillFolder(*root, base::baseName(folder), kept, base::RootModes{.dir = 0700, .file = 0600});
}

std::string vfxReferenceDir() { return base::joinPath(base::tempDir(), "kavrino-vfx-guide"); }

std::string writeVFXReferenceToTemp(const std::string& apiKey) {
  std::lock_guard lock(gVFXMu);
  // Answers with the remembered path only while its file still exists, so a caller is not sent to
  // a guide that was deleted meanwhile.
  auto lastWritten = [] { return fileExists(gVFXSkillPath) ? gVFXSkillPath : std::string(); };
  if (inBackoff(gVFXFailedAt)) return lastWritten();
  auto pkg = FetchPackage(apiKey);
  if (!pkg) {
    gVFXFailedAt = base::clock().steadyNow();
    return lastWritten();
  }
  // Cleared as soon as the fetch works. A write that fails below starts no waiting time, so the
  // next call tries again at once.
  gVFXFailedAt = {};
  auto guide = vfxGuideFiles((*pkg)->files);
  if (!guide) {
    removeFolderOf(gVFXSkillPath);
    // The remembered path is empty in a new process, so the fixed name is removed too; this
    // catches a guide left by an earlier run.
    removeTempEntry("kavrino-vfx-guide");
    gVFXSkillPath.clear();
    return "";
  }
  if (auto s = writePackageSkillFolder(vfxReferenceDir(), *guide); !s) {
    KLOG_STDOUT("Warning: Failed to write VFX reference to temp: {}", s.error().text());
    return lastWritten();
  }
  gVFXSkillPath = base::joinPath(vfxReferenceDir(), "SKILL.md");
  return gVFXSkillPath;
}

void CleanupVFXReference() {
  std::lock_guard lock(gVFXMu);
  removeFolderOf(gVFXSkillPath);
  gVFXSkillPath.clear();
}

std::string packageSkillsDir() { return base::joinPath(base::tempDir(), "kavrino-package-skills"); }

std::map<std::string, std::string> writePackageSkillsToTemp(const std::string& apiKey) {
  std::lock_guard lock(gSkillsMu);
  if (inBackoff(gSkillsFailedAt)) return gSkillPaths;
  auto pkg = FetchPackage(apiKey);
  if (!pkg) {
    gSkillsFailedAt = base::clock().steadyNow();
    return gSkillPaths;
  }
  gSkillsFailedAt = {};

  // A skill with several files gives the same slug several times, and the set reduces them to one.
  std::set<std::string> slugs;
  for (const auto& [path, text] : (*pkg)->files) {
    if (!base::startsWith(path, kSkillsPrefix)) continue;
    std::string rest = path.substr(kSkillsPrefix.size());
    size_t slash = rest.find('/');
    // A file directly below the skills prefix belongs to no skill folder. For
    // "level-design/refs/grid.md" the slug is "level-design".
    if (slash == std::string::npos) continue;
    std::string slug = rest.substr(0, slash);
    // The guide is written separately by writeVFXReferenceToTemp. A slug that normalizing would
    // change, such as "Bad_Slug", is dropped, not renamed.
    if (slug == kVFXSlug || slug.empty() || normalizeUserSkillSlug(slug) != slug) continue;
    slugs.insert(slug);
  }

  std::map<std::string, std::string> next;
  for (const auto& slug : slugs) {
    auto files = packageSkillFiles((*pkg)->files, kSkillsPrefix + slug + "/");
    if (!files) continue;
    std::string folder = base::joinPath(packageSkillsDir(), slug);
    if (auto s = writePackageSkillFolder(folder, *files); !s) {
      KLOG_STDOUT("Warning: Failed to write package skill {} to temp: {}", slug, s.error().text());
      // Keeping the old entry also protects its folder, because the pruning below deletes whatever
      // is not in next.
      if (auto old = gSkillPaths.find(slug); old != gSkillPaths.end()) next[slug] = old->second;
      continue;
    }
    next[slug] = base::joinPath(folder, "SKILL.md");
  }
  prunePackageSkillsDir(packageSkillsDir(), next);
  gSkillPaths = next;
  return next;
}

// Takes no lock itself: writePackageSkillsToTemp calls it with gSkillsMu held, and locking that
// mutex a second time on one thread would be an error. Folder names are compared with the map's
// slugs.
void prunePackageSkillsDir(const std::string& folder, const std::map<std::string, std::string>& keep) {
  auto root = base::openRealDirRoot(base::tempDir(), folder, false);
  if (!root) {
    KLOG_STDOUT("Warning: Not pruning package skills folder: {}", root.error().text());
    return;
  }
  auto names = base::rootListNames(*root);
  if (!names) return;
  for (auto& n : *names) {
    // Blanking marks a name as kept; the second loop skips blank names.
    if (keep.find(n) != keep.end()) n.clear();
  }
  for (const auto& n : *names) {
    if (!n.empty()) (void)base::rootRemoveAll(*root, n);
  }
}

// Never fetches, but can wait for a fetch in progress, since writePackageSkillsToTemp holds the
// same lock throughout. The caller gets its own copy of the map.
std::map<std::string, std::string> cachedPackageSkillPaths() {
  std::lock_guard lock(gSkillsMu);
  return gSkillPaths;
}

void CleanupPackageSkills() {
  std::lock_guard lock(gSkillsMu);
  // Removed by its fixed name and not through the map, so folders the map does not know go as
  // well.
  removeTempEntry("kavrino-package-skills");
  gSkillPaths.clear();
}

void cleanupPromptTempFiles() {
  CleanupRobloxTesterPrompt();
  CleanupVFXReference();
  CleanupPackageSkills();
  CleanupMCPConfigs();
}

// Each inner block releases its lock before the next is taken, so no two of these locks are held
// together.
void resetAgentFilesForTesting() {
  {
    std::lock_guard lock(gRunbookMu);
    gRunbookPath.clear();
  }
  {
    std::lock_guard lock(gVFXMu);
    gVFXSkillPath.clear();
    gVFXFailedAt = {};
  }
  std::lock_guard lock(gSkillsMu);
  gSkillPaths.clear();
  gSkillsFailedAt = {};
}

}  // namespace kavrino::agentenv
