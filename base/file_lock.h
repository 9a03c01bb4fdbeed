// Advisory whole-file locks between processes (flock(2)). A lock dies with its holder, so
// a crashed process never leaves a lock others must guess the age of, and a live holder
// is never overridden.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::base {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // One attempt. The lock file is created (0600, no-follow) when missing; a held lock
  // fails with kind "busy". After locking, the path must still name the locked file (a
  // holder may unlink or replace it); otherwise the attempt starts over on the new file.
  static Result<FileLock> tryAcquire(const std::string& path);

  // Tries every `poll` until it holds the lock, `maxWait` has passed (kind "busy"), or ctx
  // ends (the context's error).
  static Result<FileLock> acquire(const ContextPtr& ctx, const std::string& path, std::chrono::milliseconds maxWait,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(300));

  // Whether some process holds the lock now: a non-blocking shared lock, dropped at once.
  // A missing file, or one that cannot be opened without following a link, is not held.
  // Between the probe and its release a taker's tryAcquire can fail once; takers that
  // must not give up because of a probe retry briefly (acquire).
  static bool heldByAnyone(const std::string& path);

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Unlocks and closes; the lock file stays (removing it would let two processes lock two
  // different files under one name).
  void release();

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Whole-file locks on a descriptor the caller opened and keeps, without waiting: shared
// (readers of a marker) or exclusive. A lock held elsewhere fails with kind "busy". The
// lock belongs to the open file description and ends when its last descriptor closes.
Status tryLockShared(int fd);
Status tryLockExclusive(int fd);

}  // namespace kavrino::base
