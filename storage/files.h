// The file layer of the chat store: the rules a stored document must meet, identifiers
// that become file names, the durable replace-by-rename write, and the backup and
// quarantine copies kept beside each file.
//
// Beside a target file {file}:
//   {file}.backups/{revision:020}-{UTC time}-{digest}.json   backup copies, newest first by name
//   {file}.corrupt-{unix nanoseconds}                        a copy that failed the rules
//   {file}.deleted                                           tombstone of a deleted chat
//   .kavrino-storage-{random}.tmp                            a write in progress
//
// A file the store wrote after checking it carries a tag (platform/file_tag) that vouches
// for exactly those bytes: see StorageMark.
//
// Nothing here locks; the service holds the target's lock around every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/json_scan.h"
#include "storage/stored_text.h"

namespace kavrino::storage {

// Folders made by the store are private to the user; so are the files.
inline constexpr mode_t kStorageDirMode = 0700;
inline constexpr mode_t kStorageFileMode = 0600;
// Stored files are read whole. Commits are capped well below this, so anything the store
// wrote stays readable.
inline constexpr size_t kStorageFileReadLimit = 256u << 20;

// The longest file name the store makes or meets.
inline constexpr size_t kStorageNameMax = 255;
// What the store adds to a chat's identifier in its longest file name:
// "{id}.json.corrupt-{nanoseconds}", nanoseconds up to 19 digits.
inline constexpr size_t kChatNameOverhead = std::string_view(".json.corrupt-").size() + 19;

// The identifier without surrounding white space, or "invalid <field>" when it could not
// be a single file name on every desktop system (separators, control characters,
// reserved characters and device names such as CON or LPT1), when it could be taken for
// one of the store's own files beside it (it holds ".corrupt-" or ends in ".backups",
// ".deleted" or ".tmp"), or when it is longer than maxBytes.
base::Result<std::string> validateStorageID(std::string_view id, std::string_view field,
                                            size_t maxBytes = kStorageNameMax);

// The document's storageRevision (0 when absent or null), or the first rule it breaks.
base::Result<uint64_t> validateStoragePayload(std::string_view kind, std::string_view payload);
// As above, and for a chat the document's "id" must equal the trimmed chat identifier.
base::Result<uint64_t> validateStoragePayloadForRequest(std::string_view payload, std::string_view kind,
                                                        std::string_view projectID, std::string_view chatID);
// Chat references in a manifest: per project "chatRefs" when non-empty, else "chats".
// 0 when the manifest does not have that shape.
int manifestChatCount(std::string_view payload);

// What the store learnt about a document when it checked it: the revision it passed the
// rules with and its compacted form.
struct KnownDocument {
  uint64_t revision = 0;
  CompactJsonForm form;
};

// Written with a document that passed the rules for this kind (and, for a chat, this
// trimmed chat identifier). The tag holds it with the size and a digest of the exact
// bytes written, so a later read trusts it only for those bytes: a file edited by hand,
// cut short or replaced reads as unmarked and is checked again. File systems without
// tags leave every file unmarked.
struct StorageMark {
  std::string_view kind;
  std::string_view chatID;
  KnownDocument document;
};
// The mark of valid bytes; one pass over them for the compacted form.
StorageMark markValidDocument(std::string_view kind, std::string_view chatID, uint64_t revision,
                              std::string_view validJson);

// Replaces path with data through a synced temporary file in the same folder. Once the
// rename has happened the call succeeds, even when flushing the folder then fails (that
// is logged): the caller must never report as failed a write that readers already see.
// beforeRename, when set, runs after the temporary file is complete; its failure removes
// the temporary file and is returned unchanged. A mark, when given, is tagged on the file
// before it takes the target's place; a tag that cannot be set is passed over.
base::Status atomicWriteStorageFile(const std::string& path, std::string_view data,
                                    const std::function<base::Status()>& beforeRename = {},
                                    const StorageMark* mark = nullptr);
base::Status syncStorageDirectory(const std::string& dir);

// Copies data into {path}.backups and keeps the newest `keep` copies.
base::Status writeStorageBackup(const std::string& path, std::string_view data, uint64_t revision, int keep);
// Backup copies of path, newest first; empty when there are none.
base::Result<std::vector<std::string>> backupPaths(const std::string& path);
// Quarantined copies of path ({path}.corrupt-{digits} exactly), newest first.
base::Result<std::vector<std::string>> quarantinePaths(const std::string& path);
// Moves path aside as {path}.corrupt-{nanoseconds}; returns the new path.
base::Result<std::string> quarantineStorageFile(const std::string& path);

// Reads a stored regular file whole; the error keeps errno (ENOENT for an absent file).
// A link, a fifo or any other special file is refused without blocking.
base::Result<std::string> readStorageFile(const std::string& path, size_t maxBytes = kStorageFileReadLimit);
// readStorageFile, and what the file's mark vouches for when the mark was made for exactly
// the bytes read, for this kind and (for a chat) this trimmed chat identifier.
// A large file is read into memory of its own (StoredText).
struct MarkedRead {
  StoredText bytes;
  std::optional<KnownDocument> known;
};
base::Result<MarkedRead> readMarkedStorageFile(const std::string& path, std::string_view kind,
                                               std::string_view chatID, size_t maxBytes = kStorageFileReadLimit);

// Fails when a folder between root and file is a link (or not a folder): two names for
// one file would let two targets write it under different locks.
base::Status refuseLinkedStorageFolders(const std::string& root, const std::string& file);

// Replaces the folder flush of atomicWriteStorageFile; nullptr restores the real one.
void setDirectorySyncForTesting(std::function<base::Status(const std::string& dir)> sync);

// The entries of a folder (without "." and "..") in the order the system lists them.
struct DirEntry {
  std::string name;
  bool isDir = false;
};
base::Result<std::vector<DirEntry>> readDirEntries(const std::string& dir);

}  // namespace kavrino::storage
