/*
 * Takes flock(2) locks, either through an object that owns the descriptor or on a descriptor the
 * caller keeps. Waiting is built from repeated single attempts: the kind "busy" marks the failures
 * worth retrying, and another error ends the wait at once. The object's descriptor is -1 whenever
 * it holds nothing, which makes a second release a no-op.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavrino::base {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    // With -1 left behind, the source's destructor cannot close the descriptor that now belongs
    // here.
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> FileLock::tryAcquire(const std::string& path) {
  // A holder that unlinks or replaces the file between our open and our flock would leave
  // us holding a lock nobody else can see; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errnoError("open lock " + path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return fail(Error("lock " + path + " is held by another process", "busy"));
      return fail(errnoError("flock " + path, err));
    }
    struct stat held {}, named {};
    // Device and inode together identify a file: if we locked inode 7 but the name now leads to
    // inode 9, this lock is dropped and the next round opens 9.
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return FileLock(fd, path);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return fail(Error("lock " + path + " keeps being replaced", "busy"));
}

bool FileLock::heldByAnyone(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = false;
  // A shared request conflicts only with an exclusive holder, so two probes do not take each other
  // for holders.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

Result<FileLock> FileLock::acquire(const ContextPtr& ctx, const std::string& path, std::chrono::milliseconds maxWait,
                                   std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto lock = tryAcquire(path);
    if (lock || !lock.error().hasKind("busy")) return lock;
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= maxWait) return lock;
    // With maxWait 1000 ms and poll 300 ms the waits are about 300, 300, 300 and 100 ms, and one
    // more attempt follows the last.
    auto step = std::min<std::chrono::nanoseconds>(poll, maxWait - waited);
    if (ctx && ctx->waitFor(step)) return fail(*ctx->err());
    if (!ctx) Context::background()->waitFor(step);
  }
}

namespace {
Status tryFlock(int fd, int op) {
  if (::flock(fd, op | LOCK_NB) == 0) return {};
  int err = errno;
  if (err == EWOULDBLOCK) return fail(Error("lock is held by another process", "busy"));
  return fail(errnoError("flock", err));
}
}  // namespace

Status tryLockShared(int fd) { return tryFlock(fd, LOCK_SH); }
Status tryLockExclusive(int fd) { return tryFlock(fd, LOCK_EX); }

}  // namespace kavrino::base
