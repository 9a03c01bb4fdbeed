/*
 * Turns a project folder and up to two agent transcripts into one JSON snapshot and posts it to a
 * sync endpoint. A request is decoded, the folder is walked into blobs, the transcripts are looked
 * up and read, and the text is serialised by hand into one string sized beforehand. Trouble with a
 * single file or transcript becomes a warning and the build goes on, while a bad project folder or
 * an ended context fails it. The post happens only after a complete build, and its outcome is
 * folded into the same response that carries the summary. Serialising consumes the blobs, so
 * everything read from them must be taken before that step.
 */
#include "storage/chat_sync_push.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/addr.h"
#include "base/net/download.h"
#include "base/net/url.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "storage/chat_sync_discovery.h"
#include "storage/json_scan.h"
#include "storage/transcripts.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;

// Compared with a folder's bare name at every level below the root, by exact match. A regular file
// named "bin" is still collected, because only folders are tested against this list.
constexpr std::string_view kSkippedDirs[] = {".git", ".next", ".turbo", ".wrangler", "bin",
                                             "dist", "dist-pages", "node_modules", "tmp"};
// Size of the read buffer, and so the memory a hash-only read needs however large the file is.
constexpr size_t kHashPiece = 64 * 1024;
// Bounds the incoming request body only; the snapshot built from it is limited by the per-file cap
// and the total budget.
constexpr size_t kPushRequestBodyLimit = 1 << 20;

// Keeps whole seconds only: the nanoseconds of the file time are dropped, so two writes within one
// second give the same text.
std::string timeUTC(const timespec& t) {
  return base::rfc3339UTC(std::chrono::system_clock::time_point(std::chrono::seconds(t.tv_sec)));
}

// What a read of an open file gave: its content when within the cap, and its digest.
struct FileRead {
  // Empty when the caller asked for the digest alone, and also once overCap is set.
  std::string content;
  // Covers every byte read, including those whose content was dropped.
  std::string sha256Hex;
  // Counted while reading, so it can differ from the size an earlier stat gave.
  uint64_t bytes = 0;
  // Set only when content was wanted; a hash-only read leaves it false whatever the size.
  bool overCap = false;
};

// Reads the descriptor to its end: content up to cap bytes kept, the rest only hashed.
// keepContent false hashes without keeping anything.
Result<FileRead> readAndHash(int fd, const std::string& path, uint64_t cap, bool keepContent, uint64_t expected = 0) {
  FileRead out;
  // The expected size is only a hint for the reservation, and the cap bounds it, so a huge
  // reported size cannot claim memory. The loop below still reads to the real end.
  if (keepContent) out.content.reserve(static_cast<size_t>(std::min(expected, cap)));
  base::Sha256Stream hash;
  std::string buf(kHashPiece, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal may interrupt the read before any byte arrives; that is no failure, so the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::errnoError("read " + path, errno));
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    hash.update(piece);
    out.bytes += piece.size();
    if (keepContent && !out.overCap) {
      // Tested after the piece is counted and before it is kept, so content never exceeds the cap.
      // With a cap of 524288 and full pieces of 65536, eight pieces make exactly 524288 and stay;
      // one more byte drops them all.
      if (out.bytes > cap) {
        // The file grew past the cap since it was examined: no content.
        out.overCap = true;
        out.content.clear();
        // clear() alone would keep the capacity while the rest of the file is still being hashed.
        out.content.shrink_to_fit();
      } else {
        out.content.append(piece);
      }
    }
  }
  out.sha256Hex = base::hexEncode(hash.finish());
  return out;
}

// For a size of 600000 and a cap of 524288 the text is "file exceeds max_file_bytes (600000 >
// 524288)".
std::string overCapReason(uint64_t size, int64_t cap) {
  return fmt::format("file exceeds max_file_bytes ({} > {})", size, cap);
}

bool isSkippedDir(std::string_view name) {
  return std::find(std::begin(kSkippedDirs), std::end(kSkippedDirs), name) != std::end(kSkippedDirs);
}

