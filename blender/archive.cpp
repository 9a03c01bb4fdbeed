#include "blender/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::blender {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }

 private:
  int fd_;
};

base::Error unsafe(std::string_view name) { return base::Error(fmt::format("unsafe path in archive: {}", name)); }

base::Error archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  base::Error e(msg != nullptr ? msg : "unreadable archive");
  if (int err = archive_errno(a); err > 0) e.withErrno(err);
  return e;
}

// Writes below one folder without ever following a link: every folder on the way is
// opened through its parent with O_NOFOLLOW, so a link placed by an earlier entry is an
// error, never a way out.
class RootedWriter {
 public:
  static base::Result<RootedWriter> open(const std::string& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::errnoError("open " + root, errno));
    return RootedWriter(Fd(fd));
  }

  // The folder of the given components, created (dirMode) where missing.
  base::Result<Fd> folder(const std::vector<std::string_view>& parts, mode_t dirMode, std::string_view name) {
    Fd cur(::dup(root_.get()));
    for (auto part : parts) {
      std::string p(part);
      int fd = ::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(cur.get(), p.c_str(), dirMode) != 0 && errno != EEXIST) {
          return base::fail(base::errnoError("mkdir " + std::string(name), errno));
        }
        fd = ::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return base::fail(unsafe(name));
        return base::fail(base::errnoError("open " + std::string(name), errno));
      }
      cur = Fd(fd);
    }
    return cur;
  }

 private:
  explicit RootedWriter(Fd fd) : root_(std::move(fd)) {}
  Fd root_;
};

// Copies the current entry's data into a new file; more than limit bytes (0: none) fail
// with tooLarge.
base::Status writeEntryFile(archive* a, int dirFd, const std::string& name, mode_t mode, int64_t limit,
                            const std::function<base::Error()>& tooLarge) {
  ::unlinkat(dirFd, name.c_str(), 0);
  Fd out(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return base::fail(base::errnoError("create " + name, errno));
  ::fchmod(out.get(), mode);  // the umask must not take owner bits away
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return base::fail(archiveError(a));
    if (n == 0) break;
    total += n;
    if (limit > 0 && total > limit) return base::fail(tooLarge());
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::fail(base::errnoError("write " + name, errno));
      done += w;
    }
  }
  if (::close(out.release()) != 0) {
    int err = errno;
    return base::fail(base::errnoError("close " + name, err));
  }
  return {};
}

// The relative path with its folders, refusing what leaves the destination. Empty parts
// mean the destination itself.
base::Result<std::vector<std::string_view>> relativeParts(const std::string& cleaned, std::string_view shown) {
  if (cleaned == ".") return std::vector<std::string_view>{};
  if (cleaned == ".." || base::startsWith(cleaned, "../") || base::startsWith(cleaned, "/")) {
    return base::fail(unsafe(shown));
  }
  return base::split(cleaned, '/');
}

// The whole name, cleaned, leaves the archive's root.
bool climbsOut(std::string_view name) {
  std::string cleaned = base::cleanPath(name);
  return cleaned == ".." || base::startsWith(cleaned, "../");
}

