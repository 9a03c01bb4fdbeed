// Deleted chats: the tombstone left where a chat was, the purge of the chat's files, and
// the manifest look-ups of the orphaned-backup sweep.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"

namespace kavrino::storage {

// The content of {file}.deleted. "state" records how far the purge got; nothing decides
// on it.
struct storageTombstone {
  int Version = 1;
  std::string State;  // "pending" or "complete"
  std::string DeletedAt;
  std::string Source;  // "delete" or "sweep"
  std::string ProjectID;
  std::string ChatID;
};

// Writes tombstonePath with the current time.
base::Status writeStorageTombstone(const std::string& tombstonePath, std::string_view state, std::string_view source,
                                   std::string_view projectID, std::string_view chatID);
// Reads {path}.deleted: nullopt when absent. Any readable file counts; content that does
// not decode is taken as {1, "pending"}.
base::Result<std::optional<storageTombstone>> readStorageTombstone(const std::string& path);
// Removes {path}.deleted; fine when absent.
base::Status removeStorageTombstone(const std::string& path);
// True when anything exists at {path}.deleted, readable or not.
bool storageTombstonePresent(const std::string& path);

// Tombstones the chat at path, then removes its file, backups and quarantined copies.
base::Status purgeStorageTarget(const std::string& path, std::string_view projectID, std::string_view chatID,
                                std::string_view source);

// A backup folder untouched for a day: readable, not empty, every entry modified at
// least 24 hours before now.
bool storageBackupDirIsStale(const std::string& dir, std::chrono::system_clock::time_point now);

// Project identifier to the set of its chat identifiers, from the manifest's "projects".
using ManifestChatIndex = std::unordered_map<std::string, std::unordered_set<std::string>>;
std::optional<ManifestChatIndex> manifestChatIndex(std::string_view manifest);
// A folder or file name looked up as it is, then percent-decoded.
const std::unordered_set<std::string>* lookupManifestProject(const ManifestChatIndex& index, std::string_view name);
bool manifestReferencesChat(const std::unordered_set<std::string>& chats, std::string_view name);
// %XX decoded as in a URL path segment ("+" stays); the input when decoding fails.
std::string decodeStorageSegment(std::string_view s);

// Removes a deleted chat's attachments. The media tools install it at start-up; the
// default does nothing. It must not fail its caller; it runs under the storage locks.
std::function<void(const std::string& chatID)>& removeChatAttachmentsHook();

}  // namespace kavrino::storage
