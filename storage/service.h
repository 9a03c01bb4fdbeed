// The revisioned JSON store of the desktop application's settings, project manifest and
// chats: one projectStorageService per storage root (KAVRINO_USERDATA), with load,
// commit, recover, list-backups, delete and the orphaned-backup sweep.
//
// Every stored document carries its own "storageRevision". A commit names the revision it
// replaces and must raise it; the replaced revision is kept as a backup; a file that fails
// the rules is quarantined and restored from the newest valid backup, and until that
// succeeds the target is in recovery mode and refuses writes.
//
// Locking: operations on one target run one at a time; operations on different targets
// run side by side (a slow fsync of one chat does not hold up the others). The sweep,
// which looks at every target, excludes all of them. Order: the root lock, then a target
// lock, then the recovery-state lock; the attachments hook runs under the first two.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "storage/json_scan.h"
#include "storage/stored_text.h"

namespace kavrino::storage {

struct storageRecoveryState {
  uint64_t revision = 0;
  bool blocked = false;  // recovery mode: writes are refused
};

// The reply of load, commit, recover and delete. Every key but "success" is left out of
// the JSON when empty, zero or false.
struct storageFileResponse {
  bool Success = false;
  std::string Status;  // "healthy", "missing", "corrupt", "read_error"
  std::string Kind;    // the request's values as sent
  std::string ProjectID;
  std::string ChatID;
  uint64_t Revision = 0;
  StoredText Content;  // the stored document's text; written as a JSON value
  // Content's compacted form when the store already knows it: the reply then sends Content
  // as it is when that is the form, and otherwise compacts it without counting it first.
  // Not part of the JSON.
  std::optional<CompactJsonForm> ContentForm;
  bool Recovered = false;
  bool Deleted = false;
  std::string Backup;
  std::string Quarantine;
  std::string Error;
  std::string Code;
};
std::string encodeJSON(const storageFileResponse& r);
// The reply's text around its content, for a writer that sends a large document piece by
// piece: encodeJSON(r) is before + Content compacted (JsonCompactor) + after. Without
// content, before holds the whole reply and after is empty.
struct storageFileResponseText {
  std::string before;
  std::string after;
};
storageFileResponseText encodeJSONAroundContent(const storageFileResponse& r);

struct storageSweepResponse {
  bool Success = false;
  int Swept = 0;
  int Examined = 0;
  std::string Skipped;
  std::string Error;
  std::string Code;
};
std::string encodeJSON(const storageSweepResponse& r);

// An operation's HTTP status with its reply.
template <class Reply>
struct StorageAnswer {
  int status = 200;
  Reply reply;
};
using FileAnswer = StorageAnswer<storageFileResponse>;
using SweepAnswer = StorageAnswer<storageSweepResponse>;

// A resolved request target.
struct StorageTarget {
  std::string file;  // absolute path
  std::string key;   // "<kind>:<path relative to the root>"
  std::string kind;  // trimmed
  std::string projectID;
  std::string chatID;
};

class projectStorageService {
 public:
  // The trimmed root made absolute; touches no file.
  static base::Result<std::shared_ptr<projectStorageService>> create(std::string_view root);

  const std::string& root() const { return root_; }

  base::Result<StorageTarget> resolve(std::string_view kind, std::string_view projectID,
                                      std::string_view chatID) const;

  FileAnswer load(std::string_view kind, std::string_view projectID, std::string_view chatID);
  // content is the document's exact text; nullopt when the request had none.
  FileAnswer commit(std::string_view kind, std::string_view projectID, std::string_view chatID,
                    const std::optional<std::string_view>& content, std::optional<uint64_t> expectedRevision,
                    bool allowDestructiveReset);
  FileAnswer recover(std::string_view kind, std::string_view projectID, std::string_view chatID);
  base::Result<std::vector<std::string>> listBackups(std::string_view kind, std::string_view projectID,
                                                     std::string_view chatID);
  FileAnswer deleteTarget(std::string_view kind, std::string_view projectID, std::string_view chatID);
  // Always status 200.
  SweepAnswer sweepOrphanedChatBackups(std::chrono::system_clock::time_point now);

  storageRecoveryState stateForTesting(const std::string& key);

 private:
  explicit projectStorageService(std::string root) : root_(std::move(root)) {}

  struct TargetLock {
    std::mutex mu;
    int users = 0;  // guarded by locksMu_
  };

  // Holds what one operation needs to work on one target.
  class TargetGuard {
   public:
    TargetGuard(projectStorageService& service, const StorageTarget& target);
    ~TargetGuard();
    TargetGuard(const TargetGuard&) = delete;
    TargetGuard& operator=(const TargetGuard&) = delete;

   private:
    projectStorageService& service_;
    std::string lockKey_;
    TargetLock* lock_ = nullptr;  // null when the root lock is held exclusively
  };

  FileAnswer loadLocked(const StorageTarget& t, std::string_view kind, std::string_view projectID,
                        std::string_view chatID);

  storageRecoveryState state(const std::string& key);
  void setState(const std::string& key, storageRecoveryState s);
  void eraseState(const std::string& key);
  bool anyBlocked();

  const std::string root_;
  // Shared by single-target operations, exclusive for the sweep and for targets whose
  // names another spelling could alias on a case-insensitive file system.
  std::shared_mutex mu_;
  std::mutex locksMu_;
  std::unordered_map<std::string, std::unique_ptr<TargetLock>> targetLocks_;  // guarded by locksMu_
  std::mutex statesMu_;
  std::unordered_map<std::string, storageRecoveryState> states_;  // guarded by statesMu_
  bool sweepDone_ = false;                                         // guarded by mu_ (exclusive)
};

// Trimmed KAVRINO_USERDATA; empty when unset or blank.
std::string resolveProjectStorageRoot();
base::Result<std::shared_ptr<projectStorageService>> newProjectStorageService(std::string_view root);
// The service for the current root, made on first use and again when the root changes.
base::Result<std::shared_ptr<projectStorageService>> defaultStorageService();

}  // namespace kavrino::storage
