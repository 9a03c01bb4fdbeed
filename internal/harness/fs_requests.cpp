/*
 * Carries out one file operation at a time for a running command and answers it. The requested
 * path is first resolved against the command's working folder, which also maps the virtual "/tmp"
 * to the TMPDIR folder; the operation's name then picks a function that works on the resolved path
 * and fills in the response. Failures travel as text in the response's Error, so a failed
 * operation is answered like a successful one. The state shared between requests is the write
 * hook, which has its own lock because requests may run on several tasks at once.
 */
#include "internal/harness/fs_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::harness {
namespace {

std::mutex gWriteHookMu;
HarnessWriteHook gWriteHook;  // guarded by gWriteHookMu

// Debug-only lines: the file requests of a command can be many.
template <class... Args>
void logSafe(fmt::format_string<Args...> format, Args&&... args) {
  if (!base::log::traceEnabled()) return;
  KLOG(format, std::forward<Args>(args)...);
}

// "no such file or directory": the system's text in the lower-case form agents know.
std::string errnoText(int err) {
  char buf[256];
  // This is the GNU form of strerror_r, which returns the text and may leave buf unused, so the
  // return value must be read and not the buffer.
  std::string msg = strerror_r(err, buf, sizeof buf);
  // The second letter must be lower case, so that "No such file" becomes "no such file" but a text
  // that begins with an abbreviation keeps its capitals.
  if (msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[0])) &&
      std::islower(static_cast<unsigned char>(msg[1]))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return msg;
}

// "<op> <path>: <system text>".
std::string sysErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errnoText(err));
}

