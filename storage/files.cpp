#include "storage/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/file_tag.h"
#include "storage/json_scan.h"

#define XXH_STATIC_LINKING_ONLY  // the digest state on the stack
#include <xxhash.h>

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

std::mutex directorySyncMu;
std::function<Status(const std::string&)> directorySyncOverride;  // guarded by directorySyncMu

// fsync on macOS only reaches the drive's cache; F_FULLFSYNC asks the drive to flush.
int flushToStableStorage(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::errnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- the mark of a checked document ----

constexpr std::string_view kMarkTag = "kavrino.storage-mark";
constexpr std::string_view kMarkVersion = "1";

std::string hexDigest(XXH128_hash_t h) { return fmt::format("{:016x}{:016x}", h.high64, h.low64); }

// Stands for the chat identifier in the tag, whose size is limited.
std::string chatDigest(std::string_view chatID) {
  return chatID.empty() ? "-" : hexDigest(XXH3_128bits(chatID.data(), chatID.size()));
}

// "1 {kind} {chat digest or -} {revision} {compacted size} {form} {byte count} {digest of
//  the bytes}", where form is 1 when the compacted text is the same, 2 when it only escapes
// <, > and &, else 0. A non-cryptographic digest is enough: it tells the
// store's own bytes from bytes that changed by accident, and whoever can write the file
// can also write its tag.
std::string encodeMark(const StorageMark& m, size_t bytes, XXH128_hash_t digest) {
  return fmt::format("{} {} {} {} {} {} {} {}", kMarkVersion, m.kind, chatDigest(m.chatID), m.document.revision,
                     m.document.form.size, m.document.form.same ? 1 : m.document.form.escapesOnly ? 2 : 0, bytes,
                     hexDigest(digest));
}

// A tag as encodeMark writes it, before the bytes are compared with it.
struct ReadMark {
  std::string kind;
  std::string chat;
  KnownDocument document;
  uint64_t bytes = 0;
  std::string digest;
};

std::optional<ReadMark> decodeMark(std::string_view text) {
  std::vector<std::string_view> f = base::split(text, ' ');
  if (f.size() != 8 || f[0] != kMarkVersion || (f[5] != "0" && f[5] != "1" && f[5] != "2") || f[7].size() != 32) return std::nullopt;
  auto revision = rawUint64(f[3]);
  auto formSize = rawUint64(f[4]);
  auto bytes = rawUint64(f[6]);
  if (!revision || !*revision || !formSize || !*formSize || !bytes || !*bytes) return std::nullopt;
  return ReadMark{std::string(f[1]), std::string(f[2]), {**revision, {static_cast<size_t>(**formSize), f[5] == "1", f[5] == "2"}},
                  **bytes, std::string(f[7])};
}

Status runDirectorySync(const std::string& dir) {
  std::function<Status(const std::string&)> sync;
  {
    std::lock_guard lock(directorySyncMu);
    sync = directorySyncOverride;
  }
  return sync ? sync(dir) : syncStorageDirectory(dir);
}

}  // namespace

