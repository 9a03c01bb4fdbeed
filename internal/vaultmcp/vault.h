// The notes vault as files: a folder of Markdown notes that the agent names by
// vault-relative path, by that path without ".md", or by bare note name the way a wiki
// link does. Every path from the agent passes cleanRel (lexical confinement) and abs
// (confinement against symbolic links) before the file system sees it.
//
// Nothing is cached: every name resolution and whole-vault operation walks the folder
// again, so edits made in the Obsidian application between calls are seen at once.
// One request is served at a time; the vault takes no locks. Notes are replaced through
// a temporary file in the same folder, so a failed write leaves the old note whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace kavrino::vaultmcp {

inline constexpr size_t kReadCap = 8 * 1024 * 1024;
// Whole-vault scans read notes up to kScanNoteCap in one read into a shared buffer;
// larger ones are read whole up to kLargeNoteCap, and notes past that are named in the
// answer as not scanned.
inline constexpr size_t kScanNoteCap = 2 * 1024 * 1024;
inline constexpr size_t kLargeNoteCap = 32 * 1024 * 1024;
// The most an edit may make a note.
inline constexpr size_t kMaxNoteBytes = 16 * 1024 * 1024;
// Folders deeper than this below the start of a walk are not entered.
inline constexpr size_t kMaxFolderDepth = base::kMaxTreeDepth;
inline constexpr std::string_view kTrashFolder = ".trash";
inline constexpr std::string_view kReadOnlyMessage = "this vault is connected read-only (Settings > MCP connections)";

// The failure of Resolve when no note matches; Append tells a missing note from other
// failures by it.
const base::Error& errNoNote();
bool isNoNote(const base::Error& e);

struct FileInfo {
  std::string Path;  // vault-relative
  int64_t Size = 0;
  int64_t ModTime = 0;  // seconds since the Unix epoch
};

enum class EntryType { File, Folder, Symlink, Other };

// One entry met by walk. dirFd is the open folder that holds it (valid only during the
// visit), so callers open it without resolving the path again. The name is followed by a
// NUL, so that it may be passed to the system as it is.
struct DirEntry {
  std::string_view name;
  EntryType type = EntryType::File;
  int dirFd = -1;
};

struct SearchHit {
  std::string Path;
  int Line = 0;  // 1-based; 0 for a match on the path itself
  std::string Text;
};

struct TagCount {
  std::string Tag;
  int Count = 0;
};

struct LinksResult {
  std::string path;
  std::vector<std::string> outgoing;
  std::vector<std::string> backlinks;
  std::vector<std::string> notScanned;  // notes too large to look for backlinks in
};

struct MoveResult {
  std::string oldPath;
  std::string newPath;
  int rewritten = 0;
  std::vector<std::string> notScanned;  // notes too large to look for links in
};

// Returns false to end the walk early.
using WalkVisitor = std::function<bool(const std::string& rel, const DirEntry& entry)>;
using NoteVisitor = std::function<bool(const std::string& rel, std::string_view text)>;

// Scratch space for whole-vault scans: one buffer of the scan cap, reused for every note.
class ScanBuffer {
 public:
  explicit ScanBuffer(size_t cap) : cap_(cap), data_(new char[cap + 1]) {}
  size_t cap() const { return cap_; }
  char* data() { return data_.get(); }
  // The text of the last note that was over the cap.
  std::string large;
  // Set once the kernel refused to leave a note's access time alone (a note of another
  // owner), so that the scan stops asking.
  bool keepAtime = false;

 private:
  size_t cap_;
  std::unique_ptr<char[]> data_;
};

// A note: extension ".md" in any case.
bool isNote(std::string_view path);
// The path without its extension, in lower case.
std::string noteKey(std::string_view path);
// The extension of the last segment from its last "." on; empty when none.
std::string pathExt(std::string_view path);

class Vault {
 public:
  std::string Root;  // absolute, cleaned, links not resolved
  std::string Name;
  bool ReadOnly = false;
  std::string realRoot;  // Root with links resolved; Root when that failed

  // Vault-relative form of a path from the agent ("" is the root).
  base::Result<std::string> cleanRel(std::string_view path) const;
  // The absolute path below Root, refused when the existing part of it leads outside
  // the real root through a link.
  base::Result<std::string> abs(std::string_view rel) const;
  base::Status writable(std::string_view rel) const;

