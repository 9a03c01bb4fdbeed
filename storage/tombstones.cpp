/*
 * Deletes stored chats by leaving a small JSON marker at {file}.deleted and then removing the chat
 * file, its backup folder and its quarantined copies. Two callers reach purgeStorageTarget:
 * deleteTarget answers a request for one chat, and sweepOrphanedChatBackups looks for backup
 * folders whose chat file is gone and which the manifest does not list. The marker is written
 * before anything is removed, so an interrupted purge still leaves the chat marked as deleted. The
 * sweep relies on the manifest to tell orphans from live chats, so it refuses to run on a doubtful
 * one, and it runs to its end at most once per service object.
 */
#include "storage/tombstones.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "storage/files.h"
#include "storage/json_scan.h"
#include "storage/service.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

// Purges allowed in one sweep. The cap is tested when the next candidate turns up, so exactly 200
// orphans still end as a normal run.
constexpr int kSweepCap = 200;
// An entry aged exactly 24 hours already counts as stale, because the test is "younger than".
constexpr auto kStaleAge = std::chrono::hours(24);

// Like unlink, but an empty folder in the way is removed too.
int removePath(const std::string& path) {
  // unlink refuses a folder with EISDIR on Linux and EPERM on macOS, so both lead to the rmdir
  // attempt. A folder with something in it still fails.
  if (::unlink(path.c_str()) == 0) return 0;
  int err = errno;
  if ((err == EISDIR || err == EPERM) && ::rmdir(path.c_str()) == 0) return 0;
  // rmdir may have overwritten errno. Callers compare it with ENOENT and put it in their messages,
  // so the reason unlink gave is restored.
  errno = err;
  return -1;
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
#ifdef __APPLE__
  const timespec& ts = st.st_mtimespec;
#else
  const timespec& ts = st.st_mtim;
#endif
  // The clock's tick can be coarser than a nanosecond, so the conversion has to be explicit; it
  // truncates.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Folder entries sorted by name; nullopt when the folder cannot be read.
std::optional<std::vector<DirEntry>> sortedEntries(const std::string& dir) {
  auto entries = readDirEntries(dir);
  if (!entries) return std::nullopt;
  // The system lists a folder in no fixed order. Sorting makes it predictable which orphans a
  // capped sweep reaches.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return std::move(*entries);
}

// Collects the "id" of each element. A null list, a null element and a missing, null or empty id
// are passed over; another shape clears ok, which makes manifestChatIndex reject the whole
// manifest rather than work from a partial list. ok is never set back to true here, so a failure
// in the first list survives the second.
void addChatIDs(const base::Json& list, std::unordered_set<std::string>& into, bool& ok) {
  if (list.is_null()) return;
  if (!list.is_array()) {
    ok = false;
    return;
  }
  for (const auto& ref : list) {
    if (ref.is_null()) continue;
    if (!ref.is_object()) {
      ok = false;
      return;
    }
    auto id = ref.find("id");
    if (id == ref.end() || id->is_null()) continue;
    if (!id->is_string()) {
      ok = false;
      return;
    }
    if (!id->get_ref<const std::string&>().empty()) into.insert(id->get<std::string>());
  }
}

}  // namespace

// Takes the full marker name, ".deleted" included, unlike the functions below that append it to
// the chat's path. Empty source and identifiers are left out of the JSON.
Status writeStorageTombstone(const std::string& tombstonePath, std::string_view state, std::string_view source,
                             std::string_view projectID, std::string_view chatID) {
  JsonObjectWriter w;
  w.integer("version", 1);
  w.str("state", state);
  w.str("deletedAt", base::rfc3339NanoUTC(base::clock().wallNow()));
  if (!source.empty()) w.str("source", source);
  if (!projectID.empty()) w.str("projectId", projectID);
  if (!chatID.empty()) w.str("chatId", chatID);
  if (auto s = atomicWriteStorageFile(tombstonePath, w.finish()); !s) return fail(base::wrap(s.error(), "write tombstone"));
  return {};
}