// One project walk: depth first, names in byte order, no link followed, each file opened
// through its folder's descriptor so nothing can be swapped in between walk and read.
class ProjectWalk {
 public:
  // The warnings are held by reference and must outlive the walk. An object serves one run, since
  // run() moves the collected section out.
  ProjectWalk(base::ContextPtr ctx, int64_t maxFile, int64_t maxTotal, std::vector<std::string>& warnings)
      : ctx_(std::move(ctx)), maxFile_(maxFile), maxTotal_(maxTotal), warnings_(warnings) {}

  // Trouble with the root is a warning and leaves an empty section; the only error returned is
  // that of an ended context.
  Result<chatSyncProjectSection> run(const std::string& root) {
    section_.root_path = root;
    // The root itself is examined without following a link: a project folder that is a
    // link is not entered.
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      warn(fmt::format("walk error for {}: {}", base::goQuote(root), base::errnoError("lstat " + root, errno).text()));
    } else if (S_ISDIR(st.st_mode)) {
      int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        warn(fmt::format("walk error for {}: {}", base::goQuote(root), base::errnoError("open " + root, errno).text()));
      } else {
        // The descriptor now belongs to walkFolder, which closes it, so it must not be closed here
        // as well.
        walkFolder(fd, root, "", 0);
      }
    }
    // walkFolder returns nothing when the context ends, so a walk cut short is recognised here.
    // Without this test a partial list would pass for a complete one.
    if (auto err = ctx_->err()) return fail(*err);
    // Walk order is not path order. With a folder "a" and a file "a.txt" the walk yields "a/b"
    // before "a.txt", but '.' sorts before '/', so by full path "a.txt" comes first.
    std::sort(section_.files.begin(), section_.files.end(),
              [](const chatSyncFileBlob& a, const chatSyncFileBlob& b) { return a.path < b.path; });
    // The section is a member, not a local, so without the move the return would copy all file
    // contents.
    return std::move(section_);
  }

 private:
  void warn(std::string text) { warnings_.push_back(std::move(text)); }

  // Takes ownership of dirFd; depth counts the levels below the project root.
  void walkFolder(int dirFd, const std::string& dirPath, const std::string& rel, int depth) {
    base::UniqueFd dir(dirFd);
    std::vector<std::string> names;
    {
      // closedir() closes the descriptor given to fdopendir(), while the folder's own one is still
      // needed below for fstatat() and openat(). The listing therefore works on a duplicate.
      int listFd = ::dup(dir.get());
      DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
      if (d == nullptr) {
        // Saved at once, because the close() that follows may overwrite errno.
        int err = errno;
        if (listFd >= 0) ::close(listFd);
        warn(fmt::format("walk error for {}: {}", base::goQuote(dirPath), base::errnoError("readdir " + dirPath, err).text()));
        return;
      }
      // All names are gathered and the stream closed before any subfolder is entered, so each
      // level of the recursion keeps just one descriptor open.
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(d);
    }
    // readdir() promises no order. Sorting makes the walk repeatable, and with it the choice of
    // files that get content before the budget runs out.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Each level returns quietly on its own; run() reports the reason once the recursion has
      // unwound.
      if (ctx_->done()) return;
      std::string path = base::joinPath(dirPath, name);
      std::string relPath = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      // Looks at the entry itself rather than a link's target, so the link test further down can
      // see it.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        warn(fmt::format("skipped {}: stat failed: {}", base::goQuote(path), base::errnoError("lstat " + path, errno).text()));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // Left out without a warning and without touching the counters, unlike the other skipped
        // entries in this loop.
        if (isSkippedDir(name)) continue;
        // Bounds the recursion and the descriptors held open, one per level. The root has depth 0,
        // so files in a folder at depth kMaxTreeDepth are still collected, but its subfolders are
        // not entered.
        if (depth >= base::kMaxTreeDepth) {
          warn(fmt::format("skipped {}", base::folderTooDeepText(path)));
          continue;
        }
        // The entry may have been replaced since fstatat(); O_NOFOLLOW and O_DIRECTORY make the
        // open fail if it is now a link or no folder.
        int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          warn(fmt::format("walk error for {}: {}", base::goQuote(path), base::errnoError("open " + path, errno).text()));
          continue;
        }
        walkFolder(fd, path, relPath, depth + 1);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        warn(fmt::format("skipped symlink {}", base::goQuote(path)));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        // Pipes, sockets and devices could block a read or never end.
        warn(fmt::format("skipped {}: not a regular file", base::goQuote(path)));
        continue;
      }
      collectFile(dir.get(), name, path, relPath, st);
    }
  }

  // Opens the walked entry itself: no link, no blocking open, and the same inode.
  Result<base::UniqueFd> openWalked(int dirFd, const std::string& name, const std::string& path,
                                    const struct stat& walked) {
    // O_NONBLOCK matters if the entry has become a pipe since the walk: a plain read-only open
    // would wait for a writer. The open returns at once and the check on the descriptor rejects
    // it.
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(base::errnoError("open " + path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(base::errnoError("fstat " + path, errno));
    // Device and inode together identify the file that was examined. A file replaced by another
    // under the same name is refused, while one edited in place passes and is read as it now
    // stands.
    if (!S_ISREG(st.st_mode) || st.st_ino != walked.st_ino || st.st_dev != walked.st_dev) {
      return fail(Error(path + " changed while it was walked"));
    }
    return fd;
  }

  Result<FileRead> readWalked(int dirFd, const std::string& name, const std::string& path, const struct stat& walked,
                              uint64_t cap, bool keepContent) {
    auto fd = openWalked(dirFd, name, path, walked);
    if (!fd) return fail(fd.error());
    return readAndHash(fd->get(), path, cap, keepContent, static_cast<uint64_t>(walked.st_size));
  }

  // Decides from the walked size whether content is wanted, then reads the file once. A file over
  // a limit is still listed with its digest and the reason its content is absent.
  void collectFile(int dirFd, const std::string& name, const std::string& path, const std::string& relPath,
                   const struct stat& st) {
    section_.total_files++;
    chatSyncFileBlob blob;
    blob.path = relPath;
    blob.source_path = path;
    blob.size = st.st_size;
    blob.modified_at = timeUTC(st.st_mtim);
    std::string reason;
    // Both limits are inclusive: a file of exactly the cap, or one that fills the budget exactly,
    // keeps its content.
    if (st.st_size > maxFile_) {
      reason = overCapReason(static_cast<uint64_t>(st.st_size), maxFile_);
    } else if (section_.included_bytes + st.st_size > maxTotal_) {
      // The budget is tested afresh for each file. With 12400000 bytes included and a limit of
      // 12582912, a file of 200000 is only hashed, yet a later one of 100000 still fits.
      reason = fmt::format("sync budget exhausted ({} + {} > {})", section_.included_bytes, st.st_size, maxTotal_);
    }
    if (!reason.empty()) {
      // The cap of 0 has no effect here, because no content is kept.
      Result<FileRead> read = readWalked(dirFd, name, path, st, 0, false);
      if (!read) {
        warn(fmt::format("skipped {}: hash failed: {}", base::goQuote(path), read.error().text()));
        return;
      }
      blob.sha256 = std::move(read->sha256Hex);
      blob.content_omitted_reason = std::move(reason);
      section_.skipped_files++;
      section_.files.push_back(std::move(blob));
      return;
    }
    Result<FileRead> read = readWalked(dirFd, name, path, st, static_cast<uint64_t>(maxFile_), true);
    if (!read) {
      warn(fmt::format("skipped {}: read failed: {}", base::goQuote(path), read.error().text()));
      section_.skipped_files++;
      return;
    }
    // The file was within the cap when examined but had grown by the time it was read. The reason
    // gives the bytes actually read, while blob.size keeps the walked size.
    if (read->overCap) {
      blob.sha256 = std::move(read->sha256Hex);
      blob.content_omitted_reason = overCapReason(read->bytes, maxFile_);
      section_.skipped_files++;
      section_.files.push_back(std::move(blob));
      return;
    }
    fillBlobContent(blob, read->content);
    section_.included_files++;
    // Counts the raw bytes read, not the encoded text, so the snapshot can be larger than the
    // total budget.
    section_.included_bytes += static_cast<int64_t>(read->bytes);
    section_.files.push_back(std::move(blob));
  }

  base::ContextPtr ctx_;
  int64_t maxFile_;
  int64_t maxTotal_;
  std::vector<std::string>& warnings_;
  chatSyncProjectSection section_;
};

void writeBlob(std::string& out, const chatSyncFileBlob& b) {
  JsonObjectWriter w;
  w.str("path", b.path);
  if (!b.source_path.empty()) w.str("source_path", b.source_path);
  w.integer("size", b.size);
  if (!b.modified_at.empty()) w.str("modified_at", b.modified_at);
  w.str("sha256", b.sha256);
  if (!b.encoding.empty()) w.str("encoding", b.encoding);
  // An empty file has no "content" key either. It differs from an omitted one by having an
  // "encoding" and no "content_omitted_reason".
  if (!b.content.empty()) w.str("content", b.content);
  if (!b.content_omitted_reason.empty()) w.str("content_omitted_reason", b.content_omitted_reason);
  out += w.finish();
}

// Appends only the object; the caller writes the comma and the key before it.
void appendFileSection(std::string& out, const std::string& sourcePath, const chatSyncFileBlob& blob) {
  out += "{\"source_path\":";
  appendJsonString(out, sourcePath);
  out += ",\"file\":";
  writeBlob(out, blob);
  out.push_back('}');
}

// The 256 allows for keys, digest, numbers and dates. JSON escaping is not counted, so this is a
// guess, and a low one costs a regrowth rather than correctness.
size_t blobTextEstimate(const chatSyncFileBlob& f) { return f.content.size() + f.path.size() + f.source_path.size() + 256; }

// Releases each blob's content once it is written, so the contents are not held twice.
void appendProjectSection(std::string& out, chatSyncProjectSection& s) {
  out += "{\"root_path\":";
  appendJsonString(out, s.root_path);
  out += fmt::format(",\"total_files\":{},\"included_files\":{},\"skipped_files\":{},\"included_bytes\":{},\"files\":[",
                     s.total_files, s.included_files, s.skipped_files, s.included_bytes);
  for (size_t i = 0; i < s.files.size(); ++i) {
    if (i > 0) out.push_back(',');
    writeBlob(out, s.files[i]);
    // Swapping with a temporary frees the memory now, where clear() would keep the capacity. The
    // section cannot be serialised again afterwards.
    std::string().swap(s.files[i].content);
  }
  out += "]}";
}

std::string summaryJson(const chatSyncSummary& s) {
  JsonObjectWriter w;
  w.str("project_dir", s.project_dir);
  w.integer("project_file_count", s.project_file_count);
  w.integer("project_included_files", s.project_included_files);
  w.integer("project_skipped_files", s.project_skipped_files);
  w.integer("project_included_bytes", s.project_included_bytes);
  w.boolean("claude_chat_resolved", s.claude_chat_resolved);
  if (!s.claude_chat_path.empty()) w.str("claude_chat_path", s.claude_chat_path);
  w.boolean("codex_chat_resolved", s.codex_chat_resolved);
  if (!s.codex_chat_path.empty()) w.str("codex_chat_path", s.codex_chat_path);
  w.integer("payload_bytes", s.payload_bytes);
  return w.finish();
}

// Reads the post's time limit once: tests shorten it for the whole run.
std::chrono::nanoseconds pushTimeLimit() {
  // A function-local static is initialised once, even with several threads calling, so later
  // changes to the variable have no effect.
  static const std::chrono::nanoseconds limit = [] {
    std::string v = base::env::trimmed("KAVRINO_CHAT_SYNC_TIMEOUT_FOR_TESTING");
    if (!v.empty()) {
      // std::stoi throws on text without a leading number and on overflow; both end in the
      // default, as do zero and negative values.
      try {
        int ms = std::stoi(v);
        if (ms > 0) return std::chrono::nanoseconds(std::chrono::milliseconds(ms));
      } catch (const std::exception&) {
      }
    }
    return std::chrono::nanoseconds(std::chrono::seconds(20));
  }();
  return limit;
}

// The endpoint must be http(s); the key goes only where nobody else can read it.
base::Status checkSyncEndpoint(const std::string& url, const std::string& apiKey) {
  auto parsed = base::net::parseURL(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(Error(fmt::format("unsupported protocol scheme {}", base::goQuote(parsed->scheme))));
  }
  if (parsed->hostName().empty()) return fail(Error("no host in request URL"));
  // Plain http to another host is refused only when there is a key to send; without one the
  // snapshot may go there.
  if (!apiKey.empty() && parsed->scheme == "http" && !base::net::isLoopbackHost(parsed->hostName())) {
    return fail(Error("api_key is sent only over https or to a loopback host"));
  }
  return {};
}

}  // namespace

