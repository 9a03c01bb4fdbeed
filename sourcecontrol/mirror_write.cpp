/*
 * Puts a script's text into its local file without losing text that another script of the same
 * chat keeps there. writeScriptToLocalFile derives the path, lets
 * repointScriptMappingsSharingLocalFile move the old file away, writes the new text and only then
 * stores the mapping and baseline. Moves use a rename that refuses to replace, so they don't
 * overwrite an existing file. Mappings are worked on as copies, so they are read again before the
 * store is changed.
 */
#include "sourcecontrol/mirror_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/rename.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

constexpr int kSiblingTries = 100;

struct Sharer {
  std::string path;
  ScriptMapping mapping;
};

// The nanoseconds are padded to nine digits, so stamps have a fixed width and sort by time, as in
// 20300102T030405.000000006.
std::string utcStamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, nanos);
}

// The folder that no-follow writes below a root start from: the mirror base for files in
// the mirror, else the root itself.
std::string writeBase(const std::string& root) {
  std::string base = mirrorBaseDir();
  std::string clean = base::cleanPath(root);
  // The added slash keeps a folder whose name merely begins like the mirror base from counting as
  // part of it.
  if (clean == base || base::startsWith(clean, base + "/")) return base;
  return clean;
}

// Drops a sharer: its mapping (when it still names the file), its marker, and a delete
// for the desktop.
void dropSharer(const std::string& sessionID, const Sharer& s, const std::string& localPath) {
  ScriptMapping current;
  // The sharer list is a snapshot, so a mapping that has since been pointed at another file is
  // left in place.
  if (getScriptMapping(sessionID, s.path, &current) && sameLocalScriptFile(current.LocalPath, localPath)) {
    removeScriptMapping(sessionID, s.path);
  }
  clearScriptAdoption(sessionID, s.path);
  sendSourceControlStateDeleteToUI(sessionID, s.path);
}

base::Error cannotMoveAside(const std::string& file, const std::string& sharer, const base::Error& cause) {
  return base::wrap(cause, fmt::format("local file {} also holds {} and could not be moved aside", file, sharer));
}

}  // namespace

// Inserts the stamp before the script suffix so the name keeps its type: with suffix .server.lua,
// Foo.server.lua becomes Foo.moved-STAMP.server.lua, and for n = 2 Foo.moved-STAMP-2.server.lua.
std::string localScriptSiblingCandidate(const std::string& path, const std::string& scriptType,
                                        const std::string& stamp, int n) {
  std::string suffix = scriptFileSuffix(scriptType);
  std::string stem, ext;
  // The comparison ignores the case of the path, and the result carries the suffix in its own
  // spelling. Without a match, only the plain extension is split off.
  if (base::endsWith(base::toLowerAscii(path), suffix)) {
    stem = path.substr(0, path.size() - suffix.size());
    ext = suffix;
  } else {
    ext = base::extName(path);
    stem = path.substr(0, path.size() - ext.size());
  }
  size_t slash = stem.rfind('/');
  std::string last = slash == std::string::npos ? stem : stem.substr(slash + 1);
  // Shortens only the last segment and leaves the folders alone, so that the stamp and extension
  // still fit in a file name.
  if (last.size() > 200) stem = stem.substr(0, stem.size() - last.size()) + capMirrorPathSegment(last);
  if (ext.size() > 32) ext = ".lua";
  return n == 0 ? fmt::format("{}.moved-{}{}", stem, stamp, ext) : fmt::format("{}.moved-{}-{}{}", stem, stamp, n, ext);
}

// Only looks for a free name and doesn't claim it; another process can take it before the caller
// does. lstat makes a dangling link count as taken.
base::Result<std::string> uniqueLocalScriptSibling(const std::string& path, const std::string& scriptType) {
  std::string stamp = utcStamp();
  for (int n = 0; n < kSiblingTries; ++n) {
    std::string candidate = localScriptSiblingCandidate(path, scriptType, stamp, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return base::fail(base::wrap(base::errnoError("lstat " + candidate, errno), "no free name next to " + path));
    }
  }
  return base::fail(base::Error(fmt::format("no free name next to {} after {} tries", path, kSiblingTries)));
}

// Returns where the file ended up, which may differ from the requested path, so callers must store
// the result and not their own target.
base::Result<std::string> relocateLocalScriptFile(const std::string& from, const std::string& to,
                                                  const std::string& scriptType) {
  // The keys ignore letter case, so a change from Foo.lua to foo.lua moves nothing and returns the
  // old path.
  if (sameLocalScriptFile(from, to)) return from;
  if (auto s = base::makeDirs(base::dirName(to), 0755); !s) return base::fail(s.error());
  auto moved = platform::renameNoReplace(from, to);
  if (moved) return to;
  if (!moved.error().hasKind("exists")) return base::fail(moved.error());
  // Taken: the next free sibling, found and claimed by the same no-replace rename.
  std::string stamp = utcStamp();
  // The stamp stays the same and n tells the tries apart. The rename itself is the test for a free
  // name, which leaves no gap between checking and claiming.
  for (int n = 0; n < kSiblingTries; ++n) {
    std::string candidate = localScriptSiblingCandidate(to, scriptType, stamp, n);
    auto r = platform::renameNoReplace(from, candidate);
    if (r) return candidate;
    if (!r.error().hasKind("exists")) return base::fail(base::wrap(r.error(), "no free name next to " + to));
  }
  return base::fail(base::Error(fmt::format("no free name next to {} after {} tries", to, kSiblingTries)));
}

