/*
 * File operations for the folders a confined Blender can also write to, where a symlink could lead
 * a plain path elsewhere. In link-safe mode a path is first classified into a known root and the
 * names below it, then walked from the root one no-follow open at a time, and the final operation
 * uses the descriptor of the folder reached. Other paths, and all paths while the mode is off,
 * take ordinary calls that follow links. New contents mostly go to a temporary name in the
 * target's folder and are renamed into place.
 */
#include "blender/safe_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/paths.h"

namespace kavrino::blender {
namespace {

// 67108864 bytes, the most readBlenderRegular holds in memory for a file inside the roots.
constexpr size_t kBlenderRegularReadLimit = 64 << 20;
// Bounds the passes of classifyBlenderPath, so links that point at each other end in nullopt
// instead of looping.
constexpr int kBlenderLinkHops = 40;
constexpr int kBlenderCreateTries = 8;

// O_NOFOLLOW covers only the last name of a path, which is why the walk opens each folder
// separately.
constexpr int kNoFollowDir = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
constexpr int kPlainDir = O_RDONLY | O_CLOEXEC | O_DIRECTORY;
// O_NONBLOCK keeps the open from hanging on a named pipe without a writer, before the file's type
// is known.
constexpr int kNoFollowRead = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
// With O_EXCL an existing name, even a dangling link, makes the open fail with EEXIST instead of
// being reused.
constexpr int kExclusiveCreate = O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW;

base::Error opError(const char* op, const std::string& path, int err) {
  return base::errnoError(std::string(op) + " " + path, err).withKind(op);
}

std::string randomHex(size_t bytes) {
  auto raw = base::secureRandomBytes(bytes);
  return raw ? base::hexEncode(*raw) : std::string(bytes * 2, '0');
}

// Resolves the deepest ancestor that exists and appends the missing names. If /a links to /b and
// /a/new/x doesn't exist, realpath fails for /a/new/x and /a/new, succeeds for /a, and the result
// is /b/new/x.
std::string canonicalMissing(const std::string& path) {
  if (path == "/" || path.empty()) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return base::joinPath(canonicalMissing(base::dirName(path)), base::baseName(path));
}

base::Status writeAllTo(int fd, std::string_view data) {
  auto [n, err] = base::writeAllFd(fd, data);
  if (err) return base::fail(*err);
  return {};
}

}  // namespace

// A replaceable variable, not a plain function; temporary files, staging folders and links moved
// aside take their names from it. Each byte gives two characters, so 6 bytes give 12.
std::function<std::string(size_t)> blenderRandomHex = randomHex;

// Several entries can name the same folder; that does no harm, since the list is only searched for
// a match.
std::vector<std::string> blenderWritableRoots() {
  std::string data = blenderDataDir();
  std::vector<std::string> roots = {blenderRunDir(), blenderCheckpointRoot()};
  if (!userDataDir().empty()) roots.push_back(base::joinPath(data, "work"));
  roots.push_back(kavrinoFolder("Blender", "files"));
  roots.push_back(kavrinoFolder("Renders", "renders"));
  roots.push_back(base::joinPath(data, "files"));
  roots.push_back(base::joinPath(data, "renders"));
  for (const char* name : {"Blender", "Renders"}) {
    if (std::string docs = documentsKavrinoFolder(name); !docs.empty()) roots.push_back(docs);
  }
  return roots;
}

std::vector<std::string> blenderCanonicalRootList() {
  std::vector<std::string> out;
  // Classification compares whole strings, so links in a root's own path are resolved here, and a
  // root that doesn't exist yet still gets a comparable form.
  for (const auto& root : blenderWritableRoots()) out.push_back(canonicalMissing(base::cleanPath(root)));
  return out;
}

// Walks down from / until a prefix equals a root. With root /data/run, the path
// /data/run/a/b.blend gives that root and the rest {a, b.blend}. The rest isn't examined: links in
// it stay unresolved, for the walk to refuse. Links above a root are followed, each one starting a
// new pass over the rewritten path.
std::optional<ClassifiedBlenderPath> classifyBlenderPath(const std::string& path) {
  const auto roots = blenderCanonicalRootList();
  std::string current = base::cleanPath(base::absPath(path).value_or(path));
  for (int pass = 0; pass <= kBlenderLinkHops; ++pass) {
    std::vector<std::string> parts;
    for (auto c : base::split(std::string_view(current).substr(current.starts_with('/') ? 1 : 0), '/'))
      if (!c.empty()) parts.emplace_back(c);
    std::string prefix = "/";
    size_t link = parts.size();
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string candidate = base::joinPath(prefix, parts[i]);
      // Compared before lstat, so a root that hasn't been created yet is still recognised.
      if (std::find(roots.begin(), roots.end(), candidate) != roots.end()) {
        return ClassifiedBlenderPath{candidate, std::vector<std::string>(parts.begin() + static_cast<long>(i) + 1, parts.end())};
      }
      struct stat st;
      if (::lstat(candidate.c_str(), &st) != 0) return std::nullopt;
      if (S_ISLNK(st.st_mode)) {
        link = i;
        break;
      }
      prefix = candidate;
    }
    // Every name was walked without meeting a root or a link, so the path lies outside the roots.
    if (link == parts.size()) return std::nullopt;
    char target[PATH_MAX];
    ssize_t n = ::readlink(base::joinPath(prefix, parts[link]).c_str(), target, sizeof target - 1);
    if (n < 0) return std::nullopt;
    std::string next(target, static_cast<size_t>(n));
    // A relative target counts from the folder holding the link: for /home/u/w linking to ../v,
    // the path /home/u/w/a becomes /home/u/../v/a and, once cleaned, /home/v/a.
    if (!next.starts_with('/')) next = base::joinPath(prefix, next);
    for (size_t i = link + 1; i < parts.size(); ++i) next = base::joinPath(next, parts[i]);
    current = base::cleanPath(next);
  }
  return std::nullopt;
}