// Returns the value as it is set, perhaps with a trailing slash, so it must be cleaned before it
// is compared with another path.
std::string tempFolder() {
  std::string t = base::env::get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::string slashed(std::string_view p) { return base::replaceAll(p, "\\", "/"); }

bool isDriveLetterPath(std::string_view p) {
  return p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

int64_t modTimeMS(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Creates the folder that will hold path; an error text or empty.
std::string makeParents(const std::string& path) {
  auto s = base::makeDirs(base::dirName(path), 0755);
  return s ? "" : s.error().text();
}

std::string writeAll(int fd, std::string_view data, const std::string& path) {
  // One write may accept only part of the data, so the accepted bytes are dropped from the front
  // until none remain. A call interrupted by a signal is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErrorText("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

// Bytes at the end of a cut text that begin a UTF-8 sequence the cut left unfinished.
size_t unfinishedUTF8Tail(std::string_view s) {
  // An unfinished sequence has at most three bytes. For a text ending in E2 82, the last byte is a
  // continuation; two bytes back E2 needs three, more than the two present, so 2 is returned. With
  // E2 82 AC the need is met and the result is 0.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// How far past the read cap a file whose size was not reported is counted.
constexpr size_t kSizeCountLimit = 64 * 1024 * 1024;

void readFileInto(const std::string& path, kavrinoHarnessFSResponse& resp) {
  // Non-blocking, so that a FIFO under the path cannot hold the task.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    resp.Error = sysErrorText("open", path, errno);
    return;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    resp.Error = sysErrorText("stat", path, errno);
    ::close(fd);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    resp.Error = sysErrorText("read", path, EISDIR);
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    resp.Error = fmt::format("read {}: not a regular file", path);
    ::close(fd);
    return;
  }
  // The size is only a hint: files under /proc report 0 and have content. One byte past
  // the cap tells a file that was cut.
  std::string content;
  size_t hint = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  // The spare byte lets a file of the reported size reach its end without growing the buffer:
  // 10000 bytes get room for 10001, and the next read returns 0. A reported size of 0 starts at
  // 4097 and doubles as needed, up to the cap plus one.
  content.resize(std::min(std::max<size_t>(hint, 4096), kReadFileCap) + 1);
  size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (got > kReadFileCap) break;
      content.resize(std::min(content.size() * 2, kReadFileCap + 1));
    }
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      resp.Error = sysErrorText("read", path, errno);
      ::close(fd);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  int64_t fileSize = std::max<int64_t>(st.st_size, static_cast<int64_t>(got));
  if (got > kReadFileCap) {
    // Equality means that the reported size was no larger than what has been read, so it cannot
    // tell the full length. A larger reported size is used as it is, without reading on.
    if (fileSize == static_cast<int64_t>(got)) {
      // Past the cap on a file that reported less: count (a bounded part of) the rest to
      // tell its size.
      char scratch[16384];
      for (size_t counted = 0; counted < kSizeCountLimit;) {
        ssize_t n = ::read(fd, scratch, sizeof scratch);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        counted += static_cast<size_t>(n);
        fileSize += n;
      }
    }
    got = kReadFileCap;
  }
  ::close(fd);
  content.resize(got);
  if (fileSize > static_cast<int64_t>(got)) {
    // Cut at the limit: drop a character the cut split so the text stays valid.
    content.resize(content.size() - unfinishedUTF8Tail(content));
    resp.Truncated = true;
    // Computed after the split character is dropped, so that content and cut bytes add up to the
    // size. If a file is 100 bytes over the cap and two bytes of a character are dropped, 102
    // bytes are reported as cut.
    resp.TruncatedBytes = fileSize - static_cast<int64_t>(content.size());
    resp.Size = fileSize;
  }
  // Has to follow the removal of the split tail, or a valid text cut inside a character would be
  // taken for binary.
  if (base::toValidUTF8(content) != content) {
    // JSON text would replace every invalid byte; say so instead of handing back a
    // silently altered file.
    resp.Binary = true;
    resp.Size = fileSize;
    resp.Truncated = false;
    resp.TruncatedBytes = 0;
    resp.Error = fmt::format("read {}: binary file (not UTF-8 text, {} bytes); its content cannot be returned", path,
                             fileSize);
    return;
  }
  resp.Content = std::move(content);
}

void statInto(const std::string& path, kavrinoHarnessFSResponse& resp) {
  struct stat st {};
  // Follows links, unlike the entries of listDir. A missing path is an answer and not a failure:
  // no error is set and Exists is not turned on.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) resp.Error = sysErrorText("stat", path, errno);
    return;
  }
  resp.Exists = true;
  resp.IsDir = S_ISDIR(st.st_mode);
  resp.Size = st.st_size;
  resp.ModTimeMS = modTimeMS(st);
}

void mkdirAt(const std::string& path, bool recursive, kavrinoHarnessFSResponse& resp) {
  if (recursive) {
    if (auto s = base::makeDirs(path, 0755); !s) resp.Error = s.error().text();
    return;
  }
  if (::mkdir(path.c_str(), 0755) != 0) resp.Error = sysErrorText("mkdir", path, errno);
}

void touchAt(const std::string& path, kavrinoHarnessFSResponse& resp) {
  if (auto e = makeParents(path); !e.empty()) {
    resp.Error = e;
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    resp.Error = sysErrorText("open", path, errno);
    return;
  }
  ::close(fd);
  // Opening an existing file changes neither its content nor its times, so the times are set
  // separately; a null argument means now for both.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) resp.Error = sysErrorText("chtimes", path, errno);
}

void renameTo(const std::string& path, const kavrinoHarnessWSMessage& m, kavrinoHarnessFSResponse& resp) {
  auto target = ResolvePath(m.Workdir, m.TargetPath);
  if (!target) {
    resp.Error = target.error().text();
    return;
  }
  if (auto e = makeParents(*target); !e.empty()) {
    resp.Error = e;
    return;
  }
  // An existing file at the target is replaced. A move to another file system fails here and is
  // reported, since rename does not copy.
  if (::rename(path.c_str(), target->c_str()) != 0) {
    resp.Error = fmt::format("rename {} {}: {}", path, *target, errnoText(errno));
  }
}

void listDir(const std::string& path, kavrinoHarnessFSResponse& resp) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    resp.Error = sysErrorText("open", path, errno);
    return;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) {
    resp.Error = sysErrorText("readdirent", path, readErr);
    return;
  }
  // The system returns names in no fixed order; sorting by bytes makes the reply repeatable.
  std::sort(names.begin(), names.end());
  for (auto& name : names) {
    kavrinoHarnessDirEntry entry;
    entry.Path = base::joinPath(path, name);
    struct stat st {};
    // The entry as it is: a link to a folder is not a folder here.
    if (::lstat(entry.Path.c_str(), &st) == 0) {
      entry.IsDir = S_ISDIR(st.st_mode);
      entry.Size = st.st_size;
    }
    entry.Name = std::move(name);
    resp.Entries.push_back(std::move(entry));
  }
}