  // Depth-first, each folder's entries in name order; hidden folders and node_modules
  // below the start are skipped, links are reported and never followed.
  base::Status walk(std::string_view startRel, bool recursive, const WalkVisitor& visit) const;
  // Every note of at most kLargeNoteCap bytes with its text; unreadable notes and notes
  // whose link leads outside the vault are left out. Larger notes are left out too and
  // named in skipped.
  base::Status eachNote(const NoteVisitor& visit, std::vector<std::string>* skipped = nullptr) const;

  // The list together with the walk's failure, if any.
  std::pair<std::vector<FileInfo>, base::Status> List(std::string_view folder, bool recursive) const;
  base::Result<std::string> Resolve(std::string_view name) const;

  struct ReadResult {
    std::string path;
    std::string text;
    bool truncated = false;
  };
  base::Result<ReadResult> Read(std::string_view name) const;

  base::Result<std::string> notePathForWrite(std::string_view path) const;
  // (path, a file was there before)
  base::Result<std::pair<std::string, bool>> Write(std::string_view path, std::string_view content,
                                                   bool overwrite) const;
  // (relative path, absolute path) of an existing note that may be changed.
  base::Result<std::pair<std::string, std::string>> existingForWrite(std::string_view name) const;
  // (path, occurrences replaced)
  base::Result<std::pair<std::string, int>> Edit(std::string_view name, std::string_view oldText,
                                                 std::string_view newText, bool replaceAll) const;
  base::Result<std::string> Append(std::string_view name, std::string_view content, std::string_view heading) const;
  // (old path, path in the trash)
  base::Result<std::pair<std::string, std::string>> Delete(std::string_view name) const;

  // Hits in walk order, and whether more than limit matches exist.
  // Notes too large to scan are named in notScanned. The notes are read on a few threads
  // beside the caller's (search.cpp); the answer is that of reading them in order.
  base::Result<std::pair<std::vector<SearchHit>, bool>> Search(std::string_view query, std::string_view folder,
                                                               bool regex, bool caseSensitive, int limit,
                                                               std::vector<std::string>* notScanned = nullptr) const;
  base::Result<std::vector<TagCount>> Tags(std::vector<std::string>* notScanned = nullptr) const;
  base::Result<LinksResult> Links(std::string_view name) const;
  base::Result<MoveResult> Move(std::string_view name, std::string_view newPath, bool updateLinks) const;
  // Rewrites the wiki links outside code that pointed at oldRel after the note moved to
  // newRel; answers the number of notes rewritten. Notes too large to scan are named in
  // notScanned.
  int rewriteLinks(std::string_view oldRel, std::string_view newRel, std::vector<std::string>* notScanned) const;
  // At most one note in the vault bears this file name (without extension, any case).
  bool uniqueName(std::string_view name) const;

  // Replaces the file at an absolute path inside the vault with new content, keeping the
  // mode of a file that was there; a link is written through to its target.
  base::Status replaceFile(const std::string& absPath, std::string_view content) const;

  // The steps of replaceFile, so that many notes can be written with one sync: the content
  // in a temporary file beside the target (synced at once when asked), then the rename
  // over the target.
  struct StagedFile {
    std::string temp;
    std::string target;
  };
  base::Result<StagedFile> stageFile(const std::string& absPath, std::string_view content, bool syncNow) const;
  // Makes staged files durable before they are renamed; on failure they are removed.
  base::Status syncStaged(std::vector<StagedFile>& staged) const;
  static base::Status commitStaged(const StagedFile& staged);
  // The text of a walked file of at most kLargeNoteCap, held in the buffer until the next
  // read; nothing when it is not a readable regular file within that cap (tooLarge set
  // when it is past it), or is a link that leads outside the vault.
  std::optional<std::string_view> readScanned(std::string_view rel, const DirEntry& entry, ScanBuffer& buf,
                                              bool* tooLarge = nullptr) const;
};

// Opens the vault folder.
base::Result<Vault> Open(std::string_view folder, bool readOnly);

// The note text with the block inserted at the end of the section from the heading line
// to sectionEnd (exclusive), before the blank lines that end it.
std::string insertSection(const std::vector<std::string_view>& lines, size_t heading, size_t sectionEnd,
                          std::string_view block, std::string_view lineEnd);

// Reads at most limit bytes of an open descriptor into out and closes it; sets
// truncated when more were there.
base::Status readFd(int fd, size_t limit, std::string& out, bool* truncated, const std::string& nameForErrors);

}  // namespace kavrino::vaultmcp
