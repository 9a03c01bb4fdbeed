/*
 * Takes Studio's answer to a script request and puts its text in the chat's local mirror file
 * without losing edits already there. handleRequestScriptResponse checks the answer and the
 * target, then, under a per-file lock, asks requestScriptLocalEditDecision what to do, makes a
 * backup if told to, checks that the file has not changed and writes it. If the file has to stay
 * as it is, the agent gets a reply that says why. gKeptDigest remembers which edits were already
 * kept once, so a repeated request with an unchanged file loads Studio's version. Backups go into
 * stamped folders that are pruned by count and age.
 */
#include "sourcecontrol/request_script.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/dir_root.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/proxy.h"
#include "sourcecontrol/agent_contract.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/mirror_write.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

constexpr std::string_view kBackupFolder = "unsaved-edits";
constexpr auto kBackupMaxAge = std::chrono::hours(24 * 14);
constexpr std::string_view kNotRealBackupDir = "unsaved-edits backup path is a link or not a directory";

std::mutex gKeptMu;                              // requestScriptKeptEditsMu
// Maps session and script path to the SHA-256 of the local bytes last kept for the chat. A request
// that finds the same digest again is taken as consent to replace them.
std::map<std::string, std::string> gKeptDigest;  // guarded by gKeptMu

// One lock per local file (striped): decide, write, mapping and baseline of one request
// happen together, so two requests of one script cannot mix one's file text with the
// other's baseline.
std::mutex& localFileLock(const std::string& localFile) {
  // Two files may hash to the same one of the 64 locks, which only makes one wait for the other.
  // The mutex is not recursive, so code holding it must not ask for a file lock again.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(localScriptFileKey(localFile)) % locks.size()];
}

// The NUL byte ends the session part, so clearing session "a" by prefix cannot hit the keys of
// session "ab".
std::string requestScriptKeptKey(const std::string& sessionID, const std::string& studioPath) {
  return base::trimSpaceCopy(sessionID) + '\0' + canonicalizeStudioPath(studioPath);
}

// A link at the mirror path counts as no file: the write replaces the link, never its
// target, and the target's text is never read.
bool absentForRequest(const base::Error& err) {
  return localFileConfirmedAbsent(err) || err.sysErrno() == ELOOP;
}

// Returns the text this chat last had as the original of the script, but only if the file belongs
// to that script alone. No result means the local text cannot be shown to be the chat's own edit,
// and the caller then backs it up instead of keeping it.
std::optional<std::string> requestScriptOwnBaseline(const std::string& sessionID, const std::string& canonicalPath,
                                                    const std::string& localFile) {
  if (base::trimSpace(sessionID).empty()) return std::nullopt;
  auto table = scriptMappingsForSession(sessionID);
  const ScriptMapping* mine = nullptr;
  // The loop goes on after finding the script's own entry, because a later entry may still point
  // to the same file.
  for (const auto& [path, m] : table) {
    if (path == canonicalPath) {
      mine = &m;
    } else if (sameLocalScriptFile(m.LocalPath, localFile)) {
      return std::nullopt;  // shared with another script of the chat
    }
  }
  if (mine != nullptr) {
    if (sameLocalScriptFile(mine->LocalPath, localFile)) return mine->OriginalContent;
    // A mapping to another file ends the search; the adopted mapping is consulted only when the
    // chat has none of its own for this script.
    return std::nullopt;
  }
  ScriptMapping adopted;
  if (adoptedScriptMapping(sessionID, canonicalPath, &adopted) && sameLocalScriptFile(adopted.LocalPath, localFile)) {
    return adopted.OriginalContent;
  }
  return std::nullopt;
}

// Fixed-width UTC name that parseBackupStamp can read back. The fraction is padded to nine digits,
// so 500 ns past the second becomes ".000000500Z".
std::string backupStamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return fmt::format("{}.{:09d}Z", buf, ns % 1000000000);
}