void writeFileAt(const std::string& path, const kavrinoHarnessWSMessage& m, kavrinoHarnessFSResponse& resp) {
  if (auto e = makeParents(path); !e.empty()) {
    resp.Error = e;
    return;
  }
  std::string previous;
  // Only a regular file has a previous content; a FIFO must not hold the task.
  if (auto old = base::readRegularFile(path)) previous = std::move(*old);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (m.Append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    resp.Error = sysErrorText("open", path, errno);
    return;
  }
  std::string err = writeAll(fd, m.Content, path);
  // Some file systems report a failed write only at close. An earlier write error is kept, as it
  // came first.
  if (::close(fd) != 0 && err.empty()) err = sysErrorText("close", path, errno);
  if (!err.empty()) {
    resp.Error = err;
    return;
  }
  HarnessWriteHook hook;
  {
    std::lock_guard lock(gWriteHookMu);
    // Copied so that the hook runs without the lock: a slow hook then holds up no other write, and
    // it may itself call setHarnessWriteHook.
    hook = gWriteHook;
  }
  if (hook) hook(path, previous);
}

void deleteAt(const std::string& path, bool recursive, kavrinoHarnessFSResponse& resp) {
  if (recursive) {
    std::error_code ec;
    // Links inside the tree are removed, not followed. A path that does not exist counts as
    // success here, while the plain form below reports it.
    std::filesystem::remove_all(path, ec);
    if (ec) resp.Error = fmt::format("unlinkat {}: {}", path, ec.message());
    return;
  }
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
  // Systems differ in which of these two unlink gives for a folder. Only an empty folder is then
  // removed; a filled one yields the error of rmdir.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return;
    // A folder reports the folder's error; anything else keeps the unlink error.
    if (errno != ENOTDIR) err = errno;
  }
  resp.Error = sysErrorText("remove", path, err);
}

}  // namespace

// A write that copied the former hook just before the change may still call it after this returns.
void setHarnessWriteHook(HarnessWriteHook hook) {
  std::lock_guard lock(gWriteHookMu);
  gWriteHook = std::move(hook);
}

bool isKavrinoHarnessVirtualTmpRoot(std::string_view p) {
  return base::cleanPath(slashed(base::trimSpace(p))) == "/tmp";
}

std::string kavrinoHarnessSrcParentDir(std::string_view base) {
  std::string c = base::cleanPath(base);
  if (auto pos = c.find("/kavrino-src/"); pos != std::string::npos) return c.substr(0, pos);
  if (base::endsWith(c, "/kavrino-src")) return base::dirName(base);
  return "";
}

std::string kavrinoHarnessTempRoot(std::string_view base) {
  std::string parent = kavrinoHarnessSrcParentDir(base);
  // A base of "/home/u/kavrino-src/a" gives "/home/u", and "/tmp/kavrino-src/a" gives the
  // temporary folder, since its parent is the virtual "/tmp". A base outside such a tree, such as
  // "/work", is the root itself.
  if (!parent.empty()) return isKavrinoHarnessVirtualTmpRoot(parent) ? tempFolder() : parent;
  if (!base::trimSpace(base).empty() && !isKavrinoHarnessVirtualTmpRoot(base)) return std::string(base);
  return tempFolder();
}

std::optional<std::string> translateKavrinoHarnessTempPath(std::string_view base, std::string_view q) {
  std::string rel;
  if (q == "/tmp/kavrino-src") {
    rel = "kavrino-src";
  } else if (base::startsWith(q, "/tmp/kavrino-src/")) {
    // Drops only the five characters of "/tmp/", so "kavrino-src" stays in the rest: with base
    // "/home/u/kavrino-src/b", "/tmp/kavrino-src/a" becomes "/home/u/kavrino-src/a".
    rel = std::string(q.substr(5));
  } else {
    return std::nullopt;
  }
  return base::joinPath(kavrinoHarnessTempRoot(base), rel);
}