// A link target stays inside when it is relative, climbs only at its start, and climbs no
// higher than the link's own folder depth: every folder it passes was made by this
// extraction without links, and so was every other link, so no chain of them leads out.
bool linkTargetInside(std::string_view target, size_t linkDepth) {
  if (target.empty() || target[0] == '/') return false;
  size_t climbs = 0;
  bool descended = false;
  for (auto part : base::split(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  return climbs <= linkDepth;
}

// Where a non-folder entry of a zip unpacked with its paths goes: its folders below the
// destination (non-empty, the leaf last) and the writer that makes them.
using KeptPathFile = std::function<base::Status(archive_entry* entry, const std::string& name,
                                                const std::vector<std::string_view>& parts, RootedWriter& writer)>;

// Unpacks an opened zip below folder, each entry at its own path: leading slashes are
// dropped and the rest is cleaned against folder. An entry that names folder itself is
// passed over when rootEntryOk; one that is not inside folder fails with outside(name).
// Folders are made here (0755); every other entry goes to file.
base::Status extractKeepingPaths(archive* a, const std::string& folder, bool rootEntryOk,
                                 const std::function<base::Error(const std::string&)>& outside,
                                 const KeptPathFile& file) {
  auto writer = RootedWriter::open(folder);
  if (!writer) return base::fail(writer.error());
  const std::string root = base::cleanPath(folder);
  const std::string guard = root == "/" ? "/" : root + "/";
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(archiveError(a));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    std::string_view stripped = name;
    while (!stripped.empty() && stripped[0] == '/') stripped.remove_prefix(1);
    if (stripped.empty()) continue;
    const std::string joined = base::cleanPath(root + "/" + std::string(stripped));
    if (rootEntryOk && joined == root) continue;
    if (!base::startsWith(joined, guard)) return base::fail(outside(name));
    auto parts = base::split(std::string_view(joined).substr(guard.size()), '/');
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      auto made = writer->folder(parts, 0755, name);
      if (!made) return base::fail(made.error());
      continue;
    }
    if (auto s = file(entry, name, parts, *writer); !s) return s;
  }
  return {};
}

}  // namespace

base::Status extractArchiveStrippingTopDir(const std::string& archivePath, const std::string& destination,
                                           const ArchiveSkip& skip) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
    return base::fail(archiveError(a.get()));
  }
  auto writer = RootedWriter::open(destination);
  if (!writer) return base::fail(writer.error());

  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::fail(archiveError(a.get()));
    const bool isZip = archive_format(a.get()) == ARCHIVE_FORMAT_ZIP;
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    if (name.empty() || name[0] == '/' || climbsOut(name)) return base::fail(unsafe(name));
    const mode_t type = archive_entry_filetype(entry);
    const bool isDir = type == AE_IFDIR;

    std::string rel;
    if (size_t slash = name.find('/'); slash != std::string::npos) {
      rel = name.substr(slash + 1);
    } else if (isDir || !isZip) {
      continue;  // the top folder itself, or a top-level file `tar --strip-components=1` drops
    } else {
      rel = name;
    }
    if (rel.empty()) continue;
    const std::string cleaned = base::cleanPath(rel);
    auto parts = relativeParts(cleaned, name);
    if (!parts) return base::fail(parts.error());
    if (parts->empty()) {
      if (isDir) continue;
      return base::fail(unsafe(name));
    }
    const std::string leaf(parts->back());
    std::vector<std::string_view> parents(parts->begin(), parts->end() - 1);
    const mode_t perm = archive_entry_perm(entry) & 0777;

    if (isDir) {
      auto made = writer->folder(*parts, 0755, name);
      if (!made) return base::fail(made.error());
      ::fchmod(made->get(), (perm == 0 ? 0755 : perm) | 0700);
      continue;
    }
    const char* hardlink = isZip ? nullptr : archive_entry_hardlink(entry);
    const bool regular = type == AE_IFREG || (isZip && type == AE_IFLNK);
    if (!regular && hardlink == nullptr && type != AE_IFLNK) continue;  // devices, fifos: never made
    if (skip && regular && skip(cleaned)) {
      KLOG("[BLENDER INSTALL] not installing {} (unused)", cleaned);
      continue;
    }
    auto dir = writer->folder(parents, 0755, name);
    if (!dir) return base::fail(dir.error());

    if (hardlink != nullptr) {
      std::string target = hardlink;
      size_t slash = target.find('/');
      if (target.empty() || target[0] == '/' || climbsOut(target) || slash == std::string::npos) {
        return base::fail(unsafe(name));
      }
      const std::string tcleaned = base::cleanPath(target.substr(slash + 1));
      auto tparts = relativeParts(tcleaned, name);
      if (!tparts || tparts->empty()) return base::fail(unsafe(name));
      std::string tleaf(tparts->back());
      auto tdir = writer->folder({tparts->begin(), tparts->end() - 1}, 0755, name);
      if (!tdir) return base::fail(tdir.error());
      ::unlinkat(dir->get(), leaf.c_str(), 0);
      if (::linkat(tdir->get(), tleaf.c_str(), dir->get(), leaf.c_str(), 0) != 0) {
        return base::fail(base::errnoError("link " + name, errno));
      }
      continue;
    }
    if (type == AE_IFLNK && !isZip) {
      const char* t = archive_entry_symlink(entry);
      std::string target = t != nullptr ? t : "";
      if (!linkTargetInside(target, parents.size())) return base::fail(unsafe(name));
      ::unlinkat(dir->get(), leaf.c_str(), 0);
      if (::symlinkat(target.c_str(), dir->get(), leaf.c_str()) != 0) {
        return base::fail(base::errnoError("symlink " + name, errno));
      }
      continue;
    }
    if (type == AE_IFLNK) {
      // A zip's link becomes a file holding its target, as a plain unzip of the bytes would.
      const char* t = archive_entry_symlink(entry);
      std::string target = t != nullptr ? t : "";
      ::unlinkat(dir->get(), leaf.c_str(), 0);
      Fd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() < 0 || ::write(out.get(), target.data(), target.size()) != static_cast<ssize_t>(target.size())) {
        return base::fail(base::errnoError("write " + name, errno));
      }
      continue;
    }
    const mode_t mode = (perm == 0 ? 0644 : perm) | 0600;
    if (auto s = writeEntryFile(a.get(), dir->get(), leaf, mode, 0, {}); !s) return s;
  }
  return {};
}