bool blenderPathInWritableRoot(const std::string& path) { return blenderLinkSafe() && classifyBlenderPath(path).has_value(); }

// Opens one name below dirFd, and with create makes it when missing. The name must be a single
// component, since O_NOFOLLOW wouldn't cover folders in front of it.
base::Result<base::UniqueFd> blenderOpenChildDir(int dirFd, const std::string& name, bool create, mode_t mode) {
  int fd = ::openat(dirFd, name.c_str(), kNoFollowDir);
  if (fd >= 0) return base::UniqueFd(fd);
  int err = errno;
  if (!create) return base::fail(base::errnoError("open " + name, err));
  // Only a confined setup moves a link away, renaming it to something like files.symlink-0a1b2c3d
  // so that it isn't lost, and a real folder then takes its place. Otherwise the link stays,
  // mkdirat reports EEXIST and the second open refuses it.
  if ((err == ELOOP || err == ENOTDIR) && blenderConfined.load()) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      std::string aside = name + ".symlink-" + blenderRandomHex(4);
      if (::renameat(dirFd, name.c_str(), dirFd, aside.c_str()) == 0) {
        KLOG("[BLENDER] moved the symlink at {} aside to {}; Kavrino doesn't follow links inside its Blender folders",
             base::goQuote(name), base::goQuote(aside));
      }
    }
  }
  // EEXIST is accepted because another process may have made the folder in between; the no-follow
  // open below decides whether what stands there is a folder.
  if (::mkdirat(dirFd, name.c_str(), mode & 0777) != 0 && errno != EEXIST) {
    return base::fail(base::errnoError("mkdir " + name, errno));
  }
  fd = ::openat(dirFd, name.c_str(), kNoFollowDir);
  if (fd < 0) return base::fail(base::errnoError("open " + name, errno));
  return base::UniqueFd(fd);
}