Result<std::optional<storageTombstone>> readStorageTombstone(const std::string& path) {
  auto data = readStorageFile(path + ".deleted", 1 << 20);
  if (!data) {
    // Only ENOENT means "no tombstone". Another read error is passed on, so that a caller cannot
    // mistake an unreadable marker for a missing one.
    if (data.error().sysErrno() == ENOENT) return std::nullopt;
    return fail(base::wrap(data.error(), "read tombstone"));
  }
  storageTombstone t;
  t.State = "pending";
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return t;
  // A field that is absent or not a string keeps the value it already has.
  auto str = [&](const char* key, std::string& into) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) into = it->get<std::string>();
  };
  auto version = doc->find("version");
  // Without a non-zero integer version the other fields are ignored: {"state":"complete"} alone is
  // returned as version 1, "pending".
  if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() == 0) return t;
  t.Version = static_cast<int>(version->get<int64_t>());
  str("state", t.State);
  str("deletedAt", t.DeletedAt);
  str("source", t.Source);
  str("projectId", t.ProjectID);
  str("chatId", t.ChatID);
  return t;
}

Status removeStorageTombstone(const std::string& path) {
  const std::string tombstone = path + ".deleted";
  // Goes through removePath, so an empty folder sitting at the marker's name is cleared as well.
  if (removePath(tombstone) != 0 && errno != ENOENT) {
    return fail(base::wrap(base::errnoError("remove " + tombstone, errno), "remove tombstone"));
  }
  return {};
}

bool storageTombstonePresent(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link at that name counts as a tombstone.
  return ::lstat((path + ".deleted").c_str(), &st) == 0;
}

// The order of the steps matters: pending marker, chat file, backups, quarantined copies, complete
// marker. A failure in the first three is returned; after the marker is written it stays in place
// as "pending". Missing files are accepted, so the purge can be repeated after an interruption.
Status purgeStorageTarget(const std::string& path, std::string_view projectID, std::string_view chatID,
                          std::string_view source) {
  const std::string tombstone = path + ".deleted";
  // If the marker cannot be written, nothing has been removed yet and the chat stays as it was.
  if (auto s = writeStorageTombstone(tombstone, "pending", source, projectID, chatID); !s) return s;
  if (removePath(path) != 0 && errno != ENOENT) {
    return fail(base::wrap(base::errnoError("remove " + path, errno), "remove storage primary"));
  }
  std::error_code ec;
  std::filesystem::remove_all(path + ".backups", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(base::wrap(Error(path + ".backups: " + ec.message()), "remove storage backups"));
  }
  if (auto quarantines = quarantinePaths(path)) {
    for (const auto& q : *quarantines) {
      if (removePath(q) != 0 && errno != ENOENT) {
        KLOG("[STORAGE] Failed to remove quarantine {}: {}", q, base::errnoError("remove " + q, errno).text());
      }
    }
  }
  // Rewrites the marker with a new deletedAt. A failure is only logged, because the pending marker
  // already stands and the chat's files are gone.
  if (auto s = writeStorageTombstone(tombstone, "complete", source, projectID, chatID); !s) {
    KLOG("[STORAGE] Failed to finalize tombstone {}: {}", tombstone, s.error().text());
  }
  return {};
}

bool storageBackupDirIsStale(const std::string& dir, std::chrono::system_clock::time_point now) {
  auto entries = sortedEntries(dir);
  // An unreadable or empty folder offers no evidence of age, so it is reported as not stale and
  // the sweep leaves it.
  if (!entries || entries->empty()) return false;
  for (const auto& e : *entries) {
    struct stat st {};
    if (::lstat(base::joinPath(dir, e.name).c_str(), &st) != 0) return false;
    // One young entry keeps the whole folder: ages of 25 hours and 1 hour give false. An entry
    // dated after now has a negative age and keeps it too.
    if (now - modificationTime(st) < kStaleAge) return false;
  }
  return true;
}

