#include "server/helper_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "platform/executable.h"
#include "platform/file_tag.h"

namespace kavrino::server {
namespace {

// Absolute, cleaned and compared without regard to case, so that a case-insensitive file
// system's second spelling of the helper copy still counts as the helper copy.
bool samePathCaseInsensitive(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& p) { return base::cleanPath(base::absPath(p).value_or(p)); };
  return base::equalFoldAscii(norm(a), norm(b));
}

bool existsAndIsNotFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// ---- what the copy was made from ----

// Tagged on the helper copy when it is written or found identical: the status of the
// executable it matches, its own status, and the digest of its bytes. A start then
// compares two stat results instead of reading both files; a rebuilt executable with
// other status is hashed alone and compared with the stored digest. The source's change
// time moves on every write to it, so an edited executable is never taken for the copied
// one. The copy's own change time moves when the tag is set, so its modification time
// and inode stand for it.
constexpr std::string_view kCopyRecordTag = "kavrino.helper-copy";

int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string sourceIdentity(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim));
}
std::string copyIdentity(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim));
}

struct copyRecord {
  std::string source;
  std::string copy;
  std::string digest;  // SHA-256, lowercase hex
};

std::string encodeCopyRecord(const copyRecord& r) {
  return fmt::format("1 {} {} {}", r.source, r.copy, r.digest);
}

std::optional<copyRecord> readCopyRecord(const std::string& target) {
  auto text = platform::readFileTag(target, kCopyRecordTag);
  if (!text) return std::nullopt;
  std::vector<std::string_view> parts = base::split(*text, ' ');
  if (parts.size() != 4 || parts[0] != "1" || parts[3].size() != 64) return std::nullopt;
  return copyRecord{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

// ---- signal forwarding to the helper child ----

// Written by the signal handler, read by the forwarding task. One forwarder per process.
int gForwardPipe[2] = {-1, -1};

void onForwardedSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(gForwardPipe[1], &b, 1);
  errno = saved;
}

// Receives SIGINT and SIGTERM in place of the default ending and passes each on to the
// child. The child is never signalled once it has exited: stop() is called after the
// child has become a zombie and before it is reaped, so its pid cannot have been reused.
class signalForwarder {
 public:
  base::Status install() {
    if (::pipe2(gForwardPipe, O_CLOEXEC) != 0) return base::fail(base::errnoError("signal pipe", errno));
    // The handler must never block; the task reads blocking.
    ::fcntl(gForwardPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onForwardedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    return {};
  }

  void start(pid_t child) {
    child_ = child;
    auto started = base::startThread("signal forwarding", [this] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = ::read(gForwardPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;
        std::lock_guard lock(mu_);
        if (!childExited_ && child_ > 0) ::kill(child_, b);
      }
    });
    // Without it signals reach this process only and are not passed on to the child.
    if (started) {
      task_ = std::move(*started);
    } else {
      KLOG("Warning: {}", started.error().text());
    }
  }

  // The child has exited (not yet reaped): no more forwarding, default dispositions back.
  void stop() {
    {
      std::lock_guard lock(mu_);
      childExited_ = true;
    }
    restore();
    if (task_.joinable()) {
      unsigned char stopByte = 0;
      while (::write(gForwardPipe[1], &stopByte, 1) < 0 && errno == EINTR) {
      }
      task_.join();
    }
    closePipe();
  }

  // No child was started: a signal that arrived meanwhile is delivered to this process
  // now, as if the handler had never been installed.
  void abandon() {
    restore();
    int pending = 0;
    if (gForwardPipe[0] >= 0) {
      pollfd p{gForwardPipe[0], POLLIN, 0};
      unsigned char b = 0;
      if (::poll(&p, 1, 0) > 0 && ::read(gForwardPipe[0], &b, 1) == 1) pending = b;
    }
    closePipe();
    if (pending != 0) ::raise(pending);
  }

 private:
  void restore() {
    if (!installed_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    installed_ = false;
  }
  void closePipe() {
    for (int& fd : gForwardPipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
  std::thread task_;
  std::mutex mu_;
  bool childExited_ = false;  // guarded by mu_
  pid_t child_ = -1;
};

// The helper with this process's streams and environment, in the helper's folder, with
// default signal handling and no blocked signals.
base::Result<pid_t> startHelperChild(const std::string& helper, const std::vector<std::string>& args) {
  std::vector<std::string> argvStore;
  argvStore.push_back(helper);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = base::env::environment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string dir = base::dirName(helper);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Only the standard streams: our sockets and pipes stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = base::spawnPastBusyExecutable(&pid, helper.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail(base::errnoError("fork/exec " + helper, rc));
  return pid;
}

}  // namespace

base::Result<std::string> hashFile(const std::string& path) { return base::sha256File(path); }

helperRefreshCheck helperExecutableNeedsRefresh(const std::string& source, const std::string& target) {
  struct stat src {};
  struct stat dst {};
  if (::stat(source.c_str(), &src) != 0) return {true, base::errnoError("stat " + source, errno)};
  if (::stat(target.c_str(), &dst) != 0) {
    if (errno == ENOENT) return {true, std::nullopt};
    return {true, base::errnoError("stat " + target, errno)};
  }
  if (src.st_size != dst.st_size) return {true, std::nullopt};
  std::optional<copyRecord> record = readCopyRecord(target);
  const bool copyUntouched = record && record->copy == copyIdentity(dst);
  if (copyUntouched && record->source == sourceIdentity(src)) return {false, std::nullopt};
  auto a = hashFile(source);
  if (!a) return {true, a.error()};
  const std::string sourceDigest = base::hexEncode(*a);
  std::string copyDigest;
  if (copyUntouched) {
    copyDigest = record->digest;
  } else {
    auto hashed = hashFile(target);
    if (!hashed) return {true, hashed.error()};
    copyDigest = base::hexEncode(*hashed);
  }
  if (sourceDigest != copyDigest) return {true, std::nullopt};
  // Same bytes: the next start can tell from the two files' status alone.
  platform::writeFileTag(target, kCopyRecordTag, encodeCopyRecord({sourceIdentity(src), copyIdentity(dst), sourceDigest}));
  return {false, std::nullopt};
}

base::Status copyExecutable(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(base::errnoError("open " + source, errno));
  struct closeIn {
    int fd;
    ~closeIn() { ::close(fd); }
  } inGuard{in};

  const std::string dir = base::dirName(target);
  // Appended, not "." + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
  const std::string prefix = std::string(".").append(base::baseName(target)).append(".tmp-");
  std::string temp;
  int out = -1;
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    auto random = base::secureRandomBytes(4);
    if (!random) return base::fail(random.error());
    uint32_t n = 0;
    std::memcpy(&n, random->data(), sizeof n);
    temp = base::joinPath(dir, prefix + std::to_string(n));
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) return base::fail(base::errnoError("create " + temp, errno));
  }
  if (out < 0) return base::fail(base::errnoError("create temporary file in " + dir, EEXIST));

  auto discard = [&](base::Error e) {
    ::close(out);
    ::unlink(temp.c_str());
    return base::fail(std::move(e));
  };
  struct stat src {};
  if (::fstat(in, &src) != 0) return discard(base::errnoError("stat " + source, errno));
  base::Sha256Stream digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(base::errnoError("read " + source, errno));
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return discard(base::errnoError("write " + temp, errno));
      off += w;
    }
  }
  if (::fsync(out) != 0) return discard(base::errnoError("sync " + temp, errno));
  if (::fchmod(out, 0755) != 0) return discard(base::errnoError("chmod " + temp, errno));
  // The record goes with the copy's inode, so the rename publishes both at once. Without
  // it (a file system with no tags) the next check reads both files.
  if (struct stat copied {}; ::fstat(out, &copied) == 0) {
    platform::writeFileTag(out, kCopyRecordTag, encodeCopyRecord({sourceIdentity(src), copyIdentity(copied), base::hexEncode(digest.finish())}));
  }
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::errnoError("close " + temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::errnoError("rename " + temp + " " + target, err));
  }
  return {};
}