// Frees localPath for scriptPath within one chat. There is only one file to hand on, so the first
// sharer by path order takes it and later ones find it gone and are dropped. An error stops the
// loop, but sharers already handled stay changed. A blank chat id has no mappings and succeeds at
// once.
base::Status repointScriptMappingsSharingLocalFile(const std::string& rawSessionID, const std::string& scriptPath,
                                                   const std::string& root, const std::string& localPath) {
  std::string sessionID(base::trimSpace(rawSessionID));
  if (sessionID.empty()) return {};
  std::string self = canonicalizeStudioPath(scriptPath);
  bool selfMapsFile = false;
  std::vector<Sharer> sharers;
  for (auto& [path, m] : scriptMappingsForSession(sessionID)) {
    if (!sameLocalScriptFile(m.LocalPath, localPath)) continue;
    if (canonicalizeStudioPath(path) == self) {
      selfMapsFile = true;
    } else {
      sharers.push_back({path, m});
    }
  }
  std::sort(sharers.begin(), sharers.end(), [](const Sharer& a, const Sharer& b) { return a.path < b.path; });
  for (const Sharer& s : sharers) {
    struct stat st {};
    // Checked anew for each sharer, because the previous round may have moved the file. With
    // sharers A and B, A takes the file and B is dropped here.
    if (::lstat(localPath.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::fail(base::errnoError("lstat " + localPath, errno));
      dropSharer(sessionID, s, localPath);
      continue;
    }
    // The script being written already maps this file, so its text isn't credited to the sharer:
    // it is kept under a sibling name, and no mapping points there.
    if (selfMapsFile) {
      auto kept = relocateLocalScriptFile(localPath, localScriptSiblingCandidate(localPath, s.mapping.ScriptType,
                                                                                 utcStamp(), 0),
                                          s.mapping.ScriptType);
      if (!kept) return base::fail(cannotMoveAside(localPath, s.path, kept.error()));
      KLOG("[SOURCECONTROL] dropped mapping sharing a local file path={} file={} kept_copy={}", base::goQuote(s.path),
           base::goQuote(localPath), base::goQuote(*kept));
      dropSharer(sessionID, s, localPath);
      continue;
    }
    std::string own = base::joinPath(root, studioPathToLocalPath(s.path, s.mapping.ScriptType));
    // When the sharer's own place is this same file, relocation would return without moving
    // anything and the coming write would replace the text, so a sibling name is used.
    if (sameLocalScriptFile(own, localPath)) own = localScriptSiblingCandidate(localPath, s.mapping.ScriptType, utcStamp(), 0);
    auto moved = relocateLocalScriptFile(localPath, own, s.mapping.ScriptType);
    if (!moved) return base::fail(cannotMoveAside(localPath, s.path, moved.error()));
    moveLocalScriptBaseline(localPath, *moved, {s.path}, s.path);
    ScriptMapping updated = s.mapping;
    updated.LocalPath = *moved;
    updated.PlaceID = codexMirrorPlaceOf(*moved);
    ScriptMapping current;
    // Stores the new place only if the mapping still names the old file, so a newer change isn't
    // undone.
    if (getScriptMapping(sessionID, s.path, &current) && sameLocalScriptFile(current.LocalPath, localPath)) {
      upsertScriptMapping(sessionID, s.path, updated);
    }
    if (updated.Adopted) recordScriptAdoption(sessionID, s.path, updated);
    sendSourceControlStateToUIContext(nullptr, sessionID, s.path, updated);
  }
  return {};
}

base::Result<std::string> writeScriptToLocalFile(const std::string& sessionID, const std::string& root,
                                                 const std::string& scriptPath, const std::string& scriptType,
                                                 const std::string& content) {
  std::string localPath = base::joinPath(root, studioPathToLocalPath(scriptPath, scriptType));
  std::string key = canonicalizeStudioPath(scriptPath);
  std::string base = writeBase(root);
  // Creates the folders (no-follow) before the sharers are moved off the file.
  if (auto s = base::makeDirs(base::dirName(base), 0755); !s) return base::fail(s.error());
  // Must come before the write, which would otherwise replace the text the sharers still map. If
  // it fails, nothing is written.
  if (auto s = repointScriptMappingsSharingLocalFile(sessionID, key, root, localPath); !s) return base::fail(s.error());
  if (auto s = base::atomicWriteFileBelow(base, localPath, content, {.mode = 0644, .syncData = false}); !s) {
    return base::fail(s.error());
  }
  // Starts from a fresh record, so Adopted, Restored and the last diffed content are passed with
  // their defaults. It is stored only after the write succeeded, so a failed write doesn't move
  // the baseline ahead of the file.
  ScriptMapping m;
  m.LocalPath = localPath;
  m.OriginalContent = content;
  m.ScriptType = scriptType;
  m.PlaceID = codexMirrorPlaceOf(localPath);
  upsertScriptMapping(sessionID, key, m);
  writeScriptBaselineRecord(key, scriptType, localPath, content);
  return localPath;
}

}  // namespace kavrino::sourcecontrol