// nullopt means the manifest has an unexpected shape; an empty index means it is well formed but
// names no project.
std::optional<ManifestChatIndex> manifestChatIndex(std::string_view manifest) {
  auto doc = base::parseJson(manifest);
  if (!doc || !doc->is_object()) return std::nullopt;
  ManifestChatIndex index;
  auto projects = doc->find("projects");
  if (projects == doc->end() || projects->is_null()) return index;
  if (!projects->is_array()) return std::nullopt;
  for (const auto& project : *projects) {
    if (project.is_null()) continue;
    if (!project.is_object()) return std::nullopt;
    std::string id;
    if (auto it = project.find("id"); it != project.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      id = it->get<std::string>();
    }
    std::unordered_set<std::string> chats;
    bool ok = true;
    // A project's chats may be listed under either key, so the two lists are merged into one set.
    for (const char* list : {"chatRefs", "chats"}) {
      if (auto it = project.find(list); it != project.end()) addChatIDs(*it, chats, ok);
    }
    if (!ok) return std::nullopt;
    // Skipped only after its lists were checked, so a malformed list rejects the manifest even in
    // a project with a blank id.
    if (base::trimSpace(id).empty()) continue;
    index[id] = std::move(chats);
  }
  return index;
}

std::string decodeStorageSegment(std::string_view s) {
  auto decoded = base::net::unescapePath(s);
  return decoded ? *decoded : std::string(s);
}

// The exact name wins over the decoded one; a folder "my%20proj" finds project "my proj" only if
// no project is called "my%20proj". The pointer refers into index and is valid only while that
// entry exists.
const std::unordered_set<std::string>* lookupManifestProject(const ManifestChatIndex& index, std::string_view name) {
  if (auto it = index.find(std::string(name)); it != index.end()) return &it->second;
  std::string decoded = decodeStorageSegment(name);
  if (decoded == name) return nullptr;
  auto it = index.find(decoded);
  return it == index.end() ? nullptr : &it->second;
}

bool manifestReferencesChat(const std::unordered_set<std::string>& chats, std::string_view name) {
  if (chats.contains(std::string(name))) return true;
  std::string decoded = decodeStorageSegment(name);
  return decoded != name && chats.contains(decoded);
}

std::function<void(const std::string& chatID)>& removeChatAttachmentsHook() {
  // Created on first use, so installing a hook does not depend on the order in which other static
  // objects start up.
  static std::function<void(const std::string&)> hook = [](const std::string&) {};
  return hook;
}

FileAnswer projectStorageService::deleteTarget(std::string_view kind, std::string_view projectID,
                                               std::string_view chatID) {
  // Echoes the caller's own strings, untrimmed. Some refusals below clear part of them again.
  auto refuse = [&](int status, std::string code, std::string error) {
    storageFileResponse r;
    r.Kind = kind;
    r.ProjectID = projectID;
    r.ChatID = chatID;
    r.Error = std::move(error);
    r.Code = std::move(code);
    return FileAnswer{status, std::move(r)};
  };
  if (base::trimSpace(kind) != "chat") {
    auto a = refuse(400, "STORAGE_DELETE_UNSUPPORTED", "storage kind " + base::goQuote(kind) + " cannot be deleted");
    a.reply.ProjectID.clear();
    a.reply.ChatID.clear();
    return a;
  }
  auto t = resolve(kind, projectID, chatID);
  if (!t) {
    storageFileResponse r;
    r.Error = t.error().text();
    r.Code = "STORAGE_INVALID_TARGET";
    return FileAnswer{400, std::move(r)};
  }
  // Held until the function returns, so the checks, the purge, the state reset and the hook happen
  // in one hold.
  TargetGuard guard(*this, *t);
  if (auto s = refuseLinkedStorageFolders(root(), t->file); !s) {
    auto a = refuse(400, "STORAGE_INVALID_TARGET", s.error().text());
    a.reply.Kind.clear();
    a.reply.ProjectID.clear();
    a.reply.ChatID.clear();
    return a;
  }
  if (state(t->key).blocked) {
    auto a = refuse(409, "STORAGE_RECOVERY_REQUIRED", "storage is in recovery mode");
    a.reply.Status = "corrupt";
    return a;
  }
  if (auto s = purgeStorageTarget(t->file, t->projectID, t->chatID, "delete"); !s) {
    return refuse(500, "STORAGE_DELETE_FAILED", s.error().text());
  }
  // Only after a successful purge; on failure the remembered state still describes the chat.
  eraseState(t->key);
  // Calling an empty std::function throws, hence the test. The hook receives the resolved
  // identifier, while the reply repeats the caller's spelling.
  if (auto& hook = removeChatAttachmentsHook()) hook(t->chatID);
  KLOG("[STORAGE] Deleted chat {}/{} (tombstoned)", projectID, chatID);
  storageFileResponse r;
  r.Success = true;
  r.Status = "missing";
  r.Deleted = true;
  r.Kind = kind;
  r.ProjectID = projectID;
  r.ChatID = chatID;
  return FileAnswer{200, std::move(r)};
}

