/*
 * Moves the unsaved local edit of a script that is gone from Studio out of the mirror, into a
 * folder laid out as root, mirror name, time stamp and relative path. codexRemovalCheckable and
 * codexScriptRemovalConfirmed decide whether the removal is certain; codexDropRemovedScript then
 * sets the file aside and clears the script's mapping, adoption, UI entry and baseline. The drop
 * does not confirm the removal itself, so the caller has to do that first. Setting a file aside
 * also prunes old events by age and number.
 */
#include "sourcecontrol/removed_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/user_dirs.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/place_check.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/turn_end_collect.h"

namespace kavrino::sourcecontrol {

namespace {

using RemovedClock = std::chrono::system_clock;

const char* kRemovedNoteText =
    "Studio no longer had this script when Kavrino tried to save this local edit (deleted, moved or renamed in "
    "Studio). The file next to this one is the unsaved edit.";

// Blank and "0" both mean that the place is unknown; "0" is turned into an empty string so callers
// need one test.
std::string knownPlace(const std::string& placeID) {
  std::string p = base::trimSpaceCopy(placeID);
  return p == "0" ? "" : p;
}

// A folder that can't be opened gives the same empty list as an empty one. O_NOFOLLOW refuses a
// link in the last part of the path.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  // On success the DIR owns fd and closedir closes it; only after a failed fdopendir must it be
  // closed by hand.
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// lstat looks at the entry itself, so a link to a folder does not count as a folder. st is filled
// for the caller's owner and time checks.
bool isRealDir(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

// Reverses codexRemovedScriptStamp: "20240305T070809.000000012Z" is 5 March 2024, 07:08:09 UTC,
// plus 12 ns. A name of another shape gives nullopt.
std::optional<RemovedClock::time_point> parseStamp(const std::string& name) {
  // YYYYMMDDTHHMMSS.NNNNNNNNNZ
  if (name.size() != 26 || name[8] != 'T' || name[15] != '.' || name[25] != 'Z') return std::nullopt;
  // Checking each digit first keeps signs and spaces away from stoi, which would accept them, and
  // letters, on which it could throw.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  for (size_t i = 16; i < 25; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = std::stoi(name.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(name.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(name.substr(6, 2));
  tm.tm_hour = std::stoi(name.substr(9, 2));
  tm.tm_min = std::stoi(name.substr(11, 2));
  tm.tm_sec = std::stoi(name.substr(13, 2));
  // Second 60 allows for a leap second. The day is not checked against its month: timegm carries
  // 31 February 2024 over to 2 March.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  time_t secs = ::timegm(&tm);
  return RemovedClock::time_point(std::chrono::duration_cast<RemovedClock::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(std::stoll(name.substr(16, 9)))));
}

// The temporary fallback root must be a real folder of this user, created private.
base::Status ensurePrivateRoot(const std::string& root) {
  // EEXIST is not a failure yet: the check below decides whether what is there is a real folder
  // owned by this user.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::Error(fmt::format("create {}: {}", root, std::strerror(errno))));
  }
  struct stat st {};
  if (!isRealDir(root, &st) || st.st_uid != ::getuid()) {
    return base::fail(base::Error(fmt::format("{} is not a private folder of this user", root)));
  }
  return {};
}

}  // namespace

std::string codexRemovedScriptStamp(RemovedClock::time_point t) {
  // floor rounds towards the past, so the nanoseconds stay non-negative even for times before
  // 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  ::gmtime_r(&tt, &tm);
  // The zero-padded widths give the 26 characters parseStamp requires and make stamps sort by time
  // as plain text.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, nanos);
}

bool codexRemovalCheckable(const codexUncommittedScriptChange& change) {
  return !knownPlace(change.PlaceID).empty() && codexStudioPathLookupParses(change.ScriptPath);
}

