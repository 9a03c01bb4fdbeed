/*
 * Finds, lists, reads and changes the notes of one vault folder and keeps paths inside it. A name
 * from a caller goes through cleanRel, which works on the text alone, and then abs, which checks
 * where symlinks lead. Scans run through walk, with readScanned filling one reused buffer. New
 * content is staged in a temporary file, synced and then renamed over the target, so a reader sees
 * either the old or the new text. Failures come back as base::Status or base::Result.
 */
#include "internal/vaultmcp/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/vaultmcp/text.h"

namespace kavrino::vaultmcp {
namespace {

// Kind carried by errors for a missing note. Callers test it through isNoNote and not by message,
// because Resolve adds the requested name to its message.
constexpr std::string_view kNoNoteKind = "no_note";

base::Error outside(std::string_view what) { return base::Error(base::goQuote(what) + " is outside the vault"); }

// Tests one path element, so a caller with a whole path must split it first. Walks don't descend
// into such folders, and writable refuses paths that contain such an element.
bool hiddenSegment(std::string_view seg) { return (!seg.empty() && seg[0] == '.') || seg == "node_modules"; }

EntryType typeOfMode(mode_t m) {
  if (S_ISDIR(m)) return EntryType::Folder;
  if (S_ISLNK(m)) return EntryType::Symlink;
  if (S_ISREG(m)) return EntryType::File;
  return EntryType::Other;
}

// The entries of one open folder, sorted by name. The names sit one after the other in
// one buffer, each followed by a NUL, so that a walk of thousands of entries allocates
// nothing per entry and a listing kept for the next folder reuses its space.
struct FolderEntries {
  // Holds an offset and not a pointer, because names can move to new memory while entries are
  // being added.
  struct Entry {
    uint32_t at;
    uint32_t size;
    EntryType type;
  };
  std::string names;
  std::vector<Entry> entries;

