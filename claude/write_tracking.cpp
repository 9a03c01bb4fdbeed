/*
 * Turns a successful write of a project's Lua script into a diff for the desktop.
 * trackWriteToolUse filters the tool use and stores a PendingWrite under its id in the session's
 * tracker; processToolResult takes that entry out again, reads the file anew, settles what the
 * original text was and sends the diff through the installed hooks. The pending map is guarded by
 * the tracker's mutex and the hooks by their own. Files are read and hooks are called with neither
 * lock held.
 */
#include "claude/write_tracking.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::FileSyncDiffTracker;
using session::PendingWrite;

namespace {

constexpr int kDiffContextLines = 4;

std::mutex gScriptDiffHooksMu;
ScriptDiffHooks gScriptDiffHooks;  // guarded by gScriptDiffHooksMu

// Returns a copy, so the hooks run without the mutex and a slow send cannot block
// setScriptDiffHooks.
ScriptDiffHooks scriptDiffHooks() {
  std::lock_guard lock(gScriptDiffHooksMu);
  return gScriptDiffHooks;
}

// A missing member and one of another type both give an empty string, so callers need no type
// checks of their own.
std::string optString(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the CLI says the file held just before its tool wrote it: "originalFile" of its
// tool_use_result for that same file, null for a file the tool created. Nothing when the
// record is missing, names another file or has no such member.
std::optional<std::string> cliOriginalContent(std::string_view toolUseResult, const std::string& path) {
  if (toolUseResult.empty()) return std::nullopt;
  auto record = base::parseJson(toolUseResult);
  // The path must equal the tool's file_path character for character; neither side is normalised.
  if (!record || !record->is_object() || optString(*record, "filePath") != path) return std::nullopt;
  auto it = record->find("originalFile");
  if (it == record->end()) return std::nullopt;
  // An empty string here means the file did not exist, which differs from nullopt, where nothing
  // is known and the copy already taken stands.
  if (it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void setScriptDiffHooks(ScriptDiffHooks hooks) {
  std::lock_guard lock(gScriptDiffHooksMu);
  gScriptDiffHooks = std::move(hooks);
}

bool isTempPath(std::string_view path) {
  if (path.empty()) return false;
  // The markers are lower case with forward slashes, so the path is brought to that form first:
  // "/private/TMP/a.lua" becomes "/private/tmp/a.lua" and matches "/tmp/". The slashes around a
  // marker keep a folder such as "tmpgame" from matching.
  std::string p = base::replaceAll(base::toLowerAscii(path), "\\", "/");
  for (const char* marker : {"/temp/", "/tmp/", "/var/folders/", "appdata/local/temp/"}) {
    if (p.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string getRelativePathFromSrc(std::string_view path) {
  std::string p = base::replaceAll(path, "\\", "/");
  size_t at = p.find("/src/");
  // In "/proj/src/A/b.lua" the match is at 5, and starting at 6 drops the slash and gives
  // "src/A/b.lua".
  return at == std::string::npos ? std::string() : p.substr(at + 1);
}

// Looks at the folder's direct entries only. A folder that is missing or cannot be read sets ec
// and gives false instead of throwing.
bool hasRojoProject(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (base::endsWith(it->path().filename().string(), ".project.json")) return true;
  }
  return false;
}

bool hasExternalFileSync(const std::string& folder) {
  auto text = base::readFile(base::joinPath(folder, ".kavrino.json"), 1 << 20);
  if (!text) return false;
  auto json = base::parseJson(*text);
  if (!json || !json->is_object()) return false;
  auto it = json->find("hasFileSync");
  // The value must be a JSON boolean; the string "yes" does not count.
  return it != json->end() && it->is_boolean() && it->get<bool>();
}

// The folder must be set, must not be the temporary root, and must carry a sync marker before the
// path itself is compared. The markers are looked up on disk at each call, so a project that gains
// or loses one is treated accordingly from the next write on.
bool isFileInProjectDir(ClaudeSession& s, const std::string& path) {
  if (s.projectDir.empty()) return false;
  std::string tempRoot = base::env::get("TMPDIR");
  if (tempRoot.empty()) tempRoot = "/tmp";
  if (s.projectDir == tempRoot) return false;
  if (!hasRojoProject(s.projectDir) && !hasExternalFileSync(s.projectDir)) return false;
  auto absFile = base::absPath(path);
  auto absProject = base::absPath(s.projectDir);
  if (!absFile || !absProject) return false;
  // The root folder needs its own case: adding the slash would give "//", which a path such as
  // "/src/a.lua" does not start with.
  if (*absFile == *absProject || *absProject == "/") return true;
  // Inside when the file lies below the folder; a sibling such as "<dir>-old" is outside.
  return base::startsWith(*absFile, *absProject + "/");
}

void trackWriteToolUse(ClaudeSession& s, const std::string& toolUseID, const std::string& toolName,
                       const base::Json& input) {
  // The local shared_ptr keeps the tracker and its mutex alive to the end of the call, even if the
  // session lets go of its own.
  std::shared_ptr<FileSyncDiffTracker> tracker = s.diffTracker;
  if (!tracker || !input.is_object()) return;
  std::string path = optString(input, "file_path");
  if (path.empty()) return;
  if (isTempPath(path) || !isFileInProjectDir(s, path)) return;
  // Only ".lua": the sync tools map exactly those files to Studio scripts.
  if (!base::endsWith(base::toLowerAscii(path), ".lua")) return;

  PendingWrite pending;
  pending.FilePath = path;
  // A file that cannot be read, usually because the tool is about to create it, leaves the
  // original empty, and the whole new text then shows as added.
  if (auto content = base::readFile(path)) pending.OriginalContent = std::move(*content);
  // Matches on part of the name, so "Edit" and "MultiEdit" both count and "Write" does not.
  pending.IsEdit = base::toLowerAscii(toolName).find("edit") != std::string::npos;
  if (pending.IsEdit) {
    pending.OldString = optString(input, "old_string");
    pending.NewString = optString(input, "new_string");
  }
  // Taken now because the content is moved into the map before the log line needs its length.
  size_t originalLen = pending.OriginalContent.size();
  {
    std::lock_guard lock(tracker->mu);
    // A repeated id replaces the earlier entry.
    tracker->pendingWrites[toolUseID] = std::move(pending);
  }
  KLOG_STDOUT("[DIFF_TRACKER] Tracking {} for tool_use_id={}, path={}, originalLen={}", toolName, toolUseID, path,
              originalLen);
}

// The entry leaves the map whatever the outcome, so each tracked write gives at most one diff and
// a failed result uses it up too. A result whose id was never tracked returns quietly, which is
// the normal case for other tools and files.
void processToolResult(ClaudeSession& s, const std::string& toolUseID, bool success, std::string_view toolUseResult) {
  std::shared_ptr<FileSyncDiffTracker> tracker = s.diffTracker;
  if (!tracker) return;
  PendingWrite pending;
  {
    std::lock_guard lock(tracker->mu);
    auto it = tracker->pendingWrites.find(toolUseID);
    if (it == tracker->pendingWrites.end()) return;
    pending = std::move(it->second);
    tracker->pendingWrites.erase(it);
  }
  const std::string& path = pending.FilePath;
  if (!success) {
    KLOG_STDOUT("[DIFF_TRACKER] Tool result was not successful for {}, skipping diff", path);
    return;
  }
  auto edited = base::readFile(path);
  if (!edited) {
    KLOG_STDOUT("[DIFF_TRACKER] Failed to read new content for {}: {}", path, edited.error().text());
    return;
  }
  if (*edited == pending.OriginalContent) {
    // The CLI writes the file itself right after it prints the tool use, so the copy taken
    // then may already hold the new text. The CLI's own record of what the tool replaced
    // tells that apart from a write that changed nothing; it gives line ends as "\n", so
    // a copy that differs from it only there was taken in time.
    auto before = cliOriginalContent(toolUseResult, path);
    // A late copy holds "local a = 2\n" while the record says "local a = 1\n", so the record takes
    // over. A copy "a\r\n" against a record "a\n" is equal once its line ends are converted, so it
    // stays and the write counts as unchanged.
    if (before && *before != base::replaceAll(pending.OriginalContent, "\r\n", "\n")) {
      KLOG_STDOUT("[DIFF_TRACKER] {} was already written when its tool use was read; using the CLI's original ({} bytes)",
                  path, before->size());
      pending.OriginalContent = std::move(*before);
    }
  }
  // Asked again because the original may just have been replaced; if it was not, the write changed
  // nothing.
  if (*edited == pending.OriginalContent) {
    KLOG_STDOUT("[DIFF_TRACKER] Content unchanged for {}, skipping diff", path);
    return;
  }
  KLOG_STDOUT("[DIFF_TRACKER] Generating diff for {} (original={} bytes, new={} bytes)", path,
              pending.OriginalContent.size(), edited->size());
  ScriptDiffHooks hooks = scriptDiffHooks();
  // Calling an empty std::function throws, so the three hooks a diff cannot do without are checked
  // together. The script type has a fallback and is checked where it is used.
  if (!hooks.generateDiffWithContext || !hooks.generateMessageID || !hooks.sendDiffToUIContext) {
    KLOG_STDOUT("[DIFF_TRACKER] Failed to send diff to UI for {}: script diffs are not available", path);
    return;
  }
  ScriptDiffFields diff;
  // Has to come before the two texts are moved into the diff below.
  diff.diff = hooks.generateDiffWithContext(pending.OriginalContent, *edited, kDiffContextLines);
  diff.fileName = base::baseName(path);
  diff.path = getRelativePathFromSrc(path);
  // A script outside any "/src/" folder is shown by its full path.
  if (diff.path.empty()) diff.path = path;
  diff.localPath = path;
  diff.scriptType = hooks.GetScriptTypeFromRojo ? hooks.GetScriptTypeFromRojo(s.projectDir, path) : "file";
  KLOG_STDOUT("[DIFF_TRACKER] Determined scriptType={} for {}", diff.scriptType, path);
  diff.isFileSync = true;
  diff.originalContent = std::move(pending.OriginalContent);
  diff.editedContent = std::move(*edited);
  std::string messageID = hooks.generateMessageID();
  if (auto sent = hooks.sendDiffToUIContext(s.sessionID, messageID, s.GetMessageIndex(), diff); !sent) {
    KLOG_STDOUT("[DIFF_TRACKER] Failed to send diff to UI for {}: {}", path, sent.error().text());
    return;
  }
  KLOG_STDOUT("[DIFF_TRACKER] Sent diff to UI for {}", path);
}

}  // namespace kavrino::claude