std::pair<bool, std::string> codexScriptRemovalConfirmed(const base::ContextPtr& ctx, const std::string& apiKey,
                                                         const std::string& placeBefore,
                                                         const codexUncommittedScriptChange& change) {
  std::string place = knownPlace(change.PlaceID);
  if (place.empty()) return {false, ""};
  auto [open, found] = codexStudioPlaceLookup(ctx, apiKey);
  if (!found) return {false, ""};
  if (base::trimSpaceCopy(open) != place) return {false, "it belongs to a different place than the one open in Studio"};
  // The place must match both before and now. For a change from place 42, a placeBefore of 42 and
  // 42 open now confirm the removal; a placeBefore of 7 does not, since the script may have been
  // looked for in the other place.
  return {base::trimSpaceCopy(placeBefore) == place, ""};
}

std::string codexRemovedScriptsDir() {
  std::string userdata = base::env::trimmed("KAVRINO_USERDATA");
  if (!userdata.empty()) return base::joinPath(userdata, "removed-scripts");
  std::string config = platform::userConfigDir();
  if (!config.empty()) return base::joinPath(base::joinPath(config, "kavrino"), "removed-scripts");
  return base::joinPath(base::tempDir(), "kavrino-removed-scripts");
}

void codexPruneRemovedScripts(const std::string& root, RemovedClock::time_point now) {
  struct event {
    std::string place, path;
    RemovedClock::time_point at;
  };
  std::vector<event> events;
  for (const std::string& placeName : listNames(root)) {
    std::string place = base::joinPath(root, placeName);
    struct stat st {};
    if (!isRealDir(place, &st)) continue;
    std::vector<std::string> names = listNames(place);
    // rmdir removes only an empty folder, so a place folder goes here or below, once its last
    // event is gone.
    if (names.empty()) {
      ::rmdir(place.c_str());
      continue;
    }
    for (const std::string& n : names) {
      std::string path = base::joinPath(place, n);
      struct stat est {};
      // Plain files and links at this level are skipped: they neither count towards the limit nor
      // get deleted.
      if (!isRealDir(path, &est)) continue;
      auto at = parseStamp(n);
      // A folder not named by a stamp is aged by its modification time.
      if (!at) {
        at = RemovedClock::time_point(std::chrono::duration_cast<RemovedClock::duration>(std::chrono::seconds(est.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(est.st_mtim.tv_nsec)));
      }
      events.push_back({place, path, *at});
    }
  }
  // Newest first across all place folders, so the number kept is shared by the whole root and not
  // counted per place.
  std::sort(events.begin(), events.end(), [](const event& a, const event& b) { return a.at > b.at; });
  for (size_t i = 0; i < events.size(); ++i) {
    // An event stays only when it is both among the newest kCodexRemovedScriptsKeep and young
    // enough.
    if (i < kCodexRemovedScriptsKeep && now - events[i].at <= kCodexRemovedScriptsMaxAge) continue;
    // With an error code remove_all reports failures without throwing, and the loop goes on to the
    // next event.
    std::error_code ec;
    std::filesystem::remove_all(events[i].path, ec);  // removes links, never follows them
    ::rmdir(events[i].place.c_str());
  }
}

base::Result<std::string> codexSetAsideRemovedScript(const codexUncommittedScriptChange& change) {
  std::string file = base::cleanPath(base::trimSpace(change.LocalPath));
  std::string root = codexMirrorRootOfLocalPath(file);
  std::string relative;
  // The slash is part of the comparison, so root "/m/a" does not match "/m/ab/x.lua"; for
  // "/m/a/b/x.lua" it gives "b/x.lua".
  if (!root.empty() && file.size() > root.size() + 1 && file.compare(0, root.size() + 1, root + "/") == 0) {
    relative = file.substr(root.size() + 1);
  }
  // Falling back to the bare file name keeps a leading ".." from leading the target out of its
  // stamp folder.
  if (relative.empty() || relative == "." || base::startsWith(relative, "..")) relative = base::baseName(file);
  auto now = RemovedClock::now();
  std::string removedRoot = codexRemovedScriptsDir();
  // Only the last fallback of codexRemovedScriptsDir, in the temporary folder, needs its owner
  // checked.
  if (removedRoot == base::joinPath(base::tempDir(), "kavrino-removed-scripts")) {
    if (auto st = ensurePrivateRoot(removedRoot); !st) return base::fail(st.error());
  }
  // Runs before the new event exists, so the root can hold one event more than the limit until the
  // next prune.
  codexPruneRemovedScripts(removedRoot, now);
  std::string target = base::joinPath(
      base::joinPath(base::joinPath(removedRoot, base::baseName(root)), codexRemovedScriptStamp(now)), relative);
  if (auto st = base::makeDirs(base::dirName(target), 0755); !st) return base::fail(st.error());
  // Any failed rename takes the copy path, not only one between volumes; a file that can't be read
  // then fails at the read.
  if (::rename(file.c_str(), target.c_str()) != 0) {
    // Another volume: copy into a target created exclusively, never through a link.
    auto data = readMirrorFileNoFollow(file);
    if (!data) return base::fail(data.error());
    if (auto st = createFileExclusiveAt(AT_FDCWD, target, *data, 0644); !st) return base::fail(st.error());
    if (::unlink(file.c_str()) != 0) {
      // The error text is built before the second unlink, which could change errno. Deleting the
      // copy leaves the edit in one place, its old one.
      base::Error err(fmt::format("remove {}: {}", file, std::strerror(errno)));
      ::unlink(target.c_str());
      return base::fail(err);
    }
  }
  base::Json note = base::Json::object();  // keys in alphabetical order
  note["baseline"] = change.BaselineContent;
  note["localPath"] = file;
  note["note"] = kRemovedNoteText;
  note["placeId"] = change.PlaceID;
  note["removedAt"] = base::rfc3339UTC(now);
  note["scriptPath"] = change.ScriptPath;
  note["scriptType"] = change.ScriptType;
  // The file has already moved, so a failed note must not turn the result into an error. The
  // replace handler keeps invalid UTF-8 in the baseline from making dump throw.
  try {
    base::AtomicWriteOptions opts;
    opts.mode = 0644;
    (void)base::atomicWriteFile(target + ".removed.json",
                                note.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace), opts);
  } catch (const std::exception&) {
  }
  return target;
}

