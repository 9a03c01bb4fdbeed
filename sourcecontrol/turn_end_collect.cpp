/*
 * Gathers a chat's unsent script edits in three passes over one snapshot of its mappings and
 * mirror roots: old files of moved scripts, then mapped files, then a walk through the place
 * mirrors. The passes are tied together by two sets, one of Studio paths and one of local file
 * hints already accounted for, which keep the walk from reporting those scripts again. Their order
 * matters, because the first pass may rename an old file onto a mapped script's file, and the
 * second pass then reads it as that script's edit. A change with an empty BlockedKind may be sent;
 * the others carry a reason to show instead.
 */
#include "sourcecontrol/turn_end_collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "agentenv/session_manager.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/local_script_items.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/mirror_places.h"
#include "sourcecontrol/patch_apply.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {

namespace {

// A file stamped up to one second before the recorded move still counts as edited after it. With
// MovedAt at 12:00:05, a file from 12:00:04.0 is taken and one from 12:00:03.9 is passed over.
constexpr auto kCollectMoveMargin = std::chrono::seconds(1);

// Three cases can be told apart: nothing there (all false), a regular file or folder, and
// something else such as a link, which has exists set with regular and dir both false.
struct collectStat {
  bool exists = false;
  bool regular = false;
  bool dir = false;
  WallTime mtime{};
};

// Any lstat failure, not only a missing file, comes back as exists == false with the epoch as
// mtime.
collectStat lstatNoFollow(const std::string& path) {
  struct stat st {};
  collectStat out;
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.regular = S_ISREG(st.st_mode);
  out.dir = S_ISDIR(st.st_mode);
  // Seconds and nanoseconds are added before the cast, so the fraction of a second survives as far
  // as the clock's tick allows. The cutoff comparisons depend on it.
  out.mtime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

// Turns each read error into nullopt, so one unreadable file costs its own entry and not the whole
// collection.
std::optional<std::string> collectReadNoFollow(const std::string& path) {
  auto r = readMirrorFileNoFollow(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The reference is the baseline the caller compares the result with, so a file that differs from
// it only by the new-script placeholder counts as unedited.
std::string stripped(const std::string& text, const std::string& reference) {
  return stripNewScriptPlaceholder(text, reference).first;
}

// The form in which local files are compared between passes. Both hints and seenHints hold it, so
// a raw path must go through here before a lookup.
std::string pathHint(const std::string& path) { return normalizeScriptMappingPathHint(base::cleanPath(path)); }

// A null context counts as not done, so a caller without one gets a full run.
bool ctxDone(const base::ContextPtr& ctx) { return ctx && ctx->done(); }

// The Studio path lookups of a mapping's file name: the file is named after the script.
bool ownsFile(const std::string& key, const std::string& scriptPath, const std::string& scriptType) {
  // Appended, not "/" + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
  std::string suffix = "/";
  // Both sides are in key form. The leading slash makes the match start at a folder boundary:
  // without it a file below "oldsrc/" would match a script whose local path begins with "src/".
  suffix += localScriptFileKey(studioPathToLocalPath(scriptPath, scriptType));
  return base::endsWith(key, suffix);
}

// The slash after the root keeps a folder "100" from claiming the files of "1000".
bool underPlaceMirror(const std::string& file, const std::string& root) {
  std::string r = base::cleanPath(root);
  return codexIsPlaceMirrorRoot(r) && base::startsWith(base::cleanPath(file), r + "/");
}

}  // namespace

base::Result<std::string> readMirrorFileNoFollow(const std::string& path) {
  std::string root = base::cleanPath(base::tempDir());
  std::string clean = base::cleanPath(path);
  // The added slash matters here too: with "/tmp" as the temporary folder, "/tmpx/a.lua" goes to
  // the other reader.
  if (base::startsWith(clean, root + "/")) return readCodexMirrorFileNoFollow(clean);
  return readLocalScriptNoFollow(path);
}

// Compares the parent folder with the mirror base. For a base "/m", "/m/100" passes, while "/m"
// itself and "/m/100/src" fail.
bool codexIsPlaceMirrorRoot(const std::string& root) {
  std::string r = base::cleanPath(base::trimSpace(root));
  std::string name = base::baseName(r);
  if (name.empty() || name == "." || name == ".." || name == "/") return false;
  return base::dirName(r) == base::cleanPath(mirrorBaseDir());
}

std::pair<bool, bool> codexIsRegularFile(const std::string& path) {
  collectStat st = lstatNoFollow(path);
  return {st.regular, st.exists};
}

bool codexStudioPathLookupParses(const std::string& path) {
  std::vector<std::string> segments = splitStudioPath(base::trimSpace(path));
  if (segments.empty()) return false;
  for (const std::string& seg : segments) {
    std::string name = decodeStudioPathSegment(seg);
    // The test runs on the decoded name, so the quotes and brackets of the path syntax itself
    // don't count: ["Main Loop"] passes, but ["a\"b"] fails because the name holds a quote.
    if (name.empty() || name.find_first_of("\"[]\\") != std::string::npos) return false;
  }
  return true;
}

// Joins two sources, the roots derived from mapped files and the places noted for the chat, so a
// place counts even when no script in it is mapped.
std::vector<std::string> codexSessionMirrorRoots(const std::string& sessionID) {
  std::vector<std::string> candidates;
  for (const auto& [path, mapping] : scriptMappingsForSession(sessionID)) candidates.push_back(codexMirrorRootOf(path, mapping));
  std::string base = mirrorBaseDir();
  for (const std::string& place : codexMirrorPlacesForSession(sessionID)) candidates.push_back(base::joinPath(base, place));
  std::map<std::string, std::string> byFold;
  for (const std::string& c : candidates) {
    std::string t(base::trimSpace(c));
    if (t.empty()) continue;
    std::string root = base::cleanPath(t);
    if (!codexIsPlaceMirrorRoot(root)) continue;  // a mapping naming a project file is no root
    // The key ignores ASCII case and emplace keeps the first spelling, so "Abc" and "abc" give one
    // root, and a mapping's spelling wins over a noted place's.
    byFold.emplace(base::toLowerAscii(root), root);
  }
  std::vector<std::string> out;
  for (auto& [fold, root] : byFold) out.push_back(root);
  // The map was ordered by the lowercased key, so the real spellings need their own sort: "a" and
  // "B" come out of the map in that order but end as "B", "a".
  std::sort(out.begin(), out.end());
  return out;
}

codexScriptStateSnapshot captureCodexScriptState(const std::string& sessionID) {
  codexScriptStateSnapshot snap;
  std::string id(base::trimSpace(sessionID));
  // A blank id returns an empty snapshot without asking the stores.
  if (id.empty()) return snap;
  snap.Mappings = scriptMappingsForSession(id);
  snap.Roots = codexSessionMirrorRoots(id);
  return snap;
}

// Groups the mappings by file key first, then looks in each group for the single script whose
// derived file name fits the file.
std::map<std::string, std::string> codexSharedLocalFileOwners(const std::map<std::string, ScriptMapping>& mappings) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [path, m] : mappings) {
    if (base::trimSpace(m.LocalPath).empty()) continue;
    groups[localScriptFileKey(m.LocalPath)].push_back(path);
  }
  std::map<std::string, std::string> owners;
  for (const auto& [key, paths] : groups) {
    // A file with one mapping gets no entry, so a failed lookup in the result means the file isn't
    // shared.
    if (paths.size() < 2) continue;
    std::string owner;
    int matches = 0;
    for (const std::string& p : paths) {
      if (ownsFile(key, p, mappings.at(p).ScriptType)) {
        owner = p;
        ++matches;
      }
    }
    // An empty owner blocks every script on the file. If Owner and Other share Owner's file, there
    // is one match and Owner keeps it; if P and Q share a file named after neither, there are none
    // and both are blocked.
    owners[key] = matches == 1 ? owner : "";
  }
  return owners;
}

std::pair<std::set<std::string>, std::set<std::string>> codexActiveOtherChats(const std::string& sessionID) {
  std::map<std::string, std::map<std::string, ScriptMapping>> others = scriptMappingsOfOtherSessions(sessionID);
  for (const std::string& id : codexSessionsWithMirrorPlaces()) {
    // Chats that have noted places but no mappings join with an empty mapping list, so that their
    // places are still protected.
    if (id != sessionID) others.try_emplace(id);
  }
  std::set<std::string> paths, places;
  for (const auto& [id, mappings] : others) {
    auto s = agentenv::sessionManager().Get(id);
    // Chats the session manager doesn't know, or that are idle, hold nothing back.
    if (!s || !s->IsProcessingRequest()) continue;
    for (const auto& [path, m] : mappings) paths.insert(canonicalizeStudioPath(path));
    // Base names are stored because the walk labels its changes with the base name of the root,
    // and the two are compared directly.
    for (const std::string& root : codexSessionMirrorRoots(id)) places.insert(base::baseName(root));
  }
  return {paths, places};
}

codexChangeList collectMappedScriptChangesContext(const base::ContextPtr& ctx,
                                                  const std::map<std::string, ScriptMapping>& mappings) {
  codexChangeList out;
  std::map<std::string, std::string> owners = codexSharedLocalFileOwners(mappings);
  for (const auto& [path, m] : mappings) {  // std::map: ascending byte order
    // Stopping here returns what was gathered so far. This function doesn't report the cut;
    // collectCodexTurnEndChangesContext asks the context again at its end.
    if (ctxDone(ctx)) break;
    if (base::trimSpace(m.LocalPath).empty()) continue;
    codexUncommittedScriptChange c;
    c.ScriptPath = path;
    c.LocalPath = m.LocalPath;
    c.ScriptType = m.ScriptType;
    auto owner = owners.find(localScriptFileKey(m.LocalPath));
    // Ownership is settled before the file is read. Otherwise one edit to a shared file would be
    // reported as an edit of each script mapped to it.
    if (owner != owners.end() && owner->second != path) {
      c.BlockedKind = "unconfirmed";
      c.BlockedReason = "its local file now belongs to another script, so it wasn't saved";
      out.push_back(std::move(c));
      continue;
    }
    auto [regular, exists] = codexIsRegularFile(m.LocalPath);
    if (regular) {
      std::optional<std::string> content = collectReadNoFollow(m.LocalPath);
      if (!content) continue;
      std::string text = stripped(*content, m.OriginalContent);
      if (text == m.OriginalContent) continue;
      c.BaselineContent = m.OriginalContent;
      // The edit is reported without the placeholder, the same text that was just compared with
      // the baseline.
      c.EditedContent = std::move(text);
      c.LastLocalDiffContent = m.LastLocalDiffContent;
      c.Adopted = m.Adopted;
      c.PlaceGuard = m.Adopted || m.Restored;
      c.PlaceID = scriptMappingPlaceID(m);
      out.push_back(std::move(c));
    } else if (exists) {
      // Folders and links land here. A missing file matches neither branch, so deleting a local
      // file doesn't turn into an edit to empty text.
      c.BlockedKind = "unconfirmed";
      c.BlockedReason = "it isn't a regular file, so it wasn't checked";
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::function<codexChangeList(const base::ContextPtr&, const std::map<std::string, ScriptMapping>&)>
    codexMappedChangesCollector = collectMappedScriptChangesContext;

// Looks for each moved script's old file below the candidate roots. A file changed since the move
// is dropped if the new file already has its text, renamed onto the new file if that one is
// unedited, and otherwise reported as blocked. Files it reads are added to hints, which the caller
// later hands to the walk.
codexChangeList codexClaimEditsAtMovedAwayPaths(const std::string& sessionID,
                                                const std::map<std::string, ScriptMapping>& mappings,
                                                const std::vector<std::string>& roots, std::set<std::string>& hints,
                                                const std::set<std::string>& otherPaths) {
  codexChangeList out;
  for (const auto& [oldPath, record] : scriptsMovedAway(sessionID)) {
    // An old path that is mapped again belongs to a current script, and one in otherPaths is in
    // another chat's hands, so neither is claimed.
    if (mappings.count(oldPath) || otherPaths.count(oldPath)) continue;
    auto newIt = mappings.find(record.To);
    const ScriptMapping* newMapping = newIt == mappings.end() ? nullptr : &newIt->second;
    // The type decides the local file name. The current mapping's type comes first, and the one
    // recorded at the move serves when there is no mapping or its type is blank.
    std::string scriptType(base::trimSpace(newMapping ? newMapping->ScriptType : ""));
    if (scriptType.empty()) scriptType = record.ScriptType;
    std::string oldRel = studioPathToLocalPath(oldPath, scriptType);

    std::vector<std::string> candidates;
    if (newMapping) {
      std::string local = base::cleanPath(newMapping->LocalPath);
      std::string suffixKey = localScriptFileKey(studioPathToLocalPath(record.To, scriptType));
      std::string lower = base::toLowerAscii(local);
      if (suffixKey.size() + 1 < lower.size() && base::endsWith(lower, "/" + suffixKey)) {
        // ASCII lowercasing keeps the length, so the cut fits the original spelling. From
        // "/m/100/src/Workspace/B.server.lua" (33 characters) the 26 of
        // "src/Workspace/B.server.lua" and one slash are taken off, leaving "/m/100".
        std::string root = local.substr(0, local.size() - suffixKey.size() - 1);
        if (codexIsPlaceMirrorRoot(root)) candidates.push_back(root);
      }
    }
    for (const std::string& r : roots) {
      if (codexIsPlaceMirrorRoot(r)) candidates.push_back(r);
    }

    std::set<std::string> seen;
    for (const std::string& root : candidates) {
      std::string oldFile = base::joinPath(root, oldRel);
      std::string hint = pathHint(oldFile);
      // A hint that is already present marks a file of a mapped script or an earlier claim.
      // Renaming it would take the file away from its present script.
      if (!seen.insert(hint).second || hints.count(hint)) continue;
      collectStat st = lstatNoFollow(oldFile);
      if (!st.regular || st.mtime < record.MovedAt - kCollectMoveMargin) continue;
      std::optional<std::string> oldText = collectReadNoFollow(oldFile);
      if (!oldText) continue;
      // Added only after a successful read, and before the outcomes below, so the walk skips the
      // file whichever of them applies.
      hints.insert(hint);

      if (newMapping && !sameLocalScriptFile(newMapping->LocalPath, oldFile)) {
        std::optional<std::string> newText = collectReadNoFollow(newMapping->LocalPath);
        if (newText && *newText == *oldText) continue;  // the edit is already there
        // Both ends of the rename must lie in a place mirror, so a mapping that points at a
        // project file isn't overwritten.
        bool bothMirrors = underPlaceMirror(oldFile, root) &&
                           underPlaceMirror(newMapping->LocalPath, codexMirrorRootOfLocalPath(newMapping->LocalPath));
        // The rename replaces the target, so it happens only when the moved script's file could be
        // read and still equals its baseline. Otherwise that script's own edits would be lost.
        if (newText && bothMirrors && stripped(*newText, newMapping->OriginalContent) == newMapping->OriginalContent) {
          if (::rename(oldFile.c_str(), newMapping->LocalPath.c_str()) == 0) {
            // The record describes a file that is no longer at this path. The text now sits in the
            // moved script's file, where the mapped pass finds it different from the baseline and
            // reports it.
            removeScriptBaseline(oldFile);
            KLOG("[CODEX][AUTOCOMMIT] edit at a moved script's old local file given to it from={} to={} file={}",
                 base::goQuote(oldPath), base::goQuote(record.To), base::goQuote(oldFile));
            continue;
          }
          // After a failed rename control goes on to the blocked report below, so the edit is
          // still made known.
          KLOG("[CODEX][AUTOCOMMIT] could not give old-file edit to moved script from={} to={} err={}",
               base::goQuote(oldPath), base::goQuote(record.To), std::strerror(errno));
        }
      }
      std::string shortName;
      {
        // Only the message uses this name: "game.Workspace.D" becomes "D".
        std::vector<std::string> segs = splitStudioPath(record.To);
        shortName = segs.empty() ? record.To : decodeStudioPathSegment(segs.back());
      }
      codexUncommittedScriptChange c;
      c.ScriptPath = oldPath;
      c.LocalPath = oldFile;
      c.ScriptType = scriptType;
      c.EditedContent = *oldText;
      c.FromMirror = true;
      c.PlaceID = codexMirrorPlaceOf(oldFile);
      c.BlockedKind = "unconfirmed";
      c.BlockedReason = newMapping ? "it was edited at its old local file after it was moved to " + record.To +
                                         ", which has its own edits; re-apply the change in " + shortName +
                                         "'s local file"
                                   : "it was edited at its old local file after it was moved to " + record.To +
                                         "; re-read " + shortName + " and re-apply the change there";
      out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {

// Serves one root. The sets and the output are references shared by all roots of a collection,
// while visited and stopped start afresh, so each root has its own entry limit. It must not
// outlive the variables it refers to.
struct mirrorWalk {
  const base::ContextPtr& ctx;
  std::set<std::string>& knownPaths;
  const std::set<std::string>& hints;
  const std::set<std::string>& otherPaths;
  std::set<std::string>& seenHints;
  WallTime since;
  std::string place;
  codexChangeList& out;
  int visited = 0;
  bool stopped = false;

  // Depth first, names in byte order, links never followed.
  void walk(const std::string& dir, int depth = 0) {
    if (!visit()) return;
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after its status was
    // taken.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed here.
    if (!d) {
      ::close(fd);
      return;
    }
    // The whole listing is read and the stream closed before going deeper, so nested folders don't
    // each keep a descriptor open.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (stopped) return;
      std::string path = dir + "/" + n;
      collectStat st = lstatNoFollow(path);
      // A link to a folder has dir == false, so it is handled as a file and not entered.
      if (st.dir) {
        if (depth >= base::kMaxTreeDepth) {
          KLOG("[CODEX][AUTOCOMMIT] turn-end scan skipped {}", base::folderTooDeepText(path));
          continue;
        }
        walk(path, depth + 1);
        continue;
      }
      // Counts files only; a subfolder is counted at the start of its own walk, so no entry counts
      // twice.
      if (!visit()) return;
      if (!st.exists) continue;  // gone since the listing
      file(path, n, st);
    }
  }

  bool visit() {
    if (stopped) return false;
    // The count rises before the comparison, so entry 20000 is still handled and entry 20001 stops
    // the walk. stopped then stays set, which ends the loops on all levels above.
    if (ctxDone(ctx) || ++visited > kCodexMirrorScanMaxEntries) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Decides what a recently changed .lua file is: the script named by its baseline record, else
  // the one inferred from its location, else just the file. Each change made here is blocked,
  // because none of these files belongs to a mapping of the snapshot.
  void file(const std::string& path, const std::string& name, const collectStat& st) {
    // The last four characters are compared without regard to case, so "Main.LUA" passes and
    // "Other.luau", which ends in "luau", doesn't.
    if (name.size() < 4 || !base::equalFoldAscii(std::string_view(name).substr(name.size() - 4), ".lua")) return;
    // Old files are skipped first: most of a large mirror is old, and the hint costs more.
    if (st.mtime < since) return;
    std::string hint = pathHint(path);
    if (!seenHints.insert(hint).second || hints.count(hint)) return;
    codexUncommittedScriptChange c;
    c.LocalPath = path;
    c.FromMirror = true;
    c.PlaceID = place;
    c.BlockedKind = "unconfirmed";
    if (!st.regular) {
      // No Studio path is worked out for such an entry, so its local path stands in, and its
      // content is left unread.
      c.ScriptPath = path;
      c.BlockedReason = "it isn't a regular file, so it wasn't checked";
      out.push_back(std::move(c));
      return;
    }
    std::optional<std::string> content = collectReadNoFollow(path);
    if (!content) return;
    scriptBaselineRecord rec;
    if (loadScriptBaseline(path, &rec)) {
      std::string canonical = canonicalizeStudioPath(rec.scriptPath);
      // A known script has been dealt with by the mapped pass or by an earlier file, even if this
      // copy lies in another place's folder.
      if (knownPaths.count(canonical)) return;
      if (stripped(*content, rec.baseline) == rec.baseline) return;
      if (otherPaths.count(canonical)) return;
      c.ScriptPath = canonical;
      c.ScriptType = rec.scriptType.empty() ? inferScriptType(canonical, name) : rec.scriptType;
      c.BaselineContent = rec.baseline;
      c.EditedContent = *content;
      c.BlockedReason = "it wasn't read from Studio in this chat";
      // Further files recorded for the same script, in this root or a later one, are then passed
      // over.
      knownPaths.insert(canonical);
      out.push_back(std::move(c));
      return;
    }
    codexInferredScript inferred;
    bool found = codexInferLocalScriptMirror(path, &inferred) && !inferred.studioPath.empty();
    if (found) {
      std::string canonical = canonicalizeStudioPath(inferred.studioPath);
      if (knownPaths.count(canonical) || otherPaths.count(canonical)) return;
    }
    // With no record there is no baseline to compare with, so the modification time alone makes
    // the file a change, and BaselineContent and BlockedReason stay empty.
    c.ScriptPath = found ? inferred.studioPath : path;
    c.ScriptType = found ? inferred.scriptType : "";
    c.EditedContent = *content;
    out.push_back(std::move(c));
  }
};

}  // namespace

// Walks the "src" folder of each root in turn. A root that hits its limit marks the result
// incomplete, but the roots after it are still walked. knownPaths grows along the way.
std::pair<codexChangeList, bool> collectPlaceMirrorScriptChangesContext(const base::ContextPtr& ctx,
                                                                         const std::vector<std::string>& roots,
                                                                         std::set<std::string>& knownPaths,
                                                                         const std::set<std::string>& hints,
                                                                         const std::set<std::string>& otherPaths,
                                                                         WallTime since) {
  codexChangeList out;
  std::set<std::string> seenHints;
  bool incomplete = false;
  for (const std::string& root : roots) {
    if (!codexIsPlaceMirrorRoot(root)) continue;
    std::string src = base::joinPath(root, "src");
    // The status is that of "src" itself, so a link in its place is passed over.
    if (!lstatNoFollow(src).dir) continue;
    mirrorWalk w{ctx, knownPaths, hints, otherPaths, seenHints, since, base::baseName(base::cleanPath(root)), out};
    w.walk(src);
    if (w.stopped) incomplete = true;
  }
  // Entries without a Studio path sort by their local path, so absolute paths come before
  // "game...". Equal paths keep the order of the walk.
  std::stable_sort(out.begin(), out.end(),
                   [](const codexUncommittedScriptChange& a, const codexUncommittedScriptChange& b) {
                     return a.ScriptPath < b.ScriptPath;
                   });
  return {out, incomplete};
}

std::pair<codexChangeList, bool> collectCodexTurnEndChangesContext(const base::ContextPtr& ctx,
                                                                    const std::string& sessionID,
                                                                    const codexScriptStateSnapshot& snapshot,
                                                                    WallTime since) {
  auto [otherPaths, otherPlaces] = codexActiveOtherChats(sessionID);
  std::set<std::string> knownPaths, hints;
  for (const auto& [path, m] : snapshot.Mappings) {
    // Stored in canonical form because the walk looks up canonical paths.
    knownPaths.insert(canonicalizeStudioPath(path));
    hints.insert(pathHint(m.LocalPath));
  }
  // Has to run before the mapped pass, which reads the files it may have renamed, and before the
  // walk, which needs the hints it adds.
  codexChangeList result = codexClaimEditsAtMovedAwayPaths(sessionID, snapshot.Mappings, snapshot.Roots, hints, otherPaths);
  for (codexUncommittedScriptChange& c : collectMappedScriptChangesContext(ctx, snapshot.Mappings)) {
    if (otherPaths.count(canonicalizeStudioPath(c.ScriptPath))) {
      collectStat st = lstatNoFollow(c.LocalPath);
      // The other chat's edits would otherwise show up as this chat's. Only a file changed at or
      // after the cutoff is reported; an older or missing one, or any file when there is no
      // cutoff, is left to that chat.
      if (since == WallTime{} || !st.exists || st.mtime < since) continue;
      c.BlockedKind = "not_sent";
      c.BlockedReason = "another chat is still editing it";
    }
    result.push_back(std::move(c));
  }
  // Without a cutoff every file in the mirrors would count as changed, so the walk is left out.
  if (since == WallTime{}) return {result, false};
  auto [mirror, mirrorIncomplete] =
      collectPlaceMirrorScriptChangesContext(ctx, snapshot.Roots, knownPaths, hints, otherPaths, since);
  for (codexUncommittedScriptChange& c : mirror) {
    if (otherPlaces.count(c.PlaceID)) {
      // Replaces the reason set by the walk, since the other chat's work is what holds the file
      // back now.
      c.BlockedKind = "not_sent";
      c.BlockedReason = "another chat is still working in this place";
    }
    result.push_back(std::move(c));
  }
  // The context is asked again because the mapped pass may have been cut short without saying so.
  return {result, mirrorIncomplete || ctxDone(ctx)};
}

std::function<codexTurnEndSnapshot(const base::ContextPtr&, const std::string&, WallTime)> codexTurnEndCollector =
    [](const base::ContextPtr& ctx, const std::string& sessionID, WallTime since) {
      auto [changes, incomplete] =
          collectCodexTurnEndChangesContext(ctx, sessionID, captureCodexScriptState(sessionID), since);
      return codexTurnEndSnapshot{std::move(changes), incomplete};
    };

}  // namespace kavrino::sourcecontrol