bool looksLikeText(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A zero byte is valid UTF-8, but it marks the content as binary here and sends it to base64.
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto [len, cp] = base::decodeUTF8(bytes, i);
    // A length of 0 means an invalid sequence. Returning is also what keeps the loop from standing
    // still, since the index would not advance.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void fillBlobContent(chatSyncFileBlob& blob, std::string_view content) {
  // The digest is of the raw bytes, before any encoding, so a receiver must decode base64 content
  // before comparing.
  blob.sha256 = base::hexEncode(base::sha256(content));
  if (looksLikeText(content)) {
    blob.encoding = "utf8";
    blob.content = std::string(content);
  } else {
    blob.encoding = "base64";
    // Every 3 bytes become 4 characters, so binary content takes about a third more room than its
    // size.
    blob.content = base::base64Encode(content);
  }
}

Result<chatSyncProjectSection> collectProjectFiles(const base::ContextPtr& ctx, const std::string& root,
                                                   int64_t maxFileBytes, int64_t maxTotalBytes,
                                                   std::vector<std::string>& warnings) {
  return ProjectWalk(ctx ? ctx : base::Context::background(), maxFileBytes, maxTotalBytes, warnings).run(root);
}

Result<chatSyncFileBlob> collectStandaloneFile(const std::string& path, int64_t maxFileBytes) {
  struct stat st {};
  // stat() follows links, unlike the project walk, so size and time describe the target.
  if (::stat(path.c_str(), &st) != 0) {
    return fail(base::wrap(base::errnoError("stat " + path, errno), fmt::format("stat {}", base::goQuote(path))));
  }
  if (S_ISDIR(st.st_mode)) return fail(Error(fmt::format("{} is a directory", base::goQuote(path))));
  chatSyncFileBlob blob;
  blob.path = base::baseName(path);
  blob.source_path = path;
  blob.size = st.st_size;
  blob.modified_at = timeUTC(st.st_mtim);
  // Known before reading, so an oversized transcript is hashed without keeping content. One that
  // grows past the cap during the read is caught by read->overCap instead, which is why both are
  // tested below.
  bool overCap = st.st_size > maxFileBytes;
  std::string what = overCap ? "hash" : "read";
  auto fd = openFileShared(path);
  if (!fd) return fail(base::wrap(fd.error(), fmt::format("{} {}", what, base::goQuote(path))));
  auto read = readAndHash(fd->get(), path, static_cast<uint64_t>(maxFileBytes), !overCap, static_cast<uint64_t>(st.st_size));
  if (!read) return fail(base::wrap(read.error(), fmt::format("{} {}", what, base::goQuote(path))));
  if (overCap || read->overCap) {
    blob.sha256 = std::move(read->sha256Hex);
    blob.content_omitted_reason = overCapReason(overCap ? static_cast<uint64_t>(st.st_size) : read->bytes, maxFileBytes);
    return blob;
  }
  fillBlobContent(blob, read->content);
  return blob;
}

