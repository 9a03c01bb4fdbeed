/*
 * Stages a private copy of the managed Codex executable and its code-mode host, and reports which
 * path to launch and whether code mode may be used. prepareCodexLaunchBinaryForCodeMode holds the
 * runtime copy lock while it marks the folder, copies the executable, then the host, and finally
 * compares the staged pair with what it saw before copying. Trouble with the executable's copy
 * falls back to the canonical path; trouble with the host costs code mode but not the launch.
 * Copies are written under a temporary name and renamed into place.
 */
#include "runtimes/codex_launch_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/thread.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_launch_repair.h"
#include "runtimes/codex_pair.h"
#include "runtimes/codex_runtime_lock.h"

namespace kavrino::runtimes {

// A file that is already gone counts as removed. Being a replaceable function, it lets a test make
// the removal fail.
std::function<base::Status(const std::string& path)> codexStagedHostRemover = [](const std::string& path) -> base::Status {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::errnoError("remove " + path, errno));
  return {};
};
// Runs after both files are staged and before the pair is compared, the point where a test can
// change the runtime to provoke a mismatch.
std::function<void()> afterCodexHostStagedForTesting;

namespace {

constexpr auto kLaunchCopyLockWait = std::chrono::minutes(2);

// Owns one descriptor and closes it on each way out. Code that closes the descriptor itself must
// first set fd to -1.
struct UniqueFdCloser {
  int fd = -1;
  ~UniqueFdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string launchCopyTempName() {
  static std::atomic<uint64_t> counter{0};
  // The counter separates calls within a process and the process id separates processes, so names
  // differ even when no random bytes are to be had.
  uint64_t n = counter.fetch_add(1) + static_cast<uint64_t>(::getpid()) * 1'000'003;
  if (auto raw = base::secureRandomBytes(sizeof n); raw) {
    uint64_t r = 0;
    std::memcpy(&r, raw->data(), sizeof r);
    n ^= r;
  }
  return ".codex-runtime-" + std::to_string(n);
}

// sendfile moves the bytes inside the kernel; a file system that refuses it falls back
// to reads and writes.
base::Status copyLaunchBytes(int in, int out, int64_t size, const std::string& source) {
  int64_t done = 0;
  while (done < size) {
    ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(std::min<int64_t>(size - done, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // Falls back only if nothing has been copied yet; a refusal after the first bytes is reported
    // as an error.
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) break;
    if (n < 0) return base::fail(base::errnoError("copy " + source, errno));
    if (n == 0) break;
    done += n;
  }
  if (done >= size) return {};
  // With a null offset sendfile advances the input's own file position, so these reads carry on
  // exactly where it stopped.
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("read " + source, errno));
    if (n == 0) return {};
    if (auto [w, err] = base::writeAllFd(out, std::string_view(buf, static_cast<size_t>(n))); err) {
      return base::fail(*err);
    }
  }
}

bool regularOfSize(const std::string& path, int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

// Size and modification time, down to the nanosecond, decide whether the destination is current.
// This works because a finished copy is given the source's time, so the next call can return
// without copying.
base::Status copyCodexRuntimeFile(const std::string& source, const std::string& destination) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) return base::fail(base::errnoError("stat " + source, errno));
  struct stat dst {};
  if (::stat(destination.c_str(), &dst) == 0 && S_ISREG(dst.st_mode) && dst.st_size == src.st_size &&
      dst.st_mtim.tv_sec == src.st_mtim.tv_sec && dst.st_mtim.tv_nsec == src.st_mtim.tv_nsec) {
    return {};
  }
  UniqueFdCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::fail(base::errnoError("open " + source, errno));
  // The temporary file lies in the destination's directory because rename cannot cross file
  // systems.
  const std::string tmp = base::joinPath(base::dirName(destination), launchCopyTempName());
  // Close-on-exec: a write descriptor of the copy leaked into any child makes every later
  // start of it fail with ETXTBSY.
  UniqueFdCloser out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return base::fail(base::errnoError("create " + tmp, errno));
  bool renamed = false;
  // Removes the temporary file on each return before the rename succeeds, including the one that
  // reuses an existing copy.
  struct Cleanup {
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};
  if (auto st = copyLaunchBytes(in.fd, out.fd, src.st_size, source); !st) return st;
  // The data is flushed before the rename, so a crash should not leave the final name on a file
  // whose contents were never written.
  if (::fsync(out.fd) != 0) return base::fail(base::errnoError("sync " + tmp, errno));
  if (::fchmod(out.fd, src.st_mode & 0777) != 0) return base::fail(base::errnoError("chmod " + tmp, errno));
  // Set after the last write, since writing would move the modification time forward again.
  struct timespec times[2] = {src.st_mtim, src.st_mtim};
  if (::futimens(out.fd, times) != 0) return base::fail(base::errnoError("chtimes " + tmp, errno));
  // Ownership is given up before close so that the destructor does not close the same number
  // twice. The close has to precede the rename: a file still open for writing cannot be executed.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return base::fail(base::errnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    base::Error err = base::errnoError(fmt::format("rename {} {}", tmp, destination), errno);
    // A failed rename is tolerated if a regular file of the source's size is already in place.
    if (regularOfSize(destination, src.st_size)) {
      KLOG("[CODEX] Could not refresh runtime copy {} ({}); reusing same-size existing copy", base::goQuote(destination),
           err.text());
      return {};
    }
    return base::fail(err);
  }
  renamed = true;
  return {};
}