// Accepts just the 26-character form that backupStamp writes: 8 date digits, T, 6 time digits, a
// dot, 9 fraction digits and Z. Pruning deletes only folders whose names pass here, so loosening
// this check widens what can be deleted.
std::optional<std::chrono::system_clock::time_point> parseBackupStamp(std::string_view name) {
  // 20250102T030405.000000500Z
  if (name.size() != 26 || name[8] != 'T' || name[15] != '.' || name[25] != 'Z') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  for (size_t i = 16; i < 25; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  }
  // stoi cannot throw here: the characters were checked to be digits, and the longest field, nine
  // digits, still fits an int.
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(name.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, matching gmtime_r in backupStamp; mktime would shift the age
  // by the local time zone.
  std::time_t secs = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::nanoseconds(num(16, 9));
}

// Sole owner of a file descriptor, with -1 meaning none. Moving hands the descriptor over and
// leaves -1 behind, so it is closed once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating when missing) the real folder `name` below dirfd without following a
// link; a link or non-folder there is refused.
base::Result<Fd> openBackupDirAt(int dirfd, const std::string& name, bool create) {
  // EEXIST is no failure, since an existing folder is reused. It is also what a link or a plain
  // file of that name gives, and the open below tells those apart.
  if (create && ::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(base::errnoError("mkdir " + name, errno));
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Which of the two codes a link yields with O_DIRECTORY and O_NOFOLLOW depends on the
    // platform, so both lead to the same message.
    if (errno == ELOOP || errno == ENOTDIR) return base::fail(std::string(kNotRealBackupDir));
    return base::fail(base::errnoError("open " + name, errno));
  }
  return Fd(fd);
}

// Deletes stamped folders beyond the newest 50 or older than 14 days. It expects a freshly opened
// handle: dup shares the read position, so a handle already read to its end would list nothing.
void pruneBackupsAt(int rootfd, std::chrono::system_clock::time_point now) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and rootfd stays open for the caller.
  int fd = ::dup(rootfd);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> stamps;
  while (dirent* e = ::readdir(dir)) {
    auto at = parseBackupStamp(e->d_name);
    if (!at) continue;
    struct stat st{};
    // Links and plain files are passed over even when their name is a valid stamp.
    if (::fstatat(rootfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    stamps.emplace_back(*at, e->d_name);
  }
  ::closedir(dir);
  // Newest first, so the index is the rank by age: of 52 recent folders, those at index 50 and 51
  // are removed.
  std::sort(stamps.begin(), stamps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  base::DirRoot backups(::dup(rootfd));
  for (size_t i = 0; i < stamps.size(); ++i) {
    if (i >= kMaxUnsavedEditBackups || now - stamps[i].first > kBackupMaxAge) {
      (void)base::rootRemoveAll(backups, stamps[i].second);
    }
  }
}

// Builds the reply for a file that was left alone. The path record, the UI mapping and the file
// contract are still sent, because the agent goes on working with the local file even though
// nothing was written.
mcpwire::Response requestScriptKeptEditsResponse(mcp::MCPProxy& proxy, const std::string& studioPath,
                                                 const std::string& scriptType, const std::string& localFile,
                                                 requestScriptKeptReason reason, mcpwire::Response resp) {
  recordLocalScriptGamePath(localFile, studioPath);
  sendPathMappingToUI(proxy.sessionID(), localFile, studioPath, scriptType);
  if (ScriptMapping m; getScriptMapping(proxy.sessionID(), studioPath, &m)) {
    sendSourceControlStateToUIContext(nullptr, proxy.sessionID(), studioPath, m);
  }
  std::string lead;
  switch (reason) {
    case keptBackupFailed:
      lead =
          "Script NOT reloaded: the Local file differs from Studio's current version, and Kavrino could not keep a "
          "safe copy of it, so it was left as it is (nothing was overwritten). Read the Local file before editing "
          "it. Its content may not match Studio: if a commit is rejected as a conflict, tell the user this script "
          "could not be reloaded.";
      break;
    case keptChangedWhileLoading:
      lead =
          "Script NOT reloaded: the Local file was changed by another edit while Studio's version was being loaded, "
          "so it was left as it is (nothing was overwritten). Read the Local file as it is now. To load Studio's "
          "version, call kavrino_sourcecontrol_requestscript again.";
      break;
    case keptUnreadable:
      lead =
          "Script NOT reloaded: Kavrino could not read the existing Local file (it may be locked or not a regular "
          "file), so it could not keep a copy and left it as it is (nothing was overwritten). Tell the user this "
          "script could not be opened for editing, and that the Local file below may need to be closed in other "
          "programs first; then call kavrino_sourcecontrol_requestscript again.";
      break;
    // Stands for keptUnsavedEdits. The promise that asking again without changing the file loads
    // Studio's version rests on the digest stored by requestScriptLocalEditDecision.
    default:
      lead =
          "Script kept for editing: the Local file still holds your unsaved edits, and Studio still has the version "
          "you read, so nothing was overwritten. The Local file already contains your changes: do not re-apply "
          "them. Read it if you need to check, edit further if needed, then save with the commit call below. To "
          "throw these edits away and load Studio's version instead, call kavrino_sourcecontrol_requestscript "
          "again for this path without changing the file (a copy of the edits is kept).";
  }
  auto contract = sourceControlAgentFileContract(studioPath, localFile);
  return withAgentFileContract(std::move(resp), sourceControlAgentFileContractText(lead, contract), contract);
}

}  // namespace

// ENOTDIR counts too: when a parent in the path is not a folder, the file cannot exist. Other
// errors, such as denied access, prove nothing, and the file is then treated as unreadable instead
// of missing.
bool localFileConfirmedAbsent(const base::Error& err) {
  return err.hasKind("not_found") || err.sysErrno() == ENOENT || err.sysErrno() == ENOTDIR;
}

void forgetRequestScriptKept(const std::string& sessionID, const std::string& studioPath) {
  std::lock_guard lock(gKeptMu);
  gKeptDigest.erase(requestScriptKeptKey(sessionID, studioPath));
}

void forgetRequestScriptKeptForSession(const std::string& sessionID) {
  std::string prefix = base::trimSpaceCopy(sessionID) + '\0';
  std::lock_guard lock(gKeptMu);
  // The map is ordered, so the keys of one session lie next to each other and the walk can stop at
  // the first key without the prefix.
  for (auto it = gKeptDigest.lower_bound(prefix); it != gKeptDigest.end() && it->first.starts_with(prefix);) {
    it = gKeptDigest.erase(it);
  }
}

// With no file in the snapshot, unchanged means there is still none; a file that has appeared
// since counts as a change. A file that can no longer be read counts as changed as well.
bool requestScriptLocalSnapshot::unchangedOnDisk(const std::string& localFile) const {
  auto now = readLocalScriptNoFollow(localFile);
  if (!now) return !localExists && absentForRequest(now.error());
  if (!localExists) return false;
  return base::sha256(*now) == base::sha256(localBytes);
}

// Chooses between writing, keeping and backing up. Say baseline and Studio both hold "a" and the
// file holds "b": the first request keeps "b", a second one backs it up and writes, but if the
// file has become "c" by then, it is kept once more. If Studio has moved on to "x", the file is
// backed up at once.
requestScriptLocalSnapshot requestScriptLocalEditDecision(const std::string& sessionID, const std::string& localFile,
                                                          const std::string& studioPath,
                                                          const std::string& studioText) {
  requestScriptLocalSnapshot snap;
  auto read = readLocalScriptNoFollow(localFile);
  if (!read) {
    snap.decision = absentForRequest(read.error()) ? requestScriptWrite : requestScriptUnreadable;
    return snap;
  }
  snap.localExists = true;
  snap.localBytes = std::move(*read);
  // Backup is the default for an existing file; the checks below only replace it when nothing
  // would be lost or the edits are known to be the chat's own.
  snap.decision = requestScriptBackupAndWrite;
  if (stripNewScriptPlaceholder(snap.localBytes, studioText).first == studioText) {
    snap.decision = requestScriptWrite;
    return snap;
  }
  std::string canonical = canonicalizeStudioPath(studioPath);
  auto own = requestScriptOwnBaseline(sessionID, canonical, localFile);
  if (own && *own == studioText && stripNewScriptPlaceholder(snap.localBytes, *own).first != *own) {
    std::string digest = base::sha256(snap.localBytes);
    std::lock_guard lock(gKeptMu);
    // A first request creates an empty entry here. No digest is empty, so it differs and the edits
    // are kept.
    auto& kept = gKeptDigest[requestScriptKeptKey(sessionID, studioPath)];
    if (kept != digest) {
      kept = digest;
      snap.decision = requestScriptKeepEdits;
    }
  }
  return snap;
}

// Copies the content to <work folder>/unsaved-edits/<stamp>/ and returns the full path of the
// copy. Each folder is opened relative to the handle of its parent, not by a full path.
base::Result<std::string> backupUnsavedLocalScript(const std::string& workFolder, const std::string& localFile,
                                                   std::string_view content) {
  if (base::trimSpace(workFolder).empty()) return base::fail("no working directory");
  std::string src = base::joinPath(workFolder, "src");
  std::string cleaned = base::cleanPath(localFile);
  std::string rel;
  // A file below src keeps its subfolders: /w/src/Workspace/Door.server.lua gives
  // Workspace/Door.server.lua under the stamp. Any other file is stored by its bare name.
  if (cleaned.starts_with(src + "/")) rel = cleaned.substr(src.size() + 1);
  if (rel.empty() || rel == "." || rel.starts_with("..")) rel = base::baseName(localFile);

  // One walk of folder handles from the work folder down: a link swapped in after a check
  // is never followed.
  int work = ::open(workFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (work < 0) return base::fail(base::errnoError("open " + workFolder, errno));
  Fd workFd(work);
  auto root = openBackupDirAt(workFd.fd, std::string(kBackupFolder), true);
  if (!root) return base::fail(root.error());
  // One time value serves the pruning, the folder name and the returned path; a second clock
  // reading would make the path name a folder that does not exist.
  auto now = std::chrono::system_clock::now();
  // Runs before the new folder is made, so the backup in progress does not count toward the 50.
  pruneBackupsAt(root->fd, now);
  auto dir = openBackupDirAt(root->fd, backupStamp(now), true);
  if (!dir) return base::fail(dir.error());
  std::vector<std::string> parts;
  for (auto p : base::split(rel, '/')) {
    if (!p.empty() && p != ".") parts.emplace_back(p);
  }
  if (parts.empty()) return base::fail("no file name to back up");
  std::string target = base::joinPath(base::joinPath(workFolder, kBackupFolder), backupStamp(now));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A ".." step would climb out of the stamped folder, so it is refused.
    if (parts[i] == "..") return base::fail(std::string(kNotRealBackupDir));
    // The child is opened while the parent handle is still held; the move after it then closes the
    // parent.
    auto next = openBackupDirAt(dir->fd, parts[i], true);
    if (!next) return base::fail(next.error());
    *dir = std::move(*next);
  }
  const std::string& name = parts.back();
  // Exclusive creation fails if the name is already there, so an earlier backup is never
  // overwritten even if two requests got the same stamp.
  if (auto written = createFileExclusiveAt(dir->fd, name, content, 0644); !written) {
    return base::fail(base::wrap(written.error(), "back up " + localFile));
  }
  for (const auto& p : parts) target = base::joinPath(target, p);
  return target;
}

// Does nothing when the folder is missing, is a link or cannot be opened.
void pruneUnsavedLocalScriptBackups(const std::string& backupRoot, std::chrono::system_clock::time_point now) {
  int fd = ::open(backupRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  Fd root(fd);
  pruneBackupsAt(root.fd, now);
}

// Answers without script text, answers that start with "Error:" and calls without a usable path
// are returned untouched. The rest end in a saved file, a reply that the file was kept, or a write
// failure.
mcpwire::Response handleRequestScriptResponse(mcp::MCPProxy& proxy, const base::Json& args, mcpwire::Response resp) {
  base::Json result;
  auto studioText = firstResultText(resp, &result);
  if (!studioText || studioText->starts_with("Error:")) return resp;
  auto pathArg = args.find("path");
  if (pathArg == args.end() || !pathArg->is_string() || pathArg->get<std::string>().empty()) return resp;
  std::string path = pathArg->get<std::string>();
  std::string type;
  if (auto t = result.find("scriptType"); t != result.end() && t->is_string()) type = t->get<std::string>();
  // The type goes into the local file name, so it has to be settled before localFile is built.
  if (type.empty()) type = inferScriptType(path, "");

  std::string work = proxy.getWorkingDir();
  if (auto guard = mirrorWriteGuard(proxy, work, path, type); !guard) {
    return sourceControlMirrorWriteFailure(std::move(resp), path, guard.error().text());
  }
  std::string localFile = base::joinPath(work, studioPathToLocalPath(path, type));
  const std::string& session = proxy.sessionID();

  // An empty value means the write may go ahead; each branch that must protect the file sets a
  // reason instead.
  std::optional<requestScriptKeptReason> kept;
  std::string note;
  base::Result<std::string> written = base::fail("not written");
  {
    // Held from the decision until the file is written, and released before the reply is built and
    // the UI is told.
    std::lock_guard fileLock(localFileLock(localFile));
    auto snap = requestScriptLocalEditDecision(session, localFile, path, *studioText);
    switch (snap.decision) {
      case requestScriptKeepEdits:
        proxy.logf("tools/call sourcecontrol_requestscript_kept_unsaved_edits path={}", base::goQuote(path));
        kept = keptUnsavedEdits;
        break;
      case requestScriptUnreadable:
        proxy.logf("tools/call sourcecontrol_requestscript_unreadable_kept path={}", base::goQuote(path));
        kept = keptUnreadable;
        break;
      case requestScriptBackupAndWrite: {
        // Backs up the bytes the decision was based on instead of reading the file again, so the
        // copy is exactly the text that was judged.
        auto backup = backupUnsavedLocalScript(work, localFile, snap.localBytes);
        if (!backup) {
          proxy.logf("tools/call sourcecontrol_requestscript_backup_failed_kept path={} err={}", base::goQuote(path),
                     base::goQuote(backup.error().text()));
          kept = keptBackupFailed;
          break;
        }
        proxy.logf("tools/call sourcecontrol_requestscript_backed_up_unsaved_edits path={} backup={}",
                   base::goQuote(path), base::goQuote(*backup));
        note =
            "\nThis Local file differed from Studio's current version (unsaved edits, or an older copy). Its content "
            "was copied to " +
            sourceControlAgentLocalPath(*backup) +
            " before Studio's version replaced it. If those changes are still wanted, re-apply them to the Local "
            "file (compare with that copy), then commit.";
        break;
      }
      case requestScriptWrite:
        break;
    }
    // The lock only holds back other requests, while an editor or the agent can change the file at
    // any time. The check therefore comes after the backup and right before the write.
    if (!kept && !snap.unchangedOnDisk(localFile)) {
      proxy.logf("tools/call sourcecontrol_requestscript_local_changed_kept path={}", base::goQuote(path));
      kept = keptChangedWhileLoading;
    }
    if (!kept) {
      // Studio's text is about to replace the edits, so the digest is cleared and later edits get
      // their own first keep. After a failed backup it stays, and the next request tries the
      // backup again.
      forgetRequestScriptKept(session, path);
      written = writeScriptToLocalFile(session, work, path, type, *studioText);
      if (written) recordLocalScriptGamePath(*written, path);
    }
  }
  // Has to come before the check of written, which still holds its initial "not written" error
  // when the file was kept and would be reported as a failed write.
  if (kept) return requestScriptKeptEditsResponse(proxy, path, type, localFile, *kept, std::move(resp));
  if (!written) {
    proxy.logf("tools/call sourcecontrol_mirror_write_failed tool=requestscript path={} err={}", base::goQuote(path),
               base::goQuote(written.error().text()));
    return sourceControlMirrorWriteFailure(std::move(resp), path, written.error().text());
  }
  sendPathMappingToUI(session, *written, path, type);
  if (ScriptMapping m; getScriptMapping(session, path, &m)) {
    sendSourceControlStateToUIContext(nullptr, session, path, m);
  }
  auto contract = sourceControlAgentFileContract(path, *written);
  return withAgentFileContract(std::move(resp),
                               sourceControlAgentFileContractText("Script saved for editing." + note, contract),
                               contract);
}

}  // namespace kavrino::sourcecontrol