// Resolves the folder, walks it, reads the transcripts, then serialises. Every early return sets
// out.error and leaves out.snapshot empty, while warnings gathered so far remain.
chatSyncSnapshotBuild buildChatSyncSnapshot(const base::ContextPtr& ctx, const chatSyncPushRequest& request) {
  chatSyncSnapshotBuild out;
  std::string dir = base::trimSpaceCopy(request.project_dir);
  // A blank project_dir means the working directory of this process.
  if (dir.empty()) {
    auto wd = base::absPath(".");
    if (!wd) {
      out.error = base::wrap(wd.error(), "resolve working directory");
      return out;
    }
    dir = *wd;
  }
  auto abs = base::absPath(dir);
  if (!abs) {
    out.error = base::wrap(abs.error(), fmt::format("resolve project_dir {}", base::goQuote(dir)));
    return out;
  }
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    out.error = base::wrap(base::errnoError("stat " + *abs, errno), fmt::format("stat project_dir {}", base::goQuote(*abs)));
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.error = Error(fmt::format("project_dir {} is not a directory", base::goQuote(*abs)));
    return out;
  }
  // Zero and negative limits both select the defaults, so a caller cannot ask for "no content"
  // with 0.
  int64_t maxFile = request.max_file_bytes > 0 ? request.max_file_bytes : kChatSyncDefaultMaxFileBytes;
  int64_t maxTotal = request.max_total_bytes > 0 ? request.max_total_bytes : kChatSyncDefaultMaxTotalBytes;

  auto section = collectProjectFiles(ctx, *abs, maxFile, maxTotal, out.warnings);
  if (!section) {
    out.error = section.error();
    return out;
  }
  std::string generatedAt = base::rfc3339UTC(std::chrono::system_clock::now());
  out.summary.project_dir = *abs;
  out.summary.project_file_count = section->total_files;
  out.summary.project_included_files = section->included_files;
  out.summary.project_skipped_files = section->skipped_files;
  out.summary.project_included_bytes = section->included_bytes;

  // The two pointers lead into out.summary, which lets one loop fill the fields of both agents.
  // They are valid only while out stays in place.
  struct Transcript {
    const char* agent;
    const char* key;
    chatFileLookup lookup;
    bool* resolved;
    std::string* path;
  };
  // Both lookups run while this array is being built. The order of its entries must match the
  // indexes of blobs below.
  Transcript transcripts[] = {
      {"claude", "claude_chat", resolveClaudeChatFile(*abs, base::trimSpaceCopy(request.claude_session_id)),
       &out.summary.claude_chat_resolved, &out.summary.claude_chat_path},
      {"codex", "codex_chat", resolveCodexChatFile(*abs, base::trimSpaceCopy(request.codex_thread_id)),
       &out.summary.codex_chat_resolved, &out.summary.codex_chat_path},
  };
  // The transcripts first, so the text is sized once: growing a string of this size
  // would hold it twice for a moment.
  std::optional<chatSyncFileBlob> blobs[2];
  size_t estimate = 1024 + abs->size();
  for (size_t i = 0; i < 2; ++i) {
    auto& t = transcripts[i];
    // A failed lookup costs only its own section; its collected warnings are passed on in either
    // case.
    if (t.lookup.error) {
      out.warnings.push_back(fmt::format("{} chat file not resolved: {}", t.agent, t.lookup.error->text()));
      for (auto& w : t.lookup.warnings) out.warnings.push_back(std::move(w));
      continue;
    }
    for (auto& w : t.lookup.warnings) out.warnings.push_back(std::move(w));
    // Transcripts answer to the per-file cap alone and do not draw on the total budget.
    auto blob = collectStandaloneFile(t.lookup.path, maxFile);
    if (!blob) {
      out.warnings.push_back(fmt::format("{} chat file skipped: {}", t.agent, blob.error().text()));
      continue;
    }
    *t.resolved = true;
    *t.path = t.lookup.path;
    estimate += blobTextEstimate(*blob) + t.lookup.path.size();
    blobs[i] = std::move(*blob);
  }
  for (const auto& f : section->files) estimate += blobTextEstimate(f);

  std::string snapshot;
  snapshot.reserve(estimate);
  snapshot += "{\"version\":1,\"generated_at\":";
  appendJsonString(snapshot, generatedAt);
  if (std::string host = localHostname(); !host.empty()) {
    snapshot += ",\"hostname\":";
    appendJsonString(snapshot, host);
  }
  snapshot += ",\"project_dir\":";
  appendJsonString(snapshot, *abs);
  snapshot += ",\"sections\":{\"project_files\":";
  appendProjectSection(snapshot, *section);
  // The paths and other fields of the blobs are no longer needed once written; the counters were
  // copied to the summary earlier.
  section->files.clear();
  section->files.shrink_to_fit();
  for (size_t i = 0; i < 2; ++i) {
    // A transcript that was not found or not read has no key at all in "sections", rather than a
    // null.
    if (!blobs[i]) continue;
    snapshot += fmt::format(",\"{}\":", transcripts[i].key);
    appendFileSection(snapshot, transcripts[i].lookup.path, *blobs[i]);
    blobs[i].reset();
  }
  snapshot += "}}";
  // Must be taken before the string is moved away. The summary is not part of the snapshot, so the
  // size does not depend on itself.
  out.summary.payload_bytes = static_cast<int64_t>(snapshot.size());
  out.snapshot = std::move(snapshot);
  return out;
}

