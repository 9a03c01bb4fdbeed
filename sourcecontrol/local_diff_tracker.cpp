/*
 * Works out which local script files an item changed and posts a line diff for each. The start of
 * an item stores the text of the files it may write, under the item's key; its completion takes
 * that entry, reads the files again and compares. Without a stored entry the script mapping
 * supplies the earlier text. A posted text is recorded in the mapping, so a later completion that
 * finds the same text posts nothing.
 */
#include "sourcecontrol/local_diff_tracker.h"
#include "sourcecontrol/turn_end_collect.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/local_script_items.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/patch_apply.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {

// A replaceable global: observeCompleted posts through it, so assigning another function redirects
// the posts of every tracker in the process.
std::function<base::Status(const std::string&, const std::string&, int64_t, const DiffPost&)> localScriptDiffPoster =
    [](const std::string& sessionID, const std::string& messageID, int64_t messageIndex, const DiffPost& d) {
      return sendDiffToUIContext(nullptr, sessionID, messageID, messageIndex, d, false);
    };

namespace {

// Files in the temporary folder are read with no link anywhere below it; others (a
// user's project files) with no link at the file itself.
base::Result<std::string> readNoFollow(const std::string& path) { return readMirrorFileNoFollow(path); }

}  // namespace

// Mapped scripts come first, then hints no mapping covered, whose script is inferred from the
// path. With readFiles false no file is opened: mapped entries carry the mapping's text and
// inferred ones an empty text, so a later comparison shows such a file as wholly new.
std::vector<codexLocalScriptSnapshot> codexSnapshotLocalScriptEdits(const std::string& sessionID,
                                                                    const std::vector<std::string>& pathHintsIn,
                                                                    const std::vector<std::string>& scriptPathsIn,
                                                                    bool readFiles) {
  std::vector<std::string> hints = codexDedupeLocalScriptDiffStrings(pathHintsIn);
  std::vector<std::string> scriptPaths = codexDedupeLocalScriptDiffStrings(scriptPathsIn);
  std::vector<codexLocalScriptSnapshot> out;
  if (hints.empty() && scriptPaths.empty()) return out;

  std::set<std::string> added;
  std::set<std::string> covered;
  // The canonical path decides identity and the first match wins, so a script found by hint is not
  // added again by its script path. Recording the path forms in covered keeps the inference pass
  // below from reporting the same file twice.
  auto addMapped = [&](const std::string& path, const ScriptMapping& m) {
    std::string studio = canonicalizeStudioPath(path);
    if (studio.empty() || !added.insert(studio).second) return;
    codexLocalScriptSnapshot s;
    s.ScriptPath = studio;
    s.LocalPath = m.LocalPath;
    s.FileName = base::baseName(m.LocalPath);
    s.ScriptType = m.ScriptType.empty() ? inferScriptType(studio, s.FileName) : m.ScriptType;
    s.OriginalContent = m.OriginalContent;
    // The text on disk replaces the mapping's, which may be older; if the read fails, the
    // mapping's text stays.
    if (readFiles) {
      if (auto text = readNoFollow(m.LocalPath)) s.OriginalContent = std::move(*text);
    }
    out.push_back(std::move(s));
    covered.insert(studio);
    covered.insert(normalizeScriptMappingPathHint(m.LocalPath));
    if (auto rel = normalizeScriptMappingRelativePath(m.LocalPath); !rel.empty()) covered.insert(rel);
  };
  for (const auto& match : getScriptMappingsByLocalPathHints(sessionID, hints)) addMapped(match.ScriptPath, match.Mapping);
  for (const auto& sp : scriptPaths) {
    ScriptMapping m;
    std::string studio = canonicalizeStudioPath(sp);
    if (getScriptMapping(sessionID, studio, &m)) addMapped(studio, m);
  }

  // The map iterates in key order, so this list keeps the order in which the hints first appeared.
  std::vector<std::string> order;
  std::map<std::string, std::string> candidates;  // mirror-relative form → hint
  for (const auto& h : hints) {
    std::string hint = normalizeScriptMappingPathHint(h);
    std::string rel = normalizeScriptMappingRelativePath(h);
    if (hint.empty() || rel.empty() || covered.count(hint) || covered.count(rel)) continue;
    auto it = candidates.find(rel);
    if (it == candidates.end()) {
      candidates[rel] = h;
      order.push_back(rel);
    } else if (codexPreferLocalScriptPathCandidate(h, it->second)) {
      it->second = h;
    }
  }
  for (const auto& rel : order) {
    const std::string& hint = candidates[rel];
    codexInferredScript inferred;
    if (!codexInferLocalScriptMirror(hint, &inferred)) continue;
    codexLocalScriptSnapshot s;
    s.ScriptPath = inferred.studioPath;
    s.LocalPath = hint;
    s.FileName = inferred.fileName;
    s.ScriptType = inferred.scriptType;
    if (readFiles) {
      // A file that cannot be read, such as one the item has yet to create, keeps empty original
      // text.
      if (auto text = readNoFollow(hint)) s.OriginalContent = std::move(*text);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<codexLocalScriptSnapshot> codexSnapshotLocalScriptEditsForItem(const std::string& sessionID,
                                                                           const base::Json& item, bool readFiles) {
  std::string type = codexLocalScriptDiffItemType(item);
  std::vector<std::string> hints = codexExtractLocalScriptItemPathHints(item);
  std::vector<std::string> scriptPaths = codexExtractLocalScriptItemScriptPaths(item);
  if (type == "command_execution") {
    for (auto& h : codexExtractLocalScriptCommandPathHints(codexCommandFromItem(item))) hints.push_back(std::move(h));
  }
  // Checked before any snapshot is made, so an item unlikely to write costs no mapping lookup or
  // file read here.
  if (!codexLocalScriptDiffItemLikelyWrites(type, item, hints, scriptPaths)) return {};
  return codexSnapshotLocalScriptEdits(sessionID, hints, scriptPaths, readFiles);
}

std::vector<codexLocalScriptChange> codexLocalScriptChangesFromSnapshots(
    const std::vector<codexLocalScriptSnapshot>& snapshots) {
  std::vector<codexLocalScriptChange> out;
  for (const auto& s : snapshots) {
    if (base::trimSpace(s.LocalPath).empty()) continue;
    // A file that is gone or unreadable counts as no change, so a deletion produces no diff.
    auto text = readNoFollow(s.LocalPath);
    if (!text || *text == s.OriginalContent) continue;
    codexLocalScriptChange c;
    // Assigns only the base part, copying all snapshot fields at once; the edited text is added
    // next.
    static_cast<codexLocalScriptSnapshot&>(c) = s;
    c.EditedContent = std::move(*text);
    out.push_back(std::move(c));
  }
  return out;
}

// Has to run before the item writes, because the text read here becomes the "before" side. An
// empty result is not stored, and a second start with the same key replaces the first snapshots.
void codexLocalScriptDiffTracker::observeStarted(const std::string& sessionID, const base::Json& params,
                                                 const base::Json& item) {
  std::string key = codexLocalScriptDiffItemKey(params, item);
  if (key.empty()) return;
  auto snapshots = codexSnapshotLocalScriptEditsForItem(sessionID, item, true);
  if (!snapshots.empty()) snapshotsByItem[key] = std::move(snapshots);
}

// Returns the posted and the skipped counts. Files found unchanged are in neither.
std::pair<int, int> codexLocalScriptDiffTracker::observeCompleted(const std::string& sessionID, int64_t messageIndex,
                                                                  const base::Json& params, const base::Json& item) {
  std::string key = codexLocalScriptDiffItemKey(params, item);
  if (key.empty()) return {0, 0};
  std::vector<codexLocalScriptSnapshot> snapshots;
  if (auto it = snapshotsByItem.find(key); it != snapshotsByItem.end()) {
    // The entry is taken out even if the item turns out to have failed, so it serves one
    // completion and does not pile up.
    snapshots = std::move(it->second);
    snapshotsByItem.erase(it);
  }
  if (snapshots.empty()) snapshots = codexSnapshotLocalScriptEditsForItem(sessionID, item, false);
  if (snapshots.empty()) return {0, 0};
  if (codexLocalScriptDiffItemFailed(item)) return {0, static_cast<int>(snapshots.size())};
  auto changes = codexLocalScriptChangesFromSnapshots(snapshots);
  // If the file already held the edit when the start was observed, the stored text equals the new
  // one. Comparing with the mapping's text still finds that edit. A command is excluded, so one
  // that changed nothing does not report an older difference between file and mapping.
  if (changes.empty() && codexLocalScriptDiffItemType(item) != "command_execution") {
    changes = codexLocalScriptChangesFromSnapshots(codexSnapshotLocalScriptEditsForItem(sessionID, item, false));
  }
  int emitted = 0, skipped = 0;
  for (const auto& c : changes) {
    ScriptMapping m;
    bool mapped = getScriptMapping(sessionID, c.ScriptPath, &m);
    // An unmapped script has no record of its last posted text, so this check cannot skip it.
    if (mapped && m.LastLocalDiffContent == c.EditedContent) {
      ++skipped;
      continue;
    }
    DiffPost d;
    d.diff = generateDiffWithContext(c.OriginalContent, c.EditedContent, 4);
    // The two texts are known to differ here, so an empty diff means they exceed the line limit.
    if (d.diff.empty()) {
      ++skipped;
      continue;
    }
    d.scriptPath = c.ScriptPath;
    d.localPath = c.LocalPath;
    d.fileName = c.FileName;
    d.scriptType = c.ScriptType;
    d.originalContent = c.OriginalContent;
    d.editedContent = c.EditedContent;
    if (!localScriptDiffPoster(sessionID, generateMessageID(), messageIndex, d)) {
      ++skipped;
      continue;
    }
    // Recorded only after a successful post; marking earlier would make a later completion skip an
    // edit that was never shown.
    markScriptMappingLocalDiffContent(sessionID, c.ScriptPath, c.EditedContent);
    ++emitted;
  }
  return {emitted, skipped};
}

}  // namespace kavrino::sourcecontrol