std::optional<std::string> translateKavrinoHarnessVirtualTmpFile(std::string_view q) {
  if (!base::startsWith(q, "/tmp/")) return std::nullopt;
  std::string_view r = q.substr(5);
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  if (r.empty()) return std::nullopt;
  // Compares whole parts, so a name such as "a..b" is still translated. An empty result means no
  // translation, not an error: ResolvePath goes on with its later rules.
  for (auto part : base::split(r, '/')) {
    if (part == "..") return std::nullopt;
  }
  std::string root = base::cleanPath(tempFolder());
  if (root == "/tmp") return std::nullopt;
  // A real entry under "/tmp" wins over the virtual one.
  if (exists(std::string(q))) return std::nullopt;
  std::string joined = base::joinPath(root, r);
  // Only a path strictly inside the temporary folder.
  std::string prefix = root == "/" ? "/" : root + "/";
  // A rest of "." joins to the root itself and is left out. The slash in the prefix keeps
  // "/var/tmp2" from counting as inside "/var/tmp".
  if (joined == root || !base::startsWith(joined, prefix)) return std::nullopt;
  return joined;
}

std::string ResolveWorkdir(std::string_view workdir) {
  std::string_view w = base::trimSpace(workdir);
  if (w.empty()) return tempFolder();
  std::string q = slashed(w);
  if (isKavrinoHarnessVirtualTmpRoot(q)) return base::cleanPath(tempFolder());
  if (auto t = translateKavrinoHarnessTempPath(tempFolder(), q)) return base::cleanPath(*t);
  // Cleans the text as given and not the slashed copy, which serves only for matching: a backslash
  // can be part of a file name.
  return base::cleanPath(w);
}

base::Result<std::string> ResolvePath(std::string_view workdir, std::string_view path) {
  std::string_view p = base::trimSpace(path);
  if (p.empty()) return base::fail("path is required");
  std::string w = ResolveWorkdir(workdir);
  std::string q = slashed(p);
  // The order matters. The general "/tmp" rule further down would also match "/tmp/kavrino-src/a"
  // and send it to the temporary folder, instead of the root that belongs to the working folder.
  if (auto t = translateKavrinoHarnessTempPath(w, q)) return base::cleanPath(*t);
  if (isKavrinoHarnessVirtualTmpRoot(q)) return base::cleanPath(tempFolder());
  if (auto t = translateKavrinoHarnessVirtualTmpFile(q)) return base::cleanPath(*t);
  if (base::startsWith(p, "/")) return base::cleanPath(p);
  if (isDriveLetterPath(p)) return base::cleanPath(p);
  return base::joinPath(w, p);
}

kavrinoHarnessFSResponse executeKavrinoHarnessFSRequest(const kavrinoHarnessWSMessage& m) {
  kavrinoHarnessFSResponse resp;
  resp.RequestID = m.RequestID;
  resp.FSRequestID = m.FSRequestID;
  resp.Operation = m.Operation;
  // Filled in before resolving, so that a request whose path is refused can still be matched by
  // its ids and shows the path as sent. Success replaces it with the resolved path.
  resp.Path = m.Path;
  auto resolved = ResolvePath(m.Workdir, m.Path);
  if (!resolved) {
    resp.Error = resolved.error().text();
    return resp;
  }
  const std::string& path = *resolved;
  resp.Path = path;
  const std::string& op = m.Operation;
  if (op == "stat") {
    statInto(path, resp);
  } else if (op == "mkdir") {
    mkdirAt(path, m.Recursive, resp);
  } else if (op == "touch") {
    touchAt(path, resp);
  } else if (op == "rename") {
    renameTo(path, m, resp);
  } else if (op == "list_dir") {
    listDir(path, resp);
  } else if (op == "read_file") {
    readFileInto(path, resp);
  } else if (op == "write_file") {
    writeFileAt(path, m, resp);
  } else if (op == "delete_path") {
    deleteAt(path, m.Recursive, resp);
  } else {
    resp.Error = "unsupported file operation: " + op;
  }
  return resp;
}

void writeKavrinoHarnessFSResponse(const ReplyFn& reply, const kavrinoHarnessFSResponse& response) {
  // A reply that cannot be delivered is only logged; the file operation has already taken place
  // and is not undone.
  if (auto s = reply(encodeFSResponse(response)); !s) logSafe("harness fs response write failed: {}", s.error().text());
}

// Works and replies on the calling task. It does not ask whether the command is still pending, so
// the caller must have settled that first.
void handleKavrinoHarnessFSRequest(const ReplyFn& reply, const kavrinoHarnessWSMessage& message) {
  writeKavrinoHarnessFSResponse(reply, executeKavrinoHarnessFSRequest(message));
}

}  // namespace kavrino::harness
