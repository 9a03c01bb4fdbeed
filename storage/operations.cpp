// Load, commit, recover and list-backups of projectStorageService.
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "storage/files.h"
#include "storage/service.h"
#include "storage/tombstones.h"

namespace kavrino::storage {
namespace {

using base::Error;

// Chat targets keep 3 backups and other kinds keep 10. Commit and recover both pass this count to
// writeStorageBackup, so the two paths keep the same depth of history.
int backupsKept(const StorageTarget& t) { return t.kind == "chat" ? 3 : 10; }

FileAnswer answer(int status, storageFileResponse r) { return FileAnswer{status, std::move(r)}; }

// Builds a reply with only an error and a code. Kind, ProjectID and ChatID are left unset, unlike
// the replies that start from echo.
FileAnswer bare(int status, std::string code, const std::string& error) {
  storageFileResponse r;
  r.Error = error;
  r.Code = std::move(code);
  return answer(status, std::move(r));
}

storageFileResponse echo(std::string_view kind, std::string_view projectID, std::string_view chatID) {
  storageFileResponse r;
  r.Kind = kind;
  r.ProjectID = projectID;
  r.ChatID = chatID;
  return r;
}

// Carries one backup from its choice to its write. found stays true when the write fails, so a
// caller must look at writeError too before it reports success.
struct Restore {
  bool found = false;  // a readable, valid copy was chosen
  std::string backup;
  std::string content;
  uint64_t revision = 0;
  CompactJsonForm form;  // of content, once written
  std::optional<Error> writeError;
};

// The newest readable, valid backup; other copies are passed over.
Restore chooseBackup(const std::vector<std::string>& backups, std::string_view kind, std::string_view projectID,
                     std::string_view chatID) {
  Restore out;
  // The first copy that passes ends the search, so the result is the newest one only if the caller
  // lists the paths newest first.
  for (const auto& path : backups) {
    auto bytes = readStorageFile(path);
    // A copy that cannot be read is skipped like one that fails the rules: one bad file must not
    // hide an older good one.
    if (!bytes) continue;
    auto revision = validateStoragePayloadForRequest(*bytes, kind, projectID, chatID);
    if (!revision) continue;
    out.found = true;
    out.backup = path;
    out.revision = *revision;
    out.content = std::move(*bytes);
    return out;
  }
  return out;
}

void writeRestore(const StorageTarget& t, Restore& restore) {
  // The copy has just passed the rules: marked, it is not checked again when loaded.
  const StorageMark mark = markValidDocument(t.kind, t.chatID, restore.revision, restore.content);
  // Set before the write, so that a reply carrying this content can also carry its compacted size
  // and spare the reply writer a counting pass.
  restore.form = mark.document.form;
  // A failed write is kept in the record rather than returned, because the caller still needs the
  // chosen revision for its answer.
  if (auto s = atomicWriteStorageFile(t.file, restore.content, {}, &mark); !s) restore.writeError = s.error();
}

// Writes the newest readable, valid backup over the target.
Restore restoreFromBackups(const StorageTarget& t, const std::vector<std::string>& backups, std::string_view kind,
                           std::string_view projectID, std::string_view chatID) {
  Restore out = chooseBackup(backups, kind, projectID, chatID);
  if (out.found) writeRestore(t, out);
  return out;
}

}  // namespace

FileAnswer projectStorageService::load(std::string_view kind, std::string_view projectID, std::string_view chatID) {
  auto t = resolve(kind, projectID, chatID);
  if (!t) return bare(400, "STORAGE_INVALID_TARGET", t.error().text());
  // The guard lives until the return, so it spans the folder check and the whole of loadLocked,
  // including a restore or quarantine made there.
  TargetGuard guard(*this, *t);
  if (auto s = refuseLinkedStorageFolders(root(), t->file); !s) return bare(400, "STORAGE_INVALID_TARGET", s.error().text());
  return loadLocked(*t, kind, projectID, chatID);
}

// Expects the caller to hold the target's guard. Looks at the tombstone, then the primary, then
// backups, then quarantined files, and may write: a bad primary is moved aside and a backup put in
// its place. Every way out updates the target's state: cleared when the answer is usable, blocked
// when it is not, erased when the target is deleted.
FileAnswer projectStorageService::loadLocked(const StorageTarget& t, std::string_view kind, std::string_view projectID,
                                             std::string_view chatID) {
  // A blocked target makes commit answer STORAGE_RECOVERY_REQUIRED, so new content cannot be
  // written over a file whose condition is unknown or bad.
  auto block = [&](uint64_t revision = 0) { setState(t.key, {revision, true}); };
  auto clear = [&](uint64_t revision) { setState(t.key, {revision, false}); };
  auto failed = [&](int status, std::string statusText, std::string code, std::string error) {
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Status = std::move(statusText);
    r.Code = std::move(code);
    r.Error = std::move(error);
    return answer(status, std::move(r));
  };
  // Status stays "corrupt" even when the restore worked; Success and Recovered tell the two
  // outcomes apart. The quarantine argument is empty when the primary was missing and nothing was
  // moved aside.
  auto recovered = [&](const Restore& restore, const std::string& quarantine) {
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Status = "corrupt";
    r.Revision = restore.revision;
    r.Quarantine = quarantine;
    if (restore.writeError) {
      // A good copy was found but is not in place as the primary, so its content is not returned
      // and commits stay refused.
      block(restore.revision);
      r.Code = "STORAGE_RECOVERY_FAILED";
      r.Error = restore.writeError->text();
      return answer(500, std::move(r));
    }
    clear(restore.revision);
    r.Success = true;
    r.Recovered = true;
    r.Content = restore.content;
    r.ContentForm = restore.form;
    r.Backup = restore.backup;
    return answer(200, std::move(r));
  };

  // Checked before the primary and its backups: a deleted target may still have backups, and the
  // missing-file branch below would bring it back from them.
  auto tombstone = readStorageTombstone(t.file);
  if (!tombstone) {
    // Without a readable tombstone it is not known whether the target was deleted, so nothing is
    // served or restored.
    block();
    return failed(500, "read_error", "STORAGE_READ_FAILED", tombstone.error().text());
  }
  if (*tombstone) {
    eraseState(t.key);
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Success = true;
    r.Status = "missing";
    r.Deleted = true;
    return answer(200, std::move(r));
  }

  auto data = readMarkedStorageFile(t.file, t.kind, t.chatID);
  // Only a missing file leads to a restore here. After another read error the primary may be
  // intact, and a backup written over it could replace newer content.
  if (!data && data.error().sysErrno() == ENOENT) {
    auto backups = backupPaths(t.file);
    if (!backups) {
      block();
      return failed(500, "read_error", "STORAGE_READ_FAILED", backups.error().text());
    }
    if (!backups->empty()) {
      Restore restore = restoreFromBackups(t, *backups, kind, projectID, chatID);
      if (restore.found) return recovered(restore, "");
      block();
      return failed(409, "corrupt", "STORAGE_CORRUPT", "primary file is missing and no valid backup is available");
    }
    // No primary and no backup looks like a target never written. A quarantined file shows that
    // there was one, and without this check lost data would be reported as a plain "missing".
    auto quarantines = quarantinePaths(t.file);
    if (!quarantines) {
      block();
      return failed(500, "read_error", "STORAGE_READ_FAILED", quarantines.error().text());
    }
    if (!quarantines->empty()) {
      block();
      auto r = failed(409, "corrupt", "STORAGE_CORRUPT",
                      "primary file is missing after corruption quarantine and no valid backup is available");
      r.reply.Quarantine = quarantines->front();
      return r;
    }
    // Nothing was ever found for this target. State revision 0 matches what commit computes for a
    // missing file, so the first commit sends expected_revision 0.
    clear(0);
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Success = true;
    r.Status = "missing";
    return answer(200, std::move(r));
  }
  if (!data) {
    block();
    return failed(500, "read_error", "STORAGE_READ_FAILED", data.error().text());
  }

  // Bytes the store checked when it wrote them are not checked again.
  if (data->known) {
    clear(data->known->revision);
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Success = true;
    r.Status = "healthy";
    r.Revision = data->known->revision;
    r.Content = std::move(data->bytes);
    r.ContentForm = data->known->form;
    return answer(200, std::move(r));
  }
  // Bytes without a usable mark go through the full rules. ContentForm stays unset on this path,
  // so a large reply has its compacted size counted when it is written.
  auto revision = validateStoragePayloadForRequest(data->bytes, kind, projectID, chatID);
  if (revision) {
    clear(*revision);
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Success = true;
    r.Status = "healthy";
    r.Revision = *revision;
    r.Content = std::move(data->bytes);
    return answer(200, std::move(r));
  }

  // Kept so that the answer names what was wrong with the primary, whatever happens in the
  // quarantine and restore steps that follow.
  const std::string invalid = revision.error().text();
  auto quarantine = quarantineStorageFile(t.file);
  // If the bad file cannot be moved aside, no backup is written over it, since that would destroy
  // the only copy of its bytes.
  if (!quarantine) {
    block();
    return failed(409, "corrupt", "STORAGE_CORRUPT", invalid);
  }
  auto backups = backupPaths(t.file);
  Restore restore;
  // A failure to list the backups is treated like having none: the answer is still the corruption
  // error, with the quarantine path.
  if (backups) restore = restoreFromBackups(t, *backups, kind, projectID, chatID);
  if (restore.found) return recovered(restore, *quarantine);
  block();
  auto r = failed(409, "corrupt", "STORAGE_CORRUPT", invalid);
  r.reply.Quarantine = *quarantine;
  return r;
}

// Checks the request first, then the stored state under the guard, and writes only after every
// check has passed: backup of the old content, removal of a tombstone, then the new content. With
// revision 7 on disk, expecting 7 and sending 8 passes; expecting 6 is stale; expecting 7 and
// sending 7 is not an increase.
FileAnswer projectStorageService::commit(std::string_view kind, std::string_view projectID, std::string_view chatID,
                                         const std::optional<std::string_view>& content,
                                         std::optional<uint64_t> expectedRevision, bool allowDestructiveReset) {
  auto t = resolve(kind, projectID, chatID);
  if (!t) return bare(400, "STORAGE_INVALID_TARGET", t.error().text());
  if (!content || content->empty()) return bare(400, "STORAGE_INVALID_CONTENT", "content is required");
  auto newRevision = validateStoragePayloadForRequest(*content, kind, projectID, chatID);
  if (!newRevision) return bare(400, "STORAGE_INVALID_CONTENT", newRevision.error().text());
  // Zero stands for "no file yet" in the comparison with expectedRevision, so no document may be
  // committed with it.
  if (*newRevision == 0) return bare(400, "STORAGE_INVALID_CONTENT", "storageRevision must be greater than zero");

  TargetGuard guard(*this, *t);
  if (auto s = refuseLinkedStorageFolders(root(), t->file); !s) return bare(400, "STORAGE_INVALID_TARGET", s.error().text());
  auto refused = [&](int status, std::string code, std::string error, uint64_t revision) {
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Code = std::move(code);
    r.Error = std::move(error);
    r.Revision = revision;
    return answer(status, std::move(r));
  };

  // Anything at the tombstone's place, readable or not, has to go before the new content
  // becomes visible: otherwise loads would keep reporting the chat deleted.
  const bool tombstoned = storageTombstonePresent(t->file);

  uint64_t currentRevision = 0;
  std::optional<std::string> current;
  bool currentInvalid = false;
  // The revision is taken from the file itself and not from the remembered state. A missing file
  // leaves currentRevision at 0 and current empty.
  auto data = readStorageFile(t->file);
  if (data) {
    auto revision = validateStoragePayloadForRequest(*data, kind, projectID, chatID);
    if (revision) {
      currentRevision = *revision;
      current = std::move(*data);
    } else {
      // Commit only refuses an invalid primary; moving it aside or replacing it is left to load
      // and recover.
      currentInvalid = true;
    }
  } else if (data.error().sysErrno() != ENOENT) {
    return bare(500, "STORAGE_READ_FAILED", data.error().text());
  }

  // The remembered block counts even if the file now reads as valid; a successful load or recover
  // clears it. This comes before the revision checks because a revision of 0 from an invalid file
  // would mislead the client.
  if (currentInvalid || state(t->key).blocked) {
    auto r = refused(409, "STORAGE_RECOVERY_REQUIRED", "storage is in recovery mode", currentRevision);
    r.reply.Status = "corrupt";
    return r;
  }
  if (!expectedRevision) return bare(400, "STORAGE_REVISION_REQUIRED", "expected_revision is required");
  if (*expectedRevision != currentRevision) {
    return refused(409, "STORAGE_STALE_REVISION", "storage revision changed", currentRevision);
  }
  if (current && *newRevision <= currentRevision) {
    return refused(409, "STORAGE_REVISION_NOT_INCREASING", "revision must increase", currentRevision);
  }
  // Only a drop from some chats to none is refused: going from 5 to 1 passes, going from 5 to 0
  // needs allowDestructiveReset.
  if (t->kind == "manifest" && current && !allowDestructiveReset && manifestChatCount(*current) > 0 &&
      manifestChatCount(*content) == 0) {
    storageFileResponse r;
    r.Kind = kind;
    r.Revision = currentRevision;
    r.Error = "refusing to replace a non-empty manifest with an empty state";
    r.Code = "STORAGE_DESTRUCTIVE_REPLACEMENT";
    return answer(409, std::move(r));
  }
  if (current) {
    // The old content must be saved before it is replaced. If that fails, the commit stops with
    // the primary and any tombstone untouched.
    if (auto s = writeStorageBackup(t->file, *current, currentRevision, backupsKept(*t)); !s) {
      return bare(500, "STORAGE_BACKUP_FAILED", s.error().text());
    }
  }

  std::optional<std::string> tombstoneBytes;
  bool tombstoneRemoved = false;
  std::function<base::Status()> beforeRename;
  if (tombstoned) {
    // Read before the removal so a failed commit can put the same bytes back. If they cannot be
    // read the commit goes on, and the rollback writes a new "pending" tombstone instead.
    if (auto b = readStorageFile(t->file + ".deleted", 1 << 20)) tombstoneBytes = std::move(*b);
    beforeRename = [&]() -> base::Status {
      auto s = removeStorageTombstone(t->file);
      // Recorded so that the rollback below runs only if the tombstone was really taken away.
      tombstoneRemoved = s.has_value();
      return s;
    };
  }
  const StorageMark mark = markValidDocument(t->kind, t->chatID, *newRevision, *content);
  if (auto s = atomicWriteStorageFile(t->file, *content, beforeRename, &mark); !s) {
    if (tombstoneRemoved) {
      // The new content never became visible: the chat must still read as deleted.
      auto put = tombstoneBytes ? atomicWriteStorageFile(t->file + ".deleted", *tombstoneBytes)
                                : writeStorageTombstone(t->file + ".deleted", "pending", "", t->projectID, t->chatID);
      if (!put) KLOG("[STORAGE] Failed to restore tombstone {}.deleted: {}", t->file, put.error().text());
    }
    return bare(500, "STORAGE_WRITE_FAILED", s.error().text());
  }
  if (tombstoned) {
    KLOG("[STORAGE] Cleared tombstone for {}/{}: an explicit commit recreated it", projectID, chatID);
  }
  // Set only after the write succeeded; on the failure paths above the remembered revision stays
  // as it was.
  setState(t->key, {*newRevision, false});
  storageFileResponse r = echo(kind, projectID, chatID);
  r.Success = true;
  r.Status = "healthy";
  r.Revision = *newRevision;
  return answer(200, std::move(r));
}

// Replaces the primary with the newest valid backup even when the primary is healthy, and lifts a
// block left by an earlier load. A deleted target is refused rather than brought back.
FileAnswer projectStorageService::recover(std::string_view kind, std::string_view projectID, std::string_view chatID) {
  auto t = resolve(kind, projectID, chatID);
  if (!t) return bare(400, "STORAGE_INVALID_TARGET", t.error().text());
  TargetGuard guard(*this, *t);
  if (auto s = refuseLinkedStorageFolders(root(), t->file); !s) return bare(400, "STORAGE_INVALID_TARGET", s.error().text());
  auto tombstone = readStorageTombstone(t->file);
  if (tombstone && *tombstone) {
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Status = "missing";
    r.Deleted = true;
    r.Error = "target was deleted";
    r.Code = "STORAGE_DELETED";
    return answer(409, std::move(r));
  }
  auto backups = backupPaths(t->file);
  if (!backups) return bare(500, "STORAGE_RECOVERY_FAILED", backups.error().text());
  // Chosen but not yet written, unlike restoreFromBackups: the current primary has to be saved in
  // between. The chosen bytes are already in memory, so a change to the backup files cannot affect
  // them.
  Restore restore = chooseBackup(*backups, kind, projectID, chatID);
  if (!restore.found) {
    storageFileResponse r = echo(kind, projectID, chatID);
    r.Status = "corrupt";
    r.Error = "no valid backup is available";
    r.Code = "STORAGE_RECOVERY_UNAVAILABLE";
    return answer(409, std::move(r));
  }
  // A valid primary is backed up before the copy replaces it, so recovering a healthy
  // target loses no revision.
  if (auto current = readStorageFile(t->file); current && *current != restore.content) {
    if (auto revision = validateStoragePayloadForRequest(*current, kind, projectID, chatID)) {
      if (auto s = writeStorageBackup(t->file, *current, *revision, backupsKept(*t)); !s) {
        return bare(500, "STORAGE_RECOVERY_FAILED", s.error().text());
      }
    }
  }
  writeRestore(*t, restore);
  if (restore.writeError) return bare(500, "STORAGE_RECOVERY_FAILED", restore.writeError->text());
  // The block is lifted only once the copy is in place; after a failed write the state is left
  // alone.
  setState(t->key, {restore.revision, false});
  storageFileResponse r = echo(kind, projectID, chatID);
  r.Success = true;
  r.Status = "healthy";
  r.Recovered = true;
  r.Revision = restore.revision;
  r.Content = std::move(restore.content);
  r.ContentForm = restore.form;
  r.Backup = restore.backup;
  return answer(200, std::move(r));
}

// Lists paths without opening the copies, so a listed backup may still fail the rules when recover
// tries it.
base::Result<std::vector<std::string>> projectStorageService::listBackups(std::string_view kind,
                                                                          std::string_view projectID,
                                                                          std::string_view chatID) {
  auto t = resolve(kind, projectID, chatID);
  if (!t) return base::fail(t.error());
  TargetGuard guard(*this, *t);
  if (auto s = refuseLinkedStorageFolders(root(), t->file); !s) return base::fail(s.error());
  return backupPaths(t->file);
}

}  // namespace kavrino::storage