namespace {

// The walk from a classified root down to path's folder; each step a no-follow open.
base::Result<BlenderDir> walkClassified(const ClassifiedBlenderPath& classified, const std::string& path, bool create,
                                        mode_t mode) {
  if (create) (void)base::makeDirs(classified.root, mode);  // the walk reports what is missing
  int rootFd = ::open(classified.root.c_str(), kNoFollowDir);
  if (rootFd < 0) return base::fail(opError("open", classified.root, errno));
  base::UniqueFd current(rootFd);
  // Each step starts from the descriptor already held, so swapping a parent folder for a link
  // during the walk can't redirect the later steps.
  for (const auto& part : classified.rest) {
    if (part.empty() || part == ".") continue;
    auto child = blenderOpenChildDir(current.get(), part, create, mode);
    if (!child) return base::fail(fmt::format("{} is not a plain folder ({})", path, child.error().text()));
    current = std::move(*child);
  }
  return BlenderDir{std::move(current), true};
}

// The classification of a folder while link-safe mode is on; nullopt otherwise.
std::optional<ClassifiedBlenderPath> classifyIfLinkSafe(const std::string& folder) {
  if (!blenderLinkSafe()) return std::nullopt;
  return classifyBlenderPath(folder);
}

}  // namespace

// The classified flag tells callers which kind they got: true means no link was followed below the
// root and they should work relative to the descriptor; false means an ordinary open that follows
// links.
base::Result<BlenderDir> openBlenderDir(const std::string& path, bool create, mode_t mode) {
  if (auto classified = classifyIfLinkSafe(path)) return walkClassified(*classified, path, create, mode);
  if (create) {
    if (auto s = base::makeDirs(path, mode); !s) return base::fail(s.error());
  }
  int fd = ::open(path.c_str(), kPlainDir);
  if (fd < 0) return base::fail(opError("open", path, errno));
  return BlenderDir{base::UniqueFd(fd), false};
}

base::Status ensureBlenderDir(const std::string& path, mode_t mode) {
  auto dir = openBlenderDir(path, true, mode);
  if (!dir) return base::fail(dir.error());
  return {};
}

base::Result<base::UniqueFd> openBlenderRegular(const std::string& path) {
  auto dir = openBlenderDir(base::dirName(path), false, 0);
  if (!dir) return base::fail(dir.error());
  // Outside the roots the file is opened by its path, links are followed and its type isn't
  // checked.
  if (!dir->classified) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(opError("open", path, errno));
    return base::UniqueFd(fd);
  }
  int fd = ::openat(dir->fd.get(), base::baseName(path).c_str(), kNoFollowRead);
  if (fd < 0) return base::fail(opError("open", path, errno));
  base::UniqueFd file(fd);
  struct stat st;
  // The check is made on the open descriptor, so it holds for the very file that will be read.
  // Only then is O_NONBLOCK cleared, giving ordinary reads.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::fail(fmt::format("{} is not a regular file", path));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