base::Status extractZipKeepingPaths(const std::string& archivePath, const std::string& folder) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
    return base::fail(archiveError(a.get()));
  }
  archive* ar = a.get();
  return extractKeepingPaths(
      ar, folder, false, [](const std::string& name) { return unsafe(name); },
      [ar](archive_entry* entry, const std::string& name, const std::vector<std::string_view>& parts,
           RootedWriter& writer) -> base::Status {
        if (archive_entry_filetype(entry) != AE_IFREG) return {};  // links, devices: never made
        const std::string leaf(parts.back());
        auto dir = writer.folder({parts.begin(), parts.end() - 1}, 0755, name);
        if (!dir) return base::fail(dir.error());
        const mode_t perm = archive_entry_perm(entry) & 0777;
        return writeEntryFile(ar, dir->get(), leaf, perm == 0 ? 0644 : perm | 0600, 0, {});
      });
}

base::Status extractBlenderPillowWheel(std::string_view bytes, const std::string& folder) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::fail(archiveError(a.get()));
  }
  archive* ar = a.get();
  auto unpacked = extractKeepingPaths(
      ar, folder, true,
      [](const std::string& name) { return base::Error(fmt::format("unexpected path in the Pillow wheel: {}", name)); },
      [ar](archive_entry*, const std::string& name, const std::vector<std::string_view>& parts,
           RootedWriter& writer) -> base::Status {
        const std::string leaf(parts.back());
        auto dir = writer.folder({parts.begin(), parts.end() - 1}, 0755, name);
        if (!dir) return base::fail(dir.error());
        return writeEntryFile(ar, dir->get(), leaf, 0644, kPillowMaxEntryBytes, [&] {
          return base::Error(fmt::format("the Pillow wheel entry {} is larger than 32 MiB", name));
        });
      });
  if (!unpacked) return unpacked;
  struct stat st {};
  if (::lstat(base::joinPath(folder, "PIL/__init__.py").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail("the Pillow wheel has no PIL/__init__.py");
  }
  return {};
}

}  // namespace kavrino::blender