  // The view's data() can also be used as a C string, thanks to the NUL behind each name;
  // walkFolder and readScanned pass it straight to openat. The view is good until the list is
  // filled again.
  std::string_view name(const Entry& e) const { return {names.data() + e.at, e.size}; }
};

// Space for the folder entries the kernel hands over in one call: a folder of a few
// hundred notes is listed in one call and one more that finds the end.
constexpr size_t kFolderReadBytes = 32 * 1024;

// Adds one entry the kernel listed; name is NUL-terminated.
void addEntry(int fd, const char* cName, unsigned char dType, FolderEntries& out) {
  std::string_view name(cName);
  if (name == "." || name == "..") return;
  EntryType type = EntryType::Other;
  switch (dType) {
    case DT_DIR: type = EntryType::Folder; break;
    case DT_REG: type = EntryType::File; break;
    case DT_LNK: type = EntryType::Symlink; break;
    // Some file systems don't report a type in the listing. The lookup doesn't follow links, so a
    // symlink is still seen as one, and an entry that has vanished in the meantime is left out.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(fd, cName, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = typeOfMode(st.st_mode);
      break;
    }
    default: break;
  }
  // The offset is taken before the name is appended, so it points at the first byte. After "a.md"
  // and "b.md" the entries start at 0 and 5, with the first NUL at byte 4.
  out.entries.push_back({static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(name.size()), type});
  out.names.append(name);
  out.names.push_back('\0');
}

// Lists an open folder, read from its start (it was just opened); the descriptor stays
// open. On Linux read straight from the kernel: the directory stream of the C library
// would cost a duplicate descriptor and three more calls per folder.
void readEntries(int fd, FolderEntries& out, std::vector<char>& raw) {
  out.names.clear();
  out.entries.clear();
#if defined(__linux__)
  raw.resize(kFolderReadBytes);
  for (;;) {
    ssize_t n = ::getdents64(fd, raw.data(), raw.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or a failure: the entries read so far stand
    for (ssize_t pos = 0; pos < n;) {
      unsigned short recordSize;
      unsigned char dType;
      // Records are packed into a plain byte buffer and differ in length, so the fields are copied
      // out instead of being read through a cast pointer. The record size leads to the next
      // record.
      std::memcpy(&recordSize, raw.data() + pos + offsetof(struct dirent64, d_reclen), sizeof recordSize);
      std::memcpy(&dType, raw.data() + pos + offsetof(struct dirent64, d_type), sizeof dType);
      addEntry(fd, raw.data() + pos + offsetof(struct dirent64, d_name), dType, out);
      pos += recordSize;
    }
  }
#else
  (void)raw;
  int dupFd = ::dup(fd);
  DIR* dir = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (dir == nullptr) {
    if (dupFd >= 0) ::close(dupFd);
    return;
  }
  ::rewinddir(dir);
  while (struct dirent* d = ::readdir(dir)) addEntry(fd, d->d_name, d->d_type, out);
  ::closedir(dir);
#endif
  // The order of a raw listing depends on the file system; sorting makes walks repeatable. Only
  // the entries change places, and their offsets into names stay right.
  std::sort(out.entries.begin(), out.entries.end(),
            [&](const FolderEntries::Entry& a, const FolderEntries::Entry& b) { return out.name(a) < out.name(b); });
}

// False when the visitor ended the walk. Iterative, so that a deep tree cannot exhaust
// the stack; folders deeper than kMaxFolderDepth below the start are not entered, which
// also bounds the descriptors held open at once. The frames of folders left are kept and
// reused, and the path handed to the visitor is built in one string.
bool walkFolder(int rootFd, const std::string& rootPrefix, bool recursive, const WalkVisitor& visit) {
  // One folder on the way from the start to the current position. next is the entry to continue
  // with once the subfolders before it are done.
  struct Frame {
    int fd = -1;
    std::string prefix;
    FolderEntries list;
    size_t next = 0;
  };
  std::vector<Frame> frames(1);
  std::vector<char> raw;
  size_t depth = 1;  // frames in use
  frames[0].fd = rootFd;
  frames[0].prefix = rootPrefix;
  readEntries(rootFd, frames[0].list, raw);
  std::string rel;
  bool more = true;
  while (more && depth > 0) {
    Frame& f = frames[depth - 1];
    if (f.next == f.list.entries.size()) {
      // Frame 0 holds the descriptor of the caller, who closes it. The loop after the walk starts
      // at 1 for the same reason, and closes what is still open when the visitor stops early.
      if (depth > 1) ::close(f.fd);
      --depth;
      continue;
    }
    // next moves on before the entry is handled, so that coming back from a subfolder continues
    // behind it and doesn't enter it again.
    const FolderEntries::Entry& e = f.list.entries[f.next++];
    const std::string_view name = f.list.name(e);
    rel.assign(f.prefix);
    if (!rel.empty()) rel += '/';
    rel.append(name);
    if (e.type == EntryType::Folder) {
      // Folders are not handed to the visitor, so an empty one leaves no trace in a walk. depth
      // counts the start as 1, hence a folder exactly kMaxFolderDepth levels below the start is
      // still entered.
      if (!recursive || hiddenSegment(name) || depth > kMaxFolderDepth) continue;
      // A folder replaced by a symlink since the listing fails to open because of O_NOFOLLOW, so
      // the walk doesn't follow it out of the vault. A folder that can't be opened is skipped and
      // the walk goes on.
      int child = ::openat(f.fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      if (frames.size() == depth) frames.emplace_back();  // f is not used past this point
      Frame& c = frames[depth++];
      c.fd = child;
      // The prefix comes from rel, which was built beforehand: adding a frame can move the others,
      // and f, e and name may then point at freed memory.
      c.prefix.assign(rel);
      c.next = 0;
      readEntries(child, c.list, raw);
      continue;
    }
    // The path, the name and the descriptor hold only during this call. A visitor that needs them
    // later must copy the texts and can't keep the descriptor.
    more = visit(rel, DirEntry{name, e.type, f.fd});
  }
  for (size_t i = 1; i < depth; ++i) ::close(frames[i].fd);
  return more;
}

// Counts matches that don't overlap: "aa" occurs twice in "aaaa". sep must not be empty, or the
// search would find the same position forever; Edit refuses an empty oldText before it gets here.
size_t countOf(std::string_view text, std::string_view sep) {
  size_t n = 0;
  for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, pos + sep.size())) ++n;
  return n;
}


std::string replaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  size_t pos = text.find(from);
  if (pos == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, pos));
  out.append(to);
  out.append(text.substr(pos + from.size()));
  return out;
}

// Lines that keep their "\n"; the remainder after the last one is a line too (empty when
// the text ends with "\n").
std::vector<std::string_view> splitAfterNewline(std::string_view text) {
  // The pieces are views into text, which must outlive them. Joined in order they give the text
  // back unchanged, which insertSection relies on.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t pos = text.find('\n'); pos != std::string_view::npos; pos = text.find('\n', start)) {
    out.push_back(text.substr(start, pos + 1 - start));
    start = pos + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The first group is the run of hashes, whose length is the level, and the second is the title.
// The title matches as little as it can, so closing hashes fall outside it: "## Plan ##" gives
// "##" and "Plan". "#tag" doesn't match, as white space must follow the hashes.
const RE2& headingRe() {
  static const RE2 re(R"(^(#{1,6})\s+(.*?)\s*#*\s*$)");
  return re;
}

// Reads without a cap, unlike Read, because Edit and Append write the whole text back and a
// shortened one would lose the rest of the note.
base::Result<std::string> readWhole(const std::string& absPath) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  int fd = ::open(absPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return base::fail(base::errnoError("open " + absPath, err));
  }
  std::string text;
  if (auto s = readFd(fd, SIZE_MAX, text, nullptr, absPath); !s) return base::fail(s.error());
  return text;
}

}  // namespace