void markCodexRuntimeCopy(const std::string& folder) {
  const std::string path = base::joinPath(folder, std::string(kCodexRuntimeCopyMarkerName));
  if (auto fd = base::openRegularNoFollow(path); fd) {
    char buf[64];
    // Reading more than the marker's length lets trailing text show up as a different count, which
    // leads to a rewrite.
    ssize_t n = ::read(*fd, buf, sizeof buf);
    ::close(*fd);
    if (n == static_cast<ssize_t>(kCodexRuntimeCopyMarker.size()) &&
        std::string_view(buf, static_cast<size_t>(n)) == kCodexRuntimeCopyMarker) {
      return;
    }
  }
  // O_NOFOLLOW makes the open fail on a symbolic link instead of truncating the file it points to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  base::Status st;
  if (fd < 0) {
    st = base::fail(base::errnoError("open " + path, errno));
  } else {
    if (auto [n, err] = base::writeAllFd(fd, kCodexRuntimeCopyMarker); err) st = base::fail(*err);
    else if (::fchmod(fd, 0644) != 0) st = base::fail(base::errnoError("chmod " + path, errno));
    // The descriptor is closed in any case, but a close error is recorded only if no earlier error
    // would be hidden by it.
    if (::close(fd) != 0 && st) st = base::fail(base::errnoError("close " + path, errno));
  }
  if (!st) KLOG("[CODEX] could not mark the runtime copy (cleanup will judge it by structure): {}", st.error().text());
}

// A failed removal is logged and nothing more; callers still return false, which keeps code mode
// off for this launch.
void dropStagedCodexHost(const std::string& hostCopyPath) {
  struct stat st {};
  if (::stat(hostCopyPath.c_str(), &st) != 0) return;
  if (auto s = codexStagedHostRemover(hostCopyPath); !s) {
    KLOG("[CODEX] Could not remove staged code-mode host {} (code mode forced off for this launch): {}",
         base::goQuote(hostCopyPath), s.error().text());
  }
}

// The second result tells whether code mode may be used. An executable that is not managed is
// passed through with true and is never copied.
std::pair<std::string, bool> prepareCodexLaunchBinaryForCodeMode(const std::string& path) {
  if (!isManagedCodexExecutable(path)) return {path, true};
  // Held until the function returns, so the copying and the final comparison happen under one
  // lock. If it cannot be had within two minutes, the canonical executable is launched in place.
  auto lock = codexRuntimeCopyLock(base::Context::background(), path, kLaunchCopyLockWait);
  if (!lock) {
    KLOG("[CODEX] Could not stage managed runtime copy; launching canonical binary: {}", lock.error().text());
    return {path, codexInstalledRuntimeComplete(path)};
  }
  auto folder = codexRuntimeCopyDir(path);
  if (!folder) {
    KLOG("[CODEX] Could not identify managed runtime copy: {}", folder.error().text());
    return {path, codexInstalledRuntimeComplete(path)};
  }
  if (auto st = base::makeDirs(*folder, 0755); !st) {
    KLOG("[CODEX] Could not create managed runtime copy directory: {}", st.error().text());
    return {path, codexInstalledRuntimeComplete(path)};
  }
  markCodexRuntimeCopy(*folder);
  const std::string copyPath = base::joinPath(*folder, base::baseName(path));
  const std::string hostPath = codexCodeModeHostPath(path);
  // Both identities are taken before any copying; taken later, they could already describe a
  // replaced runtime and the final comparison would miss the change.
  CodexFileIdentity mainId = codexStatIdentity(path);
  CodexFileIdentity hostId = codexStatIdentity(hostPath);
  std::string judged = codexRuntimePairVerdict(path) == 1 ? codexCachedHostDigest(hostPath) : "";
  bool complete = codexInstalledRuntimeComplete(path);
  if (auto st = copyCodexRuntimeFile(path, copyPath); !st) {
    KLOG("[CODEX] Could not stage managed runtime copy; launching canonical binary: {}", st.error().text());
    return {path, complete};
  }
  const std::string hostCopy = codexCodeModeHostPath(copyPath);
  if (!complete) {
    // A host copy from an earlier staging must not pair with this executable.
    dropStagedCodexHost(hostCopy);
    // The repair runs detached, so this launch does not wait for it and goes ahead without the
    // host.
    base::startDetachedOrLog("[CODEX]", "the runtime repair", startCodexRuntimeRepairIfIncomplete);
    return {copyPath, false};
  }
  if (auto st = copyCodexRuntimeFile(hostPath, hostCopy); !st) {
    dropStagedCodexHost(hostCopy);
    KLOG("[CODEX] Could not stage code-mode host copy; code mode will run disabled: {}", st.error().text());
    return {copyPath, false};
  }
  if (afterCodexHostStagedForTesting) afterCodexHostStagedForTesting();
  // Compares the staged files with the identities and digest noted earlier. If an update replaced
  // the runtime between the two copies, the executable and host could come from different
  // installs, so the host copy is dropped.
  if (codexStagedPairMatchesJudged(path, copyPath, mainId.size, mainId.modTimeNs, hostId.size, hostId.modTimeNs,
                                   judged)) {
    return {copyPath, true};
  }
  dropStagedCodexHost(hostCopy);
  KLOG("[CODEX] Codex runtime changed while staging; launching without the code-mode host (code mode disabled)");
  return {copyPath, false};
}

}  // namespace kavrino::runtimes