base::Result<std::string> readBlenderRegular(const std::string& path) {
  if (!blenderPathInWritableRoot(path)) return base::readRegularFile(path, size_t{1} << 40);
  auto file = openBlenderRegular(path);
  if (!file) return base::fail(file.error());
  std::string data;
  char buf[1 << 16];
  while (data.size() < kBlenderRegularReadLimit) {
    // Asks for no more than is left of the limit, so the last read can't go past it.
    ssize_t n = ::read(file->get(), buf, std::min(sizeof buf, kBlenderRegularReadLimit - data.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("read " + path, errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Returns -1 for a file that can't be examined, which keeps it apart from an empty file's 0.
// Inside the roots only a regular file has a size; elsewhere just folders are excluded.
int64_t blenderRegularSize(const std::string& path) {
  struct stat st;
  if (blenderPathInWritableRoot(path)) {
    auto file = openBlenderRegular(path);
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
  }
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return st.st_size;
}

base::Status writeBlenderFilePlain(const std::string& path, mode_t mode, bool createParents, const BlenderFileWriter& writer) {
  std::string parent = base::dirName(path);
  if (createParents) {
    if (auto s = base::makeDirs(parent, 0700); !s) return s;
  }
  // The temporary file shares the target's folder, so the rename stays on one file system and
  // readers see either the old contents or the complete new ones.
  std::string tmpl = base::joinPath(parent, "." + base::baseName(path) + ".XXXXXX.tmp");
  // The 4 is the length of ".tmp", which mkostemps must skip to find the XXXXXX it fills in; the
  // two have to change together.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::fail(opError("create", tmpl, errno));
  auto fail = [&](base::Error e) {
    ::unlink(tmpl.c_str());
    return base::fail(std::move(e));
  };
  if (auto s = writer(fd); !s) {
    ::close(fd);
    return fail(s.error());
  }
  // mkostemps creates the file as 0600; fchmod then sets the requested mode exactly, whatever the
  // umask.
  if (::fchmod(fd, mode & 07777) != 0) {
    // Saved first, because close and the unlink in fail can overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(opError("chmod", tmpl, e));
  }
  // A write error may show up only at close, so a failure here drops the temporary file and leaves
  // the target as it was.
  if (::close(fd) != 0) return fail(opError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(base::errnoError("rename " + tmpl + " " + path, errno));
  return {};
}

namespace {

base::Status writeBelowClassified(const ClassifiedBlenderPath& classified, const std::string& path, mode_t mode,
                                  bool createParents, const BlenderFileWriter& writer);

}  // namespace

base::Status writeBlenderFileAtomic(const std::string& path, mode_t mode, bool createParents, const BlenderFileWriter& writer) {
  // One classification serves the decision and the walk: resolving the roots is most of the cost.
  auto classified = classifyIfLinkSafe(base::dirName(path));
  if (!classified) return writeBlenderFilePlain(path, mode, createParents, writer);
  return writeBelowClassified(*classified, path, mode, createParents, writer);
}

namespace {

base::Status writeBelowClassified(const ClassifiedBlenderPath& classified, const std::string& path, mode_t mode,
                                  bool createParents, const BlenderFileWriter& writer) {
  const std::string parent = base::dirName(path);
  // Parents created here get 0700, whatever mode the file itself is given.
  auto dir = walkClassified(classified, parent, createParents, 0700);
  if (!dir) return base::fail(dir.error());
  const std::string name = base::baseName(path);
  std::string tmp;
  int fd = -1;
  // Only a name collision is worth another random name; any other error ends the loop at once and
  // is reported below.
  for (int i = 0; i < kBlenderCreateTries && fd < 0; ++i) {
    tmp = "." + name + "." + blenderRandomHex(6) + ".tmp";
    fd = ::openat(dir->fd.get(), tmp.c_str(), kExclusiveCreate, mode & 0777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::fail(opError("create", base::joinPath(parent, tmp), errno));
  auto fail = [&](base::Error e) {
    ::unlinkat(dir->fd.get(), tmp.c_str(), 0);
    return base::fail(std::move(e));
  };
  if (auto s = writer(fd); !s) {
    ::close(fd);
    return fail(s.error());
  }
  if (::close(fd) != 0) return fail(opError("close", base::joinPath(parent, tmp), errno));
  // Both names are relative to the same held descriptor, so the file lands in the folder that was
  // walked even if its path has changed meanwhile.
  if (::renameat(dir->fd.get(), tmp.c_str(), dir->fd.get(), name.c_str()) != 0) {
    return fail(base::errnoError("rename " + base::joinPath(parent, tmp) + " " + path, errno));
  }
  return {};
}

}  // namespace

// In link-safe mode a file under a root is replaced through a temporary file, and its folder must
// already exist. Otherwise the file is truncated in place, and mode counts only when the open
// creates it.
base::Status writeBlenderBytes(const std::string& path, std::string_view data, mode_t mode) {
  if (auto classified = classifyIfLinkSafe(base::dirName(path))) {
    return writeBelowClassified(*classified, path, mode, false, [data](int fd) { return writeAllTo(fd, data); });
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return base::fail(opError("open", path, errno));
  auto s = writeAllTo(fd, data);
  ::close(fd);
  return s;
}

base::Status renameBlenderFile(const std::string& from, const std::string& to) {
  std::string folder = base::dirName(from);
  if (!blenderPathInWritableRoot(folder)) {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(base::errnoError("rename " + from + " " + to, errno));
    return {};
  }
  // One folder descriptor serves both names here, so a move between folders has to go through
  // moveBlenderFile. The folders are compared as text.
  if (folder != base::dirName(to)) {
    return base::fail(fmt::format("renameBlenderFile: {} and {} are in different folders", from, to));
  }
  auto dir = openBlenderDir(folder, false, 0);
  if (!dir) return base::fail(dir.error());
  if (::renameat(dir->fd.get(), base::baseName(from).c_str(), dir->fd.get(), base::baseName(to).c_str()) != 0) {
    return base::fail(base::errnoError("rename " + from + " " + to, errno));
  }
  return {};
}

base::Status removeBlenderFile(const std::string& path) {
  std::string folder = base::dirName(path);
  if (!blenderPathInWritableRoot(folder)) {
    if (::remove(path.c_str()) != 0) return base::fail(opError("remove", path, errno));
    return {};
  }
  auto dir = openBlenderDir(folder, false, 0);
  if (!dir) return base::fail(dir.error());
  // With flags 0 unlinkat refuses folders, while remove above also deletes an empty one. A link is
  // itself removed in both cases, not its target.
  if (::unlinkat(dir->fd.get(), base::baseName(path).c_str(), 0) != 0) return base::fail(opError("remove", path, errno));
  return {};
}

// The file is created empty with mode 0600 and left there as a reservation; the caller fills or
// replaces it, and deletes it if its own work fails.
base::Result<std::string> createBlenderFileExclusive(const std::string& folder, const std::string& prefix,
                                                     const std::string& suffix) {
  auto dir = openBlenderDir(folder, true, 0700);
  if (!dir) return base::fail(dir.error());
  for (int i = 0; i < kBlenderCreateTries; ++i) {
    std::string name = prefix + blenderRandomHex(6) + suffix;
    int fd = ::openat(dir->fd.get(), name.c_str(), kExclusiveCreate, 0600);
    if (fd >= 0) {
      ::close(fd);
      return base::joinPath(folder, name);
    }
    if (errno != EEXIST) return base::fail(opError("create", base::joinPath(folder, name), errno));
  }
  return base::fail(fmt::format("could not create a unique file in {}", folder));
}

base::Status copyBlenderFile(const std::string& source, const std::string& target) {
  auto in = openBlenderRegular(source);
  if (!in) return base::fail(in.error());
  // Writing goes through a temporary file, so a read or write error halfway leaves an existing
  // target untouched. The target's folder isn't created.
  return writeBlenderFileAtomic(target, 0600, false, [&](int out) -> base::Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in->get(), buf, sizeof buf);
      if (n == 0) return {};
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::errnoError("read " + source, errno));
      }
      if (auto s = writeAllTo(out, std::string_view(buf, static_cast<size_t>(n))); !s) return s;
    }
  });
}

// Both folders are opened before anything changes, so a missing or refused folder leaves the
// source where it was. An existing file at the target is replaced.
base::Status moveBlenderFile(const std::string& from, const std::string& to) {
  auto src = openBlenderDir(base::dirName(from), false, 0);
  if (!src) return base::fail(src.error());
  auto dst = openBlenderDir(base::dirName(to), false, 0);
  if (!dst) return base::fail(dst.error());
  const std::string fromName = base::baseName(from);
  if (::renameat(src->fd.get(), fromName.c_str(), dst->fd.get(), base::baseName(to).c_str()) == 0) return {};
  int err = errno;
  // EXDEV means the folders are on different file systems, where rename can't work. The source is
  // removed only after the copy is complete; if that removal fails, both files exist and the error
  // is returned. The copied file has mode 0600, while a rename keeps the source's mode.
  if (err != EXDEV) return base::fail(base::errnoError("rename " + from + " " + to, err));
  if (auto s = copyBlenderFile(from, to); !s) return s;
  if (::unlinkat(src->fd.get(), fromName.c_str(), 0) != 0) return base::fail(opError("remove", from, errno));
  return {};
}

}  // namespace kavrino::blender