const base::Error& errNoNote() {
  static const base::Error e("no note", std::string(kNoNoteKind));
  return e;
}

bool isNoNote(const base::Error& e) { return e.hasKind(kNoNoteKind); }

std::string pathExt(std::string_view path) { return base::extName(path); }

bool isNote(std::string_view path) { return equalFold(pathExt(path), ".md"); }

// Drops the extension and the case, so "Plans/Q3.MD" and "plans/q3.md" share the key "plans/q3".
std::string noteKey(std::string_view path) {
  std::string ext = pathExt(path);
  return lowerText(path.substr(0, path.size() - ext.size()));
}

// Takes over fd and closes it on every return, so callers must not close it again. Reaching the
// limit is not an error: out then holds the first limit bytes and truncated is set. After a
// failure out is empty.
base::Status readFd(int fd, size_t limit, std::string& out, bool* truncated, const std::string& nameForErrors) {
  out.clear();
  if (truncated) *truncated = false;
  size_t expected = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return base::fail(base::errnoError("read " + nameForErrors, EISDIR));
    }
    // The size is only a hint for the first buffer. The loop reads until the end is reported, so a
    // file that has grown since is still read on.
    if (S_ISREG(st.st_mode)) expected = static_cast<size_t>(st.st_size);
  }
  // Reads go straight into the string. One byte past the limit tells a file that is
  // exactly at the limit from a longer one.
  size_t len = 0;
  for (;;) {
    // For a file of 200,000 bytes the first request is 200,001, which can take it in one read; the
    // next asks for 65,536 and finds the end.
    size_t want = std::max<size_t>(64 * 1024, expected + 1 > len ? expected + 1 - len : 0);
    // Without the test, limit + 1 would wrap to 0 when there is no limit. With a limit of 10 at
    // most 11 bytes are requested, and an 11th byte proves that the file is longer. len is at most
    // limit here, so want stays above 0 and a result of 0 does mean the end.
    if (limit != SIZE_MAX) want = std::min(want, limit + 1 - len);
    out.resize(len + want);
    ssize_t n = ::read(fd, out.data() + len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      out.clear();
      return base::fail(base::errnoError("read " + nameForErrors, err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len > limit) {
      len = limit;
      if (truncated) *truncated = true;
      break;
    }
  }
  out.resize(len);
  ::close(fd);
  return {};
}

base::Result<Vault> Open(std::string_view folder, bool readOnly) {
  auto absolute = base::absPath(base::trimSpace(folder));
  if (!absolute) return base::fail(absolute.error());
  struct stat st {};
  if (::stat(absolute->c_str(), &st) != 0) {
    int err = errno;
    return base::fail(base::wrap(base::errnoError("stat " + *absolute, err), "vault folder " + base::goQuote(*absolute)));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("vault " + base::goQuote(*absolute) + " is not a folder");
  Vault v;
  v.Root = *absolute;
  v.Name = base::baseName(v.Root);
  v.ReadOnly = readOnly;
  auto real = base::evalSymlinks(v.Root);
  // abs compares resolved paths with realRoot. Without it, a vault opened through a symlink would
  // seem to lie outside itself. Root keeps the path as it was given, for building file names.
  v.realRoot = real ? *real : v.Root;
  return v;
}

base::Result<std::string> Vault::cleanRel(std::string_view path) const {
  std::string p(path);
  // Backslashes become slashes first, so that "..\x" meets the same check as "../x".
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string s = base::trimSpaceCopy(p);
  if (s.empty() || s == "/" || s == ".") return std::string();
  // With the root "/v", "/v/a/b.md" becomes "a/b.md", while "/w/b.md" becomes "../w/b.md" and is
  // refused below.
  if (s[0] == '/') s = relPath(Root, s);
  std::string c = base::cleanPath(s);
  // The path is cleaned before this test, which turns "a/../../x" into "../x". The slash in the
  // prefix matters: "..notes" is an ordinary name inside the vault.
  if (c == ".." || base::startsWith(c, "../")) return base::fail(outside(path));
  if (c == ".") return std::string();
  return c;
}

// Checks the nearest part of the path that exists, so a note still to be created is covered too:
// if only "a" exists, "a/new/x.md" is judged by where "a" leads. The path returned is the
// unresolved one; stageFile resolves a final link itself.
base::Result<std::string> Vault::abs(std::string_view rel) const {
  std::string full = base::joinPath(Root, rel);
  std::string existing = full;
  // Nothing longer than PATH_MAX can exist by that name: the search for the nearest
  // existing folder starts below it, not with a lookup and a copy per element of a path
  // of thousands of folders.
  if (existing.size() >= PATH_MAX) existing.resize(std::max<size_t>(existing.rfind('/', PATH_MAX - 1), 1));
  struct stat st {};
  // lstat also stops at a link whose target is missing, so the link itself is resolved and
  // checked. stat would step past it and check only the folder it sits in.
  while (::lstat(existing.c_str(), &st) != 0) {
    std::string parent = base::dirName(existing);
    if (parent == existing) break;
    existing = parent;
  }
  auto resolved = base::evalSymlinks(existing);
  if (!resolved) return base::fail(outside(rel));
  std::string r = relPath(realRoot, *resolved);
  if (r == ".." || base::startsWith(r, "../")) return base::fail(outside(rel));
  return full;
}

base::Status Vault::writable(std::string_view rel) const {
  if (ReadOnly) return base::fail(std::string(kReadOnlyMessage));
  if (rel.empty()) return base::fail("a note path is required");
  // Each element is tested, the file name included, so "notes/.draft.md" is refused just like
  // ".git/x.md". rel must use forward slashes, as cleanRel returns it.
  for (auto seg : base::split(rel, '/')) {
    if (hiddenSegment(seg)) {
      return base::fail(base::goQuote(rel) + " is inside a hidden folder; notes can't be written there");
    }
  }
  return {};
}

base::Status Vault::walk(std::string_view startRel, bool recursive, const WalkVisitor& visit) const {
  auto start = abs(startRel);
  if (!start) return base::fail(start.error());
  struct stat st {};
  if (::stat(start->c_str(), &st) != 0) {
    int err = errno;
    return base::fail(base::errnoError("lstat " + *start, err));
  }
  std::string prefix(startRel);
  if (!S_ISDIR(st.st_mode)) {
    // A file named as the start is the whole walk, as a walk of one file.
    struct stat lst {};
    EntryType type = ::lstat(start->c_str(), &lst) == 0 ? typeOfMode(lst.st_mode) : EntryType::Other;
    // The name is an absolute path here, and calls such as openat ignore the descriptor for those.
    // Visitors can therefore use the pair as they do for an entry of a folder.
    visit(prefix, DirEntry{*start, type, AT_FDCWD});
    return {};
  }
  // Links are followed at the start, unlike in walkFolder, because abs has already checked where
  // this path leads.
  int fd = ::open(start->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return base::fail(base::errnoError("open " + *start, err));
  }
  // A visitor that ends the walk has not failed, so the result is dropped and the status is
  // success.
  walkFolder(fd, prefix, recursive, visit);
  ::close(fd);
  return {};
}

// The view returned points into buf and is overwritten by the next read with the same buffer. No
// value means that the note was skipped; tooLarge is set when its size was the reason and is not
// reset here, so the caller starts it at false.
std::optional<std::string_view> Vault::readScanned(std::string_view rel, const DirEntry& entry, ScanBuffer& buf,
                                                   bool* tooLarge) const {
  int fd = -1;
  if (entry.type == EntryType::File) {
    const char* name = entry.name.data();
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#if defined(O_NOATIME)
    // A scan leaves access times alone: under relatime the first scan of a day would
    // otherwise write the inode of every note it reads.
    if (!buf.keepAtime) {
      fd = ::openat(entry.dirFd, name, kFlags | O_NOATIME);
      // Linux refuses O_NOATIME with EPERM for a file of another owner. The note is then opened
      // again without it, and keepAtime spares later reads with this buffer the failing call.
      if (fd < 0 && errno == EPERM) buf.keepAtime = true;
    }
    if (buf.keepAtime && fd < 0) fd = ::openat(entry.dirFd, name, kFlags);
#else
    fd = ::openat(entry.dirFd, name, kFlags);
#endif
  } else if (entry.type == EntryType::Symlink) {
    // A linked note counts only when its target lies inside the vault.
    auto a = abs(rel);
    if (!a) return std::nullopt;
    fd = ::open(a->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // The listing only said that this is a link, so the type of its target is checked after
    // opening; a folder or a FIFO is passed over.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      return std::nullopt;
    }
  }
  if (fd < 0) return std::nullopt;
  // Whole-vault scans open thousands of notes, so each costs one read as a rule: a regular
  // file answers short only at its end, and one byte past the cap marks a large note.
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.cap() + 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (static_cast<size_t>(n) <= buf.cap()) {
    ::close(fd);
    return std::string_view(buf.data(), static_cast<size_t>(n));
  }
  // A large note is read on into a buffer of its own, up to the large-note cap.
  struct stat st {};
  // The size is checked first, so that a huge file is refused without being read up to the cap.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > kLargeNoteCap) {
    ::close(fd);
    if (tooLarge) *tooLarge = true;
    return std::nullopt;
  }
  std::string rest;
  bool truncated = false;
  // The descriptor already stands behind the first n bytes, so only the remainder of the cap is
  // allowed and the start is put in front again below. A file that has grown since the size check
  // shows up as truncated. readFd closes fd.
  if (!readFd(fd, kLargeNoteCap - static_cast<size_t>(n), rest, &truncated, std::string(rel))) return std::nullopt;
  if (truncated) {
    if (tooLarge) *tooLarge = true;
    buf.large = std::string();
    return std::nullopt;
  }
  buf.large.assign(buf.data(), static_cast<size_t>(n));
  buf.large += rest;
  return std::string_view(buf.large);
}

base::Status Vault::eachNote(const NoteVisitor& visit, std::vector<std::string>* skipped) const {
  // One buffer serves the whole scan, so a visitor must copy any text it wants to keep after it
  // returns.
  ScanBuffer buf(kScanNoteCap);
  return walk("", true, [&](const std::string& rel, const DirEntry& e) {
    if (!isNote(e.name)) return true;
    bool tooLarge = false;
    auto text = readScanned(rel, e, buf, &tooLarge);
    // Only notes left out for their size are reported. One that can't be opened, or a link that
    // leads outside, is passed over without an entry.
    if (tooLarge && skipped) skipped->push_back(rel);
    if (!text) return true;
    return visit(rel, *text);
  });
}

std::pair<std::vector<FileInfo>, base::Status> Vault::List(std::string_view folder, bool recursive) const {
  std::vector<FileInfo> files;
  auto rel = cleanRel(folder);
  if (!rel) return {files, base::fail(rel.error())};
  auto status = walk(*rel, recursive, [&](const std::string& path, const DirEntry& e) {
    std::string_view base = path;
    // The file name is taken from path because e.name is an absolute path when the walk starts at
    // a file.
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (!base.empty() && base[0] == '.') return true;
    struct stat st {};
    std::string name(e.name);
    // Links are not followed, so a linked note is listed with the size and time of the link
    // itself.
    if (::fstatat(e.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    files.push_back({path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
    return true;
  });
  // Notes come first, then other files, each group by path: "a.png", "b.md" and "a.md" become
  // "a.md", "b.md", "a.png".
  std::stable_sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    bool an = isNote(a.Path), bn = isNote(b.Path);
    if (an != bn) return an;
    return a.Path < b.Path;
  });
  return {std::move(files), status};
}

base::Result<std::string> Vault::Resolve(std::string_view name) const {
  auto rel = cleanRel(name);
  if (!rel) return base::fail(rel.error());
  if (rel->empty()) return base::fail("a note path is required");
  // The exact path goes first and the one with ".md" second, so a full path is found without a
  // walk through the vault.
  for (const std::string& candidate : {*rel, *rel + ".md"}) {
    auto a = abs(candidate);
    if (!a) return base::fail(a.error());
    struct stat st {};
    // A folder doesn't count as a match, so "Plans" can still find "Plans.md" beside a folder of
    // that name.
    if (::stat(a->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  std::string key = noteKey(*rel);
  // The slash limits the match to whole elements: "q3" finds "plans/q3.md" but not
  // "plans/faq3.md".
  std::string suffix = "/" + key;
  std::vector<std::string> matches;
  auto status = walk("", true, [&](const std::string& path, const DirEntry& e) {
    if (!isNote(e.name)) return true;
    std::string k = noteKey(path);
    if (k == key || base::endsWith(k, suffix)) matches.push_back(path);
    return true;
  });
  if (!status) return base::fail(status.error());
  if (matches.size() == 1) return matches[0];
  // With several matches the call fails and lists them, since picking one could make an edit or a
  // delete hit the wrong note.
  if (matches.size() > 1) {
    std::sort(matches.begin(), matches.end());
    return base::fail(fmt::format("{} matches several notes, pass the full path: {}", base::goQuote(name),
                                  fmt::join(matches, ", ")));
  }
  // The error is built anew to include the name, so the kind has to be given again. Append depends
  // on it to tell a missing note from other failures.
  return base::fail(base::Error(fmt::format("{} {} in the vault", errNoNote().message(), base::goQuote(name)),
                                std::string(kNoNoteKind)));
}

base::Result<Vault::ReadResult> Vault::Read(std::string_view name) const {
  auto rel = Resolve(name);
  if (!rel) return base::fail(rel.error());
  auto a = abs(*rel);
  if (!a) return base::fail(a.error());
  int fd = ::open(a->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return base::fail(base::errnoError("open " + *a, err));
  }
  ReadResult out;
  out.path = *rel;
  if (auto s = readFd(fd, kReadCap, out.text, &out.truncated, *a); !s) return base::fail(s.error());
  return out;
}

base::Result<std::string> Vault::notePathForWrite(std::string_view path) const {
  auto rel = cleanRel(path);
  if (!rel) return base::fail(rel.error());
  std::string out = *rel;
  // An empty path stays empty, so that writable answers that a path is required and doesn't
  // complain about a hidden ".md". "plan" becomes "plan.md", while "plan.txt" is kept.
  if (!out.empty() && pathExt(out).empty()) out += ".md";
  if (auto s = writable(out); !s) return base::fail(s.error());
  return out;
}

// Writes content to a temporary file and leaves the target untouched. The caller must then pass
// the result to commitStaged or remove the temporary file. With syncNow false, syncStaged has to
// run before the commit.
base::Result<Vault::StagedFile> Vault::stageFile(const std::string& absPath, std::string_view content,
                                                 bool syncNow) const {
  std::string target = absPath;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replacing the link itself would cut it from its note; write the note it names.
    auto resolved = base::evalSymlinks(target);
    if (!resolved) return base::fail(resolved.error());
    std::string r = relPath(realRoot, *resolved);
    if (r == ".." || base::startsWith(r, "../")) return base::fail(outside(relPath(Root, absPath)));
    target = *resolved;
  }
  mode_t mode = 0644;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::fail(base::errnoError("open " + target, EISDIR));
    // A note that is replaced keeps its permission bits; a new one gets 0644.
    mode = st.st_mode & 07777;
  }
  // The temporary file is placed in the target's own folder, because rename can't move a file to
  // another file system. The random part keeps writers of the same note apart, and O_EXCL makes a
  // clash fail.
  auto rnd = base::secureRandomBytes(6);
  if (!rnd) return base::fail(rnd.error());
  // Hidden and without a note extension, so that a leftover is never listed or scanned.
  std::string temp = base::joinPath(base::dirName(target), "." + base::baseName(target) + ".tmp-" + base::hexEncode(*rnd));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    return base::fail(base::errnoError("create " + temp, err));
  }
  auto abandon = [&](const char* what) {
    // errno is saved first, since close and unlink may change it.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(base::errnoError(std::string(what) + " " + temp, err));
  };
  // The mode passed to open is reduced by the umask; fchmod sets it in full.
  if (::fchmod(fd, mode) != 0) return abandon("chmod");
  for (std::string_view rest = content; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write");
    // write may take only part of the data, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (syncNow && ::fsync(fd) != 0) return abandon("sync");
  // Some file systems report a failed write only at close. abandon is not used here because it
  // would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::errnoError("close " + temp, err));
  }
  return StagedFile{temp, target};
}

// Belongs between staging and commitStaged: if a rename reached the disk before the content, a
// crash could leave an empty note. After a failure the temporary files are gone and the list is
// empty, so nothing is left to commit.
base::Status Vault::syncStaged(std::vector<StagedFile>& staged) const {
  if (staged.empty()) return {};
  base::Status status;
#if defined(__linux__)
  // One sync of the vault's file system instead of one device flush per note.
  int fd = ::open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) {
    int err = errno;
    status = base::fail(base::errnoError("sync " + realRoot, err));
  }
  if (fd >= 0) ::close(fd);
#else
  for (const auto& file : staged) {
    int fd = ::open(file.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      status = base::fail(base::errnoError("sync " + file.temp, err));
      break;
    }
  }
#endif
  if (!status) {
    for (const auto& file : staged) ::unlink(file.temp.c_str());
    staged.clear();
  }
  return status;
}

// If the rename fails, the target stays as it was and the temporary file is removed.
base::Status Vault::commitStaged(const StagedFile& staged) {
  if (::rename(staged.temp.c_str(), staged.target.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.temp.c_str());
    return base::fail(base::errnoError("rename " + staged.temp + " " + staged.target, err));
  }
  return {};
}

base::Status Vault::replaceFile(const std::string& absPath, std::string_view content) const {
  auto staged = stageFile(absPath, content, true);
  if (!staged) return base::fail(staged.error());
  return commitStaged(*staged);
}

base::Result<std::pair<std::string, bool>> Vault::Write(std::string_view path, std::string_view content,
                                                        bool overwrite) const {
  auto rel = notePathForWrite(path);
  if (!rel) return base::fail(rel.error());
  auto a = abs(*rel);
  if (!a) return base::fail(a.error());
  struct stat st {};
  bool existed = ::stat(a->c_str(), &st) == 0;
  if (existed && !overwrite) {
    return base::fail(base::goQuote(*rel) +
                      " already exists; pass overwrite=true to replace it, or use edit_note/append_note");
  }
  // abs has checked the nearest existing folder by now, so the missing ones are created below a
  // place inside the vault.
  if (auto s = base::makeDirs(base::dirName(*a), 0755); !s) return base::fail(s.error());
  if (auto s = replaceFile(*a, content); !s) return base::fail(s.error());
  return std::pair{*rel, existed};
}

base::Result<std::pair<std::string, std::string>> Vault::existingForWrite(std::string_view name) const {
  auto rel = Resolve(name);
  if (!rel) return base::fail(rel.error());
  // The check uses the resolved path, because the name passed in may be only the last part of it.
  if (auto s = writable(*rel); !s) return base::fail(s.error());
  auto a = abs(*rel);
  if (!a) return base::fail(a.error());
  return std::pair{*rel, *a};
}

base::Result<std::pair<std::string, int>> Vault::Edit(std::string_view name, std::string_view oldText,
                                                      std::string_view newText, bool replaceAll) const {
  if (oldText.empty()) return base::fail("old_text is required");
  auto target = existingForWrite(name);
  if (!target) return base::fail(target.error());
  const auto& [rel, a] = *target;
  auto text = readWhole(a);
  if (!text) return base::fail(text.error());
  std::string from(oldText), to(newText);
  size_t count = countOf(*text, from);
  // A caller may send "\n" for a note with "\r\n" lines. Both texts are converted only after the
  // search found nothing, and only if the old text has no "\r\n" yet, whose "\n" would otherwise
  // get a second "\r".
  if (count == 0 && text->find("\r\n") != std::string::npos && from.find("\r\n") == std::string::npos) {
    from = base::replaceAll(from, "\n", "\r\n");
    to = base::replaceAll(to, "\n", "\r\n");
    count = countOf(*text, from);
  }
  if (count == 0) {
    return base::fail("old_text was not found in " + base::goQuote(rel) + "; read the note again and copy the text exactly");
  }
  if (count > 1 && !replaceAll) {
    return base::fail(fmt::format("old_text appears {} times in {}; add more surrounding text or pass replace_all=true",
                                  count, base::goQuote(rel)));
  }
  size_t replaced = replaceAll ? count : 1;
  size_t size = text->size() - replaced * from.size();
  // The room left is divided because replaced * to.size() could overflow. With a maximum of 100
  // bytes, 40 kept and a new text of 25, 60 / 25 = 2, so three replacements are refused. std::min
  // keeps the subtraction from going below zero. An edit that only removes text passes at any
  // size.
  if (to.size() > 0 && replaced > (kMaxNoteBytes - std::min(size, kMaxNoteBytes)) / to.size()) {
    return base::fail(fmt::format("the edit would make {} larger than {} MB, the most a note may be; "
                                  "replace fewer occurrences or shorter text",
                                  base::goQuote(rel), kMaxNoteBytes / (1024 * 1024)));
  }
  std::string out = replaceAll ? base::replaceAll(*text, from, to) : replaceFirst(*text, from, to);
  if (auto s = replaceFile(a, out); !s) return base::fail(s.error());
  return std::pair{rel, static_cast<int>(count)};
}

// Puts block behind the last line of the section that isn't blank, so the blank lines before the
// next heading stay there. For the lines "# A", "x", "", "# B" with heading 0 and sectionEnd 3, at
// drops to 2 and the block follows "x". It stops at heading + 1, so in an empty section the block
// comes right after the heading.
std::string insertSection(const std::vector<std::string_view>& lines, size_t heading, size_t sectionEnd,
                          std::string_view block, std::string_view lineEnd) {
  size_t at = std::min(sectionEnd, lines.size());
  while (at > heading + 1 && base::trimSpace(lines[at - 1]).empty()) --at;
  std::string out;
  for (size_t i = 0; i < at; ++i) out.append(lines[i]);
  // The last line of a note may lack a line end; without one added, the block would run on in that
  // line.
  if (!out.empty() && out.back() != '\n') out.append(lineEnd);
  out.append(block);
  for (size_t i = at; i < lines.size(); ++i) out.append(lines[i]);
  return out;
}

base::Result<std::string> Vault::Append(std::string_view name, std::string_view content,
                                        std::string_view heading) const {
  std::string_view h = base::trimSpace(heading);
  while (!h.empty() && h[0] == '#') h.remove_prefix(1);
  // The level of the requested heading plays no part: "## Plan" and "Plan" both search for "Plan".
  h = base::trimSpace(h);

  auto target = existingForWrite(name);
  if (!target) {
    // A missing note is created only when no heading was asked for, as a new note has no section
    // to add to.
    if (isNoNote(target.error()) && h.empty()) {
      auto written = Write(name, content, false);
      if (!written) return base::fail(written.error());
      return written->first;
    }
    return base::fail(target.error());
  }
  const auto& [rel, a] = *target;
  auto text = readWhole(a);
  if (!text) return base::fail(text.error());
  std::string_view lineEnd = text->find("\r\n") != std::string::npos ? "\r\n" : "\n";

  std::string block(content);
  if (lineEnd == "\r\n" && block.find("\r\n") == std::string::npos) block = base::replaceAll(block, "\n", "\r\n");
  while (!block.empty() && (block.back() == '\r' || block.back() == '\n')) block.pop_back();
  // Line ends behind the content were dropped and one is put back, so the next append starts on a
  // line of its own.
  block.append(lineEnd);

  std::string out;
  if (h.empty()) {
    out = *text;
    if (!out.empty() && out.back() != '\n') out.append(lineEnd);
    out.append(block);
  } else {
    auto lines = splitAfterNewline(*text);
    bool inFence = false;
    size_t start = SIZE_MAX, end = lines.size(), level = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = trimLineEnd(lines[i]);
      // A line such as "# build" inside a code block is not a heading, so lines between fences are
      // left out of the search.
      if (base::startsWith(base::trimSpace(line), "```")) {
        inFence = !inFence;
        continue;
      }
      if (inFence) continue;
      re2::StringPiece hashes, titlePiece;
      if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), headingRe(), &hashes, &titlePiece)) continue;
      std::string_view title(titlePiece.data(), titlePiece.size());
      // The first heading with this title wins. After that, headings are only checked for the end
      // of the section.
      if (start == SIZE_MAX) {
        if (equalFold(title, h)) {
          start = i;
          level = hashes.size();
        }
      } else if (hashes.size() <= level) {
        // A heading of the same or a higher rank ends the section: after "## A", "### B" still
        // belongs to it, while "## C" or "# D" closes it. Without one the section runs to the end
        // of the note.
        end = i;
        break;
      }
    }
    if (start == SIZE_MAX) {
      return base::fail("heading " + base::goQuote(h) + " was not found in " + base::goQuote(rel));
    }
    out = insertSection(lines, start, end, block, lineEnd);
  }
  if (auto s = replaceFile(a, out); !s) return base::fail(s.error());
  return rel;
}