SweepAnswer projectStorageService::sweepOrphanedChatBackups(std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mu_);
  storageSweepResponse r;
  r.Success = true;
  // A skip is still a 200 with Success set, and it leaves sweepDone_ alone, so a later call tries
  // again.
  auto skipped = [&](std::string why) {
    r.Skipped = std::move(why);
    return SweepAnswer{200, r};
  };
  if (sweepDone_) return skipped("already_swept");
  if (anyBlocked()) return skipped("recovery_blocked");
  const std::string projectsDir = base::joinPath(root_, "projects");
  const std::string manifestPath = base::joinPath(projectsDir, "manifest.json");
  auto manifest = readStorageFile(manifestPath);
  if (!manifest) return skipped("manifest_unavailable");
  if (!validateStoragePayload("manifest", *manifest)) return skipped("manifest_invalid");
  auto quarantines = quarantinePaths(manifestPath);
  // Even a valid manifest is not relied on while a quarantined copy lies beside it, or when that
  // cannot be checked.
  if (!quarantines || !quarantines->empty()) return skipped("manifest_quarantined");
  auto index = manifestChatIndex(*manifest);
  // Against a manifest without any chat, every backup folder would look orphaned.
  bool anyChat = index && std::any_of(index->begin(), index->end(), [](const auto& p) { return !p.second.empty(); });
  if (!anyChat) return skipped("manifest_empty");
  auto projects = sortedEntries(projectsDir);
  if (!projects) return skipped("projects_unreadable");

  for (const auto& project : *projects) {
    if (!project.isDir) continue;
    const auto* chats = lookupManifestProject(*index, project.name);
    // A project that is unlisted, or listed without chats, is left alone for the same reason.
    if (chats == nullptr || chats->empty()) continue;
    const std::string chatsDir = base::joinPath(base::joinPath(projectsDir, project.name), "chats");
    auto entries = sortedEntries(chatsDir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (!entry.isDir || !base::endsWith(entry.name, ".json.backups")) continue;
      ++r.Examined;
      if (r.Swept >= kSweepCap) {
        KLOG("[STORAGE] Sweep hit the per-run cap of {}; stopping", kSweepCap);
        // Reaching the cap also uses up this service's sweep. With 250 orphans, 200 are purged,
        // 201 examined and 50 remain.
        sweepDone_ = true;
        return SweepAnswer{200, r};
      }
      const std::string backupDir = base::joinPath(chatsDir, entry.name);
      // "c1.json.backups" gives the file name "c1.json" here and the chat name "c1" below.
      const std::string chatFileName = entry.name.substr(0, entry.name.size() - std::string_view(".backups").size());
      const std::string chatFile = base::joinPath(chatsDir, chatFileName);
      struct stat st {};
      // Only ENOENT proves that the chat file is gone; after another stat error the backups are
      // kept.
      if (::stat(chatFile.c_str(), &st) == 0 || errno != ENOENT) continue;
      const std::string chatName = chatFileName.substr(0, chatFileName.size() - std::string_view(".json").size());
      if (manifestReferencesChat(*chats, chatName)) continue;
      if (!storageBackupDirIsStale(backupDir, now)) continue;
      // The path keeps the name found on disk, while the tombstone records the decoded
      // identifiers.
      if (auto s = purgeStorageTarget(chatFile, decodeStorageSegment(project.name), decodeStorageSegment(chatName),
                                      "sweep");
          !s) {
        KLOG("[STORAGE] Sweep failed to purge {}: {}", backupDir, s.error().text());
        // A failed purge does not count towards the cap, and the sweep goes on with the next
        // folder.
        continue;
      }
      ++r.Swept;
    }
  }
  sweepDone_ = true;
  if (r.Swept > 0) {
    KLOG("[STORAGE] Sweep tombstoned {} orphaned chat backup directories ({} examined)", r.Swept, r.Examined);
  }
  return SweepAnswer{200, r};
}

}  // namespace kavrino::storage