chatSyncPostResult postChatSyncSnapshot(const base::ContextPtr& ctx, const std::string& url, const std::string& apiKey,
                                        const std::string& body) {
  chatSyncPostResult out;
  if (auto ok = checkSyncEndpoint(url, apiKey); !ok) {
    out.error = base::wrap(ok.error(), "create sync request");
    return out;
  }
  // Derived from the caller's context, so the post ends at the time limit or with that context,
  // whichever comes first.
  auto deadline = base::Context::withTimeout(ctx ? ctx : base::Context::background(), pushTimeLimit());
  base::net::DownloadRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Kavrino-Chat-Sync-Version", "1");
  if (!apiKey.empty()) req.headers.set("Authorization", "Bearer " + apiKey);
  // The snapshot and the key go to this endpoint only.
  req.maxRedirects = 0;
  req.connectTimeout = std::chrono::milliseconds(0);

  // Returned from onBody to stop the download once the preview is full, not to signal trouble.
  static const Error previewFull("preview complete", "preview_full");
  std::string preview;
  bool answered = false;
  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& resp) -> base::Status {
    out.status = resp.status;
    answered = true;
    return {};
  };
  sink.onBody = [&](std::string_view piece) -> base::Status {
    // Cannot wrap below zero, since preview never grows beyond the limit. With 2000 of 2048 bytes
    // held, a piece of 500 adds only its first 48. The cut is by bytes and may split a character.
    size_t room = kChatSyncPreviewBytes - preview.size();
    preview.append(piece.substr(0, room));
    if (preview.size() >= kChatSyncPreviewBytes) return fail(previewFull);
    return {};
  };
  auto result = base::net::download(req, sink, deadline);
  // Once the status is known, a failed body read only shortens the preview.
  if (!result && !answered) {
    out.error = base::wrap(result.error(), fmt::format("push snapshot to {}", base::goQuote(url)));
    return out;
  }
  out.preview = base::trimSpaceCopy(preview);
  // With no redirects followed, a 302 ends here as an error as well. The status and preview stay
  // filled for the response.
  if (out.status < 200 || out.status > 299) {
    if (out.preview.empty()) out.preview = std::string(base::net::statusText(out.status));
    out.error = Error(fmt::format("sync endpoint returned {}", out.status));
  }
  return out;
}

