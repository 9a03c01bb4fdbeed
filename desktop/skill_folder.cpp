#include "desktop/skill_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/gofmt.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::desktop {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error sysError(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

// Regular files below dirfd by relative path; false when anything else (a link, a device)
// is found or the folder cannot be read.
bool listFiles(int dirfd, const std::string& prefix, std::map<std::string, std::string>& out) {
  int fd = ::dup(dirfd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), kDirFlags);
      if (sub < 0) {
        ok = false;
        break;
      }
      ok = listFiles(sub, rel, out);
      ::close(sub);
      if (!ok) break;
    } else if (S_ISREG(st.st_mode)) {
      int f = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (f < 0) {
        ok = false;
        break;
      }
      std::string data;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      ::close(f);
      if (n < 0) {
        ok = false;
        break;
      }
      out[rel] = std::move(data);
    } else {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

base::Status removeBelow(int parentfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parentfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(sysError("stat " + name));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parentfd, name.c_str(), 0) != 0 && errno != ENOENT) return base::fail(sysError("remove " + name));
    return {};
  }
  int fd = ::openat(parentfd, name.c_str(), kDirFlags);
  if (fd < 0) return base::fail(sysError("open " + name));
  std::vector<std::string> children;
  if (int dupfd = ::dup(fd); dupfd >= 0) {
    if (DIR* d = ::fdopendir(dupfd)) {
      while (dirent* e = ::readdir(d)) {
        std::string child = e->d_name;
        if (child != "." && child != "..") children.push_back(child);
      }
      ::closedir(d);
    } else {
      ::close(dupfd);
    }
  }
  base::Status first;
  for (const auto& child : children) {
    if (auto s = removeBelow(fd, child); !s && first) first = s;
  }
  ::close(fd);
  if (::unlinkat(parentfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first)
    first = base::fail(sysError("remove " + name));
  return first;
}

// Opens (creating when asked) each folder of rel below rootfd without following links.
base::Result<int> openFolders(int rootfd, const std::string& rel, bool create, const std::string& shown) {
  int cur = ::dup(rootfd);
  if (cur < 0) return base::fail(sysError("open " + shown));
  if (rel.empty() || rel == ".") return cur;
  for (std::string_view part : base::split(rel, '/')) {
    std::string name(part);
    int next = ::openat(cur, name.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur, name.c_str(), 0700) != 0 && errno != EEXIST) {
        base::Error e = sysError("mkdir " + shown);
        ::close(cur);
        return base::fail(e);
      }
      next = ::openat(cur, name.c_str(), kDirFlags);
    }
    if (next < 0) {
      bool notDir = errno == ENOTDIR || errno == ELOOP;
      base::Error e = notDir ? base::Error("skills path " + base::goQuote(shown) + " is not a real folder")
                             : sysError("open " + shown);
      ::close(cur);
      return base::fail(e);
    }
    ::close(cur);
    cur = next;
  }
  return cur;
}

}  // namespace

DirRoot& DirRoot::operator=(DirRoot&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirRoot::~DirRoot() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DirRoot> openRealDirRoot(const std::string& baseDir, const std::string& target, bool create) {
  std::string base = base::cleanPath(baseDir);
  std::string dir = base::cleanPath(target);
  std::string rel;
  if (dir == base) {
    rel = "";
  } else if (base::startsWith(dir, base == "/" ? "/" : base + "/")) {
    rel = dir.substr(base == "/" ? 1 : base.size() + 1);
  } else {
    return base::fail("skills path " + base::goQuote(dir) + " is outside " + base::goQuote(base));
  }
  int basefd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (basefd < 0) {
    if (errno == ENOTDIR) return base::fail("skills path " + base::goQuote(base) + " is not a real folder");
    return base::fail(sysError("open " + base));
  }
  auto fd = openFolders(basefd, rel, create, dir);
  ::close(basefd);
  if (!fd) return base::fail(fd.error());
  return DirRoot(*fd);
}

base::Status rebuildSkillFolder(const DirRoot& root, const std::string& name,
                                const std::map<std::string, std::string>& files) {
  if (int existing = ::openat(root.fd(), name.c_str(), kDirFlags); existing >= 0) {
    std::map<std::string, std::string> current;
    bool same = listFiles(existing, "", current) && current == files;
    ::close(existing);
    if (same) return {};
  }
  if (auto s = rootRemoveAll(root, name); !s) return s;
  if (::mkdirat(root.fd(), name.c_str(), 0700) != 0) return base::fail(sysError("mkdir " + name));
  auto folder = openFolders(root.fd(), name, false, name);
  if (!folder) return base::fail(folder.error());
  DirRoot dir(*folder);
  for (const auto& [rel, text] : files) {  // sorted by path
    std::string parent = base::dirName(rel);
    auto sub = openFolders(dir.fd(), parent == "." ? "" : parent, true, name + "/" + parent);
    if (!sub) return base::fail(sub.error());
    DirRoot subdir(*sub);
    std::string leaf = base::baseName(rel);
    int fd = ::openat(subdir.fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(sysError("create " + name + "/" + rel));
    std::string_view data = text;
    bool ok = true;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) return base::fail(sysError("write " + name + "/" + rel));
  }
  return {};
}

base::Status rootRemoveAll(const DirRoot& root, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return base::fail("invalid entry name " + base::goQuote(name));
  return removeBelow(root.fd(), name);
}

std::string normalizeUserSkillSlug(const std::string& slug) {
  std::string out;
  bool pendingHyphen = false;
  for (unsigned char c : slug) {
    if (std::isalnum(c)) {
      if (pendingHyphen && !out.empty()) out += '-';
      pendingHyphen = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      pendingHyphen = true;
    }
  }
  if (out.size() > 64) out.resize(64);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace kavrino::desktop