void ensureKavrinoMCPHelperCopy(const std::string& executablePath) {
  std::string exe = base::trimSpaceCopy(executablePath);
  if (exe.empty()) return;
  std::string helper = helperCopyPath(exe);
  if (samePathCaseInsensitive(exe, helper)) return;
  if (existsAndIsNotFolder(helper)) {
    auto check = helperExecutableNeedsRefresh(exe, helper);
    if (!check.needsRefresh || check.error) return;
    if (auto s = copyExecutable(exe, helper); !s) {
      KLOG("[MCP AUTO] helper copy is stale but locked; keeping existing copy: {}", s.error().text());
    }
    return;
  }
  if (auto s = copyExecutable(exe, helper); !s) KLOG("[MCP AUTO] could not create helper copy: {}", s.error().text());
}

void refreshStaleHelperCopy(const std::string& executable) {
  std::string helper = helperCopyPath(executable);
  if (samePathCaseInsensitive(executable, helper) || !existsAndIsNotFolder(helper)) return;
  auto check = helperExecutableNeedsRefresh(executable, helper);
  if (check.error || !check.needsRefresh) return;
  KLOG("[helper] replacing stale helper copy {}", helper);
  if (auto s = copyExecutable(executable, helper); !s) {
    KLOG("[helper] failed to refresh helper copy (kept existing): {}", s.error().text());
  }
}

void spawnHelper() {
  auto exe = platform::currentExecutablePath();
  if (!exe) return;
  refreshStaleHelperCopy(*exe);
}

std::optional<int> runMCPThroughHelper(const std::string& executable,
                                       const std::vector<std::string>& argsAfterProgram) {
  std::string helper = helperCopyPath(executable);
  // The helper copy itself runs in place; that also ends the chain after one hand-over.
  if (samePathCaseInsensitive(executable, helper)) return std::nullopt;
  ensureKavrinoMCPHelperCopy(executable);
  if (!existsAndIsNotFolder(helper)) return std::nullopt;

  // Registered before the start so that a signal in between is passed on, not lost.
  signalForwarder forwarder;
  if (auto s = forwarder.install(); !s) {
    KLOG("[MCP] helper redirect failed to start, running in place: {}", s.error().text());
    return std::nullopt;
  }
  auto child = startHelperChild(helper, argsAfterProgram);
  if (!child) {
    forwarder.abandon();
    KLOG("[MCP] helper redirect failed to start, running in place: {}", child.error().text());
    return std::nullopt;
  }
  forwarder.start(*child);

  siginfo_t info{};
  int waited = 0;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(*child), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  forwarder.stop();
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(*child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (waited != 0 || reaped != *child) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 255;
  return 1;
}

void maybeRedirectMCPThroughHelper(const std::vector<std::string>& argsAfterProgram) {
  auto exe = platform::currentExecutablePath();
  if (!exe) return;
  if (auto status = runMCPThroughHelper(*exe, argsAfterProgram)) {
    // Nothing of this process is needed any more: the helper served the session.
    ::_exit(*status);
  }
}

}  // namespace kavrino::server