// The outcome's own status is 400 when the snapshot could not be built, 502 when the post failed,
// and otherwise 200.
chatSyncPushOutcome buildChatSyncResponse(const base::ContextPtr& ctx, const chatSyncPushRequest& request) {
  chatSyncPushOutcome out;
  chatSyncPushResponse& resp = out.response;
  chatSyncSnapshotBuild build = buildChatSyncSnapshot(ctx, request);
  // Moved before the error is looked at, so a failed build still reports its warnings and whatever
  // summary it had.
  resp.summary = std::move(build.summary);
  resp.warnings = std::move(build.warnings);
  if (build.error) {
    out.status = 400;
    resp.error = build.error->text();
    return out;
  }
  // Success without pushed is a normal result: a dry run, or no endpoint configured, stops after
  // the build.
  resp.success = true;
  std::string url = base::trimSpaceCopy(request.sync_url);
  // The address in the request wins; the environment is only the fallback.
  if (url.empty()) url = base::env::trimmed("KAVRINO_CHAT_SYNC_URL");
  resp.sync_url = url;
  // A copy, because the post below still needs the text.
  if (request.include_payload) resp.snapshot = build.snapshot;
  if (request.dry_run || url.empty()) return out;

  chatSyncPostResult post = postChatSyncSnapshot(ctx, url, base::trimSpaceCopy(request.api_key), *build.snapshot);
  // Stays 0 when no answer came, and the JSON then leaves the field out.
  resp.remote_status_code = post.status;
  resp.remote_response_preview = post.preview;
  if (post.error) {
    resp.success = false;
    resp.error = post.error->text();
    out.status = 502;
    return out;
  }
  resp.pushed = true;
  return out;
}