base::Result<std::pair<std::string, std::string>> Vault::Delete(std::string_view name) const {
  auto target = existingForWrite(name);
  if (!target) return base::fail(target.error());
  const auto& [rel, a] = *target;
  std::string fileName = base::baseName(rel);
  std::string ext = pathExt(fileName);
  std::string stem = fileName.substr(0, fileName.size() - ext.size());
  // Only the file name is kept in the trash, so notes from different folders can clash. A number
  // is then added: "plan.md", "plan 1.md", "plan 2.md".
  std::string candidate = std::string(kTrashFolder) + "/" + fileName;
  std::string candidateAbs;
  for (int n = 1;; ++n) {
    auto ca = abs(candidate);
    if (!ca) return base::fail(ca.error());
    struct stat st {};
    // lstat counts a link with a missing target as a taken name; with stat it would look free, and
    // the rename would replace it.
    if (::lstat(ca->c_str(), &st) != 0) {
      // Only a plain "not there" frees the name; anything else (a file where the trash
      // folder should be) ends the search.
      int err = errno;
      if (err != ENOENT) return base::fail(base::errnoError("lstat " + *ca, err));
      candidateAbs = *ca;
      break;
    }
    candidate = fmt::format("{}/{} {}{}", kTrashFolder, stem, n, ext);
  }
  if (auto s = base::makeDirs(base::dirName(candidateAbs), 0755); !s) return base::fail(s.error());
  // The path is unresolved, so for a linked note the link is moved and the file it names stays in
  // place.
  if (::rename(a.c_str(), candidateAbs.c_str()) != 0) {
    int err = errno;
    return base::fail(base::errnoError("rename " + a + " " + candidateAbs, err));
  }
  return std::pair{rel, candidate};
}

}  // namespace kavrino::vaultmcp