std::pair<std::string, bool> codexDropRemovedScript(const std::string& sessionID,
                                                    const codexUncommittedScriptChange& change) {
  std::string local = base::trimSpaceCopy(change.LocalPath);
  std::string keptAt = local;
  // A file outside a mirror root stays where it is; only the records of it are cleared.
  if (!local.empty() && !codexMirrorRootOfLocalPath(local).empty()) {
    auto content = readMirrorFileNoFollow(local);
    // A missing file leaves nothing to move, so the cleanup goes on. Any other read error stops
    // here, with the records intact.
    if (!content && !content.error().hasKind("not_found")) return {"", false};
    if (content) {
      // The file must still hold the edit this change describes, compared without the placeholder.
      // If it was written again since, the newer text stays in the mirror and nothing is cleared.
      if (stripNewScriptPlaceholder(*content, change.BaselineContent).first != change.EditedContent) return {"", false};
      auto target = codexSetAsideRemovedScript(change);
      if (!target) {
        KLOG("[CODEX][AUTOCOMMIT] could not set aside the mirror file of a removed script path={} err={}",
             base::goQuote(change.ScriptPath), target.error().text());
        return {"", false};
      }
      keptAt = *target;
    }
  }
  // Cleared only once the file is dealt with, so each early return above leaves the mapping,
  // adoption and baseline as they were.
  removeScriptMapping(sessionID, change.ScriptPath);
  clearScriptAdoption(sessionID, change.ScriptPath);
  sendSourceControlStateDeleteToUI(sessionID, change.ScriptPath);
  if (!local.empty()) removeScriptBaseline(local);
  // After a move this is the new path; otherwise it is the trimmed local path, even when no file
  // was found there.
  return {keptAt, true};
}

}  // namespace kavrino::sourcecontrol