std::string chatSyncPushResponseJson(const chatSyncPushResponse& r) {
  JsonObjectWriter w;
  if (r.snapshot) w.reserve(r.snapshot->size() + 4096);
  w.boolean("success", r.success);
  w.boolean("pushed", r.pushed);
  if (!r.sync_url.empty()) w.str("sync_url", r.sync_url);
  w.raw("summary", summaryJson(r.summary));
  if (!r.warnings.empty()) w.strings("warnings", r.warnings);
  if (r.remote_status_code != 0) w.integer("remote_status_code", r.remote_status_code);
  if (!r.remote_response_preview.empty()) w.str("remote_response_preview", r.remote_response_preview);
  // The snapshot is already JSON, so it is embedded as an object instead of being escaped into a
  // string.
  if (r.snapshot) w.raw("snapshot", *r.snapshot);
  if (!r.error.empty()) w.str("error", r.error);
  return w.finish();
}

std::string localHostname() {
  // Zeroed, with the last byte withheld from gethostname(), so the text is terminated even if a
  // long name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<chatSyncPushRequest> decodeChatSyncPushRequest(std::string_view body) {
  auto span = scanJsonValue(body);
  if (!span) return fail(span.error());
  // Parses just the span of the first value, so trailing text never reaches the parser.
  auto doc = base::parseJson(body.substr(span->begin, span->end - span->begin));
  if (!doc) return fail(doc.error());
  chatSyncPushRequest req;
  if (doc->is_null()) return req;
  if (!doc->is_object()) return fail(Error("cannot unmarshal into a chat sync push request"));
  // Pairs each field name with its target, so all strings share one set of rules: absent or null
  // keeps the default, any other type fails the whole request.
  for (auto [name, into] : {std::pair{"project_dir", &req.project_dir}, std::pair{"claude_session_id", &req.claude_session_id},
                            std::pair{"codex_thread_id", &req.codex_thread_id}, std::pair{"sync_url", &req.sync_url},
                            std::pair{"api_key", &req.api_key}}) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(Error(fmt::format("field {} must be a string", name)));
    *into = it->get<std::string>();
  }
  for (auto [name, into] : {std::pair{"dry_run", &req.dry_run}, std::pair{"include_payload", &req.include_payload}}) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_boolean()) return fail(Error(fmt::format("field {} must be a boolean", name)));
    *into = it->get<bool>();
  }
  for (auto [name, into] : {std::pair{"max_file_bytes", &req.max_file_bytes}, std::pair{"max_total_bytes", &req.max_total_bytes}}) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    // The parser holds non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion; it is refused instead. A value written as 1.0 is a float and is
    // refused too.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return fail(Error(fmt::format("field {} must be a 64-bit integer", name)));
    }
    *into = it->get<int64_t>();
  }
  return req;
}

void handleChatSyncPush(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kPushRequestBodyLimit);
  // A body that could not be read takes the same path as one that could not be decoded; both get
  // the plain 400 below, not the JSON response.
  auto req = body ? decodeChatSyncPushRequest(*body) : fail(body.error());
  if (!req) return base::net::writeText(w, 400, "Invalid JSON");
  chatSyncPushOutcome out = buildChatSyncResponse(r.ctx, *req);
  std::string text = chatSyncPushResponseJson(out.response);
  text.push_back('\n');
  w.header().set("Content-Type", "application/json");
  w.writeHeader(out.status);
  w.write(text);
}

}  // namespace kavrino::storage