// The entries of a folder without "." and ".."; errno kept on failure.
Result<std::vector<DirEntry>> readDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(base::errnoError("open " + dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(base::errnoError("readdirent " + dir, err));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(base::joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  return out;
}

namespace {

std::string backupTimeStamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm {};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, frac);
}

bool isReservedDeviceName(std::string_view upper) {
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> validateStorageID(std::string_view id, std::string_view field, size_t maxBytes) {
  auto invalid = [&] { return fail(Error("invalid " + std::string(field))); };
  std::string trimmed = base::trimSpaceCopy(id);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.size() > maxBytes) return invalid();
  // Case-blind, as the file system may be.
  std::string lower = base::toLowerAscii(trimmed);
  if (lower.find(".corrupt-") != std::string::npos) return invalid();
  for (std::string_view suffix : {".backups", ".deleted", ".tmp"}) {
    if (lower.ends_with(suffix)) return invalid();
  }
  // Bytes of multi-byte characters are all >= 0x80, so a byte test sees exactly the
  // characters below U+0020 and the reserved ASCII ones.
  for (char c : trimmed) {
    if (static_cast<unsigned char>(c) < 0x20) return invalid();
    if (std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos) return invalid();
  }
  std::string_view stem = trimmed;
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  // Only ASCII letters can form a device name (no non-ASCII character upper-cases into
  // C, O, N, P, R, A, U, X, L, M or T), so an ASCII upper-casing is enough.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.empty() || isReservedDeviceName(upper)) return invalid();
  return trimmed;
}

namespace {

// The rules of validateStoragePayload; the scanned document is left in doc for callers
// that read more of it.
Result<uint64_t> validateDocument(std::string_view kind, std::string_view payload, ScannedJson& doc) {
  std::string trimmedKind = base::trimSpaceCopy(kind);
  if (payload.empty()) return fail(Error("invalid JSON payload"));
  auto scanned = scanJsonDocument(payload);
  if (!scanned) return fail(Error("invalid JSON payload"));
  doc = std::move(*scanned);
  if (doc.kind != JsonKind::Object) return fail(Error("payload must be a JSON object"));

  uint64_t revision = 0;
  if (const RawMember* m = doc.find("storageRevision")) {
    auto rev = rawUint64(m->raw);
    if (!rev) return fail(Error("storageRevision must be an unsigned integer"));
    revision = rev->value_or(0);
  }

  if (trimmedKind == "chat") {
    const RawMember* m = doc.find("id");
    auto id = m ? rawString(m->raw) : Result<std::optional<std::string>>(std::nullopt);
    if (!id || !*id || base::trimSpace(**id).empty()) return fail(Error("chat id is required"));
  } else if (trimmedKind == "manifest") {
    // Must read as the integer 2: 2.0, 2e0 or "2" do not.
    const RawMember* version = doc.find("version");
    if (version == nullptr || version->raw != "2") return fail(Error("manifest version must be 2"));
    const RawMember* projects = doc.find("projects");
    JsonKind k = projects ? jsonKindOf(projects->raw) : JsonKind::Object;
    if (k != JsonKind::Array && k != JsonKind::Null) return fail(Error("manifest projects must be an array"));
  } else if (trimmedKind != "settings") {
    return fail(Error("unsupported storage kind " + base::goQuote(kind)));
  }
  return revision;
}

}  // namespace

Result<uint64_t> validateStoragePayload(std::string_view kind, std::string_view payload) {
  ScannedJson doc;
  return validateDocument(kind, payload, doc);
}

Result<uint64_t> validateStoragePayloadForRequest(std::string_view payload, std::string_view kind,
                                                  std::string_view /*projectID*/, std::string_view chatID) {
  ScannedJson doc;
  auto revision = validateDocument(kind, payload, doc);
  if (!revision) return revision;
  if (base::trimSpace(kind) != "chat") return revision;
  auto id = rawString(doc.find("id")->raw);
  if (!id) return fail(base::wrap(id.error(), "invalid chat payload"));
  std::string payloadID = id->value_or("");
  std::string want = base::trimSpaceCopy(chatID);
  if (payloadID != want) {
    return fail(Error("chat id " + base::goQuote(payloadID) + " does not match target " + base::goQuote(want)));
  }
  return revision;
}

int manifestChatCount(std::string_view payload) {
  auto doc = base::parseJson(payload);
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("projects");
  if (it == doc->end() || it->is_null()) return 0;
  if (!it->is_array()) return 0;
  int count = 0;
  for (const auto& project : *it) {
    if (project.is_null()) continue;
    if (!project.is_object()) return 0;
    size_t refs = 0;
    size_t chats = 0;
    for (auto [name, into] : {std::pair{"chatRefs", &refs}, std::pair{"chats", &chats}}) {
      auto f = project.find(name);
      if (f == project.end() || f->is_null()) continue;
      if (!f->is_array()) return 0;
      *into = f->size();
    }
    count += static_cast<int>(refs > 0 ? refs : chats);
  }
  return count;
}

Status syncStorageDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(base::wrap(base::errnoError("open " + dir, errno), "open storage directory for sync"));
  int rc = flushToStableStorage(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(base::wrap(base::errnoError("sync " + dir, err), "sync storage directory"));
  return {};
}

StorageMark markValidDocument(std::string_view kind, std::string_view chatID, uint64_t revision,
                              std::string_view validJson) {
  return {kind, chatID, {revision, compactJsonForm(validJson)}};
}

Status atomicWriteStorageFile(const std::string& path, std::string_view data,
                              const std::function<Status()>& beforeRename, const StorageMark* mark) {
  const std::string dir = base::dirName(path);
  if (auto s = base::makeDirs(dir, kStorageDirMode); !s) return fail(base::wrap(s.error(), "create storage directory"));

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto rnd = base::secureRandomBytes(8);
    if (!rnd) return fail(base::wrap(rnd.error(), "create storage temp file"));
    tmp = base::joinPath(dir, ".kavrino-storage-" + base::hexEncode(*rnd) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStorageFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(base::wrap(base::errnoError("open " + tmp, errno), "create storage temp file"));

  auto abandon = [&](Error e, std::string_view context) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(context.empty() ? std::move(e) : base::wrap(std::move(e), std::string(context)));
  };
  if (::fchmod(fd, kStorageFileMode) != 0) return abandon(base::errnoError("chmod " + tmp, errno), "chmod storage temp file");
  if (auto s = writeAll(fd, data); !s) return abandon(s.error(), "write storage temp file");
  // Before the flush, so the tag is as durable as the bytes it vouches for.
  if (mark) {
    (void)platform::writeFileTag(fd, kMarkTag, encodeMark(*mark, data.size(), XXH3_128bits(data.data(), data.size())));
  }
  if (flushToStableStorage(fd) != 0) return abandon(base::errnoError("sync " + tmp, errno), "sync storage temp file");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(base::errnoError("close " + tmp, errno), "close storage temp file");
  if (beforeRename) {
    if (auto s = beforeRename(); !s) return abandon(s.error(), "");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(base::errnoError("rename " + tmp + " " + path, errno), "commit storage file");
  }
  // The new content is what readers see from here on, so the write has happened; a folder
  // flush that fails only weakens durability across a power loss.
  if (auto s = runDirectorySync(dir); !s) {
    KLOG("[STORAGE] Wrote {} but could not flush its folder: {}", path, s.error().text());
  }
  return {};
}

Status writeStorageBackup(const std::string& path, std::string_view data, uint64_t revision, int keep) {
  const std::string dir = path + ".backups";
  if (auto s = base::makeDirs(dir, kStorageDirMode); !s) return fail(base::wrap(s.error(), "create backup directory"));
  std::string digest = base::hexEncode(base::sha256(data)).substr(0, 12);
  std::string name = fmt::format("{:020}-{}-{}.json", revision, backupTimeStamp(base::clock().wallNow()), digest);
  if (auto s = atomicWriteStorageFile(base::joinPath(dir, name), data); !s) {
    return fail(base::wrap(s.error(), "write storage backup"));
  }
  auto copies = backupPaths(path);
  if (!copies) return fail(copies.error());
  for (size_t k = static_cast<size_t>(std::max(keep, 0)); k < copies->size(); ++k) {
    if (::unlink((*copies)[k].c_str()) != 0 && errno != ENOENT) {
      return fail(base::wrap(base::errnoError("remove " + (*copies)[k], errno), "prune storage backup"));
    }
  }
  return {};
}

Result<std::vector<std::string>> backupPaths(const std::string& path) {
  const std::string dir = path + ".backups";
  std::vector<std::string> names;
  auto entries = readDirEntries(dir);
  if (!entries) {
    if (entries.error().sysErrno() == ENOENT) return names;
    return fail(base::wrap(entries.error(), "read backup directory"));
  }
  for (auto& e : *entries) {
    if (!e.isDir && base::endsWith(e.name, ".json")) names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  for (auto& n : names) n = base::joinPath(dir, n);
  return names;
}

Result<std::vector<std::string>> quarantinePaths(const std::string& path) {
  const std::string dir = base::dirName(path);
  const std::string prefix = base::baseName(path) + ".corrupt-";
  std::vector<std::string> names;
  auto entries = readDirEntries(dir);
  if (!entries) {
    if (entries.error().sysErrno() == ENOENT) return names;
    return fail(base::wrap(entries.error(), "list storage quarantines"));
  }
  for (auto& e : *entries) {
    std::string_view stamp = std::string_view(e.name);
    if (e.isDir || !base::startsWith(stamp, prefix)) continue;
    stamp.remove_prefix(prefix.size());
    if (stamp.empty() || !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    names.push_back(std::move(e.name));
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  for (auto& n : names) n = base::joinPath(dir, n);
  return names;
}

Result<std::string> quarantineStorageFile(const std::string& path) {
  auto now = base::clock().wallNow().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // rename() replaces silently: never let a second quarantine in the same instant take
  // the place of an earlier one.
  std::string target;
  struct stat st {};
  for (;; ++ns) {
    target = path + ".corrupt-" + std::to_string(ns);
    if (::lstat(target.c_str(), &st) != 0) break;
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return fail(base::wrap(base::errnoError("rename " + path + " " + target, errno), "quarantine corrupt storage file"));
  }
  return target;
}

namespace {

// Read at a time while a digest is taken, so each piece is digested while it is still in
// the cache.
constexpr size_t kDigestPiece = 256u << 10;

// An open stored file that may be read: a regular file within the size limit.
Result<int> openStorageFile(const std::string& path, size_t maxBytes, struct stat& st) {
  // Non-blocking: a fifo put in a chat's place must not hold its lock for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(base::errnoError("open " + path, errno));
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(base::errnoError("read " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("read " + path + ": not a regular file"));
  }
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (static_cast<size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return fail(Error("read " + path + ": file too large"));
  }
  return fd;
}

// Reads into p[used, n) until it is full or the file ends (atEnd), feeding what it reads
// to digest when set; returns the read's errno on a failure, else 0.
int fillFromFile(int fd, char* p, size_t n, size_t& used, XXH3_state_t* digest, bool& atEnd) {
  while (used < n) {
    const size_t want = digest ? std::min(n - used, kDigestPiece) : n - used;
    ssize_t got = ::read(fd, p + used, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      atEnd = true;
      return got < 0 ? errno : 0;
    }
    if (digest) (void)XXH3_128bits_update(digest, p + used, static_cast<size_t>(got));
    used += static_cast<size_t>(got);
  }
  return 0;
}

// Reads the open file whole and closes it; feeds every byte read to digest when set.
Result<std::string> readOpenStorageFile(int fd, const struct stat& st, const std::string& path, size_t maxBytes,
                                        XXH3_state_t* digest) {
  // One buffer of the file's size, which read fills without its being cleared first:
  // growing a string piece by piece, or zeroing it, costs a whole extra pass over a large
  // chat. The byte past the size tells a file that grew since fstat.
  std::string out;
  size_t used = 0;
  size_t room = static_cast<size_t>(st.st_size) + 1;
  bool atEnd = false;
  int readErrno = 0;
  for (;;) {
    out.resize_and_overwrite(room, [&](char* p, size_t n) {
      readErrno = fillFromFile(fd, p, n, used, digest, atEnd);
      return used;
    });
    if (readErrno != 0) {
      ::close(fd);
      return fail(base::errnoError("read " + path, readErrno));
    }
    if (atEnd) break;
    if (room > maxBytes) {
      ::close(fd);
      return fail(Error("read " + path + ": file too large"));
    }
    room *= 2;
  }
  ::close(fd);
  return out;
}

// A file this large that is read to be sent goes into memory of its own: filled in fresh
// for every load, a buffer from the heap would cost more than reading the file into it.
constexpr size_t kOwnMemoryBytes = 512u << 10;

// readOpenStorageFile into a base::LargePageBuffer. A file that grew since fstat is read
// on into a buffer twice as large.
Result<StoredText> readOpenLargeStorageFile(int fd, const struct stat& st, const std::string& path, size_t maxBytes,
                                            XXH3_state_t* digest) {
  base::LargePageBuffer buf(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (buf.capacity() == 0) {
      ::close(fd);
      return fail(base::errnoError("read " + path, ENOMEM));
    }
    bool atEnd = false;
    if (int err = fillFromFile(fd, buf.data(), buf.capacity(), used, digest, atEnd); err != 0) {
      ::close(fd);
      return fail(base::errnoError("read " + path, err));
    }
    if (atEnd) break;
    if (buf.capacity() > maxBytes) {
      ::close(fd);
      return fail(Error("read " + path + ": file too large"));
    }
    base::LargePageBuffer larger(buf.capacity() * 2);
    if (larger.capacity() != 0) std::memcpy(larger.data(), buf.data(), used);
    buf = std::move(larger);
  }
  ::close(fd);
  buf.setSize(used);
  return StoredText(std::move(buf));
}

}  // namespace

Result<std::string> readStorageFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  auto fd = openStorageFile(path, maxBytes, st);
  if (!fd) return fail(fd.error());
  return readOpenStorageFile(*fd, st, path, maxBytes, nullptr);
}

Result<MarkedRead> readMarkedStorageFile(const std::string& path, std::string_view kind, std::string_view chatID,
                                         size_t maxBytes) {
  struct stat st {};
  auto fd = openStorageFile(path, maxBytes, st);
  if (!fd) return fail(fd.error());
  std::optional<ReadMark> mark;
  if (auto tag = platform::readFileTag(*fd, kMarkTag)) mark = decodeMark(*tag);
  // A mark for another target, or for another size, cannot hold: no digest is taken.
  if (mark && (mark->kind != kind || mark->chat != chatDigest(chatID) || mark->bytes != uint64_t(st.st_size))) {
    mark.reset();
  }
  XXH3_state_t digest;
  if (mark) (void)XXH3_128bits_reset(&digest);
  XXH3_state_t* digestOrNull = mark ? &digest : nullptr;
  Result<StoredText> bytes = StoredText();
  if (static_cast<size_t>(st.st_size) >= kOwnMemoryBytes) {
    bytes = readOpenLargeStorageFile(*fd, st, path, maxBytes, digestOrNull);
  } else if (auto small = readOpenStorageFile(*fd, st, path, maxBytes, digestOrNull)) {
    bytes = StoredText(std::move(*small));
  } else {
    bytes = fail(small.error());
  }
  if (!bytes) return fail(bytes.error());
  MarkedRead out;
  if (mark && bytes->size() == mark->bytes && hexDigest(XXH3_128bits_digest(&digest)) == mark->digest) {
    out.known = mark->document;
  }
  out.bytes = std::move(*bytes);
  return out;
}

Status refuseLinkedStorageFolders(const std::string& root, const std::string& file) {
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  if (!file.starts_with(prefix)) return fail(Error("storage target escapes root"));
  std::string_view rest = std::string_view(file).substr(prefix.size());
  std::string folder = prefix;
  for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    folder += rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // made by the store on the first write
      return fail(base::errnoError("stat " + folder, errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail(Error("storage folder " + folder + " is a link or not a folder"));
    folder += '/';
  }
  return {};
}

void setDirectorySyncForTesting(std::function<Status(const std::string& dir)> sync) {
  std::lock_guard lock(directorySyncMu);
  directorySyncOverride = std::move(sync);
}

}  // namespace kavrino::storage
