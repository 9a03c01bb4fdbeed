/*
 * Installs ffmpeg and ffprobe into a folder named after the managed version, with one process at
 * work at a time. runFFmpegInstall takes the install lock, lets installFFmpegRelease download,
 * check, unpack and swap in the release, and sends each progress record to the caller and to
 * progress.json. Files are built under temporary names and renamed once their checksums match. The
 * lock is a file whose modification time a heartbeat thread keeps fresh, and other processes judge
 * it by that age. The install root must exist before the lock can be taken.
 */
#include "media/ffmpeg_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blender/install_download.h"
#include "blender/paths.h"
#include "media/media_timings.h"
#include "studio/plugin_install.h"

namespace kavrino::media {
namespace {

using namespace std::chrono_literals;

// Best effort: errors are dropped, and a missing path is not an error.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// For a caller that cannot go on while the path is still there. A missing path counts as success.
base::Status removeAllReporting(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::fail(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

std::string lockPath() { return base::joinPath(ffmpegInstallRoot(), "install.lock"); }

// The lock file's age on base::clock(); nothing when it is missing.
std::optional<std::chrono::nanoseconds> lockAge() {
  struct stat st {};
  if (::lstat(lockPath().c_str(), &st) != 0) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Negative when the file's time is ahead of the clock; such a lock counts as fresh.
  return base::clock().wallNow() - mtime;
}

// Holds flock(2) on the install root for one short step, so breaking a stale lock and
// creating the new one is a single step across processes.
class RootGuard {
 public:
  // Opens the install root itself, so without that folder the guard stays unlocked. Callers must
  // ask locked() before relying on it.
  RootGuard() {
    fd_ = ::open(ffmpegInstallRoot().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    // 400 tries with 5 ms between them give up after about 2 seconds.
    for (int i = 0; i < 400; i++) {  // a holder keeps it only for a few system calls
      if (base::tryLockExclusive(fd_)) {
        locked_ = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RootGuard() {
    // Closing the descriptor also drops the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Sets access and modification time alike. 1.5 seconds after the epoch becomes tv_sec 1 and
// tv_nsec 500000000.
void setMTime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Compares hex digests without regard to case; what opens the error message, which shows the first
// 12 digits of both sums.
base::Status checkDigest(const std::string& path, const std::string& expected, const std::string& what) {
  auto got = sha256File(path);
  if (!got) return base::fail(got.error());
  if (!base::equalFoldAscii(*got, expected)) {
    return base::fail(fmt::format("{} (checksum {}, expected {})", what, got->substr(0, 12),
                                  base::toLowerAscii(expected).substr(0, 12)));
  }
  return {};
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Copies the current entry into a new file under dir, counting the bytes read.
base::Status writeEntry(archive* a, int dir, const std::string& name) {
  // O_EXCL refuses a name that already exists, so the folder must start out without it. Until the
  // file is complete only its owner has access.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return base::fail(base::errnoError("create " + name, errno));
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  base::Status result;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      result = base::fail(fmt::format("reading {}: {}", name, archive_error_string(a)));
      break;
    }
    total += n;
    // Counts what was really unpacked, so the limit holds even if the entry's header gives no size
    // or too small a one. The test precedes the write, so no byte beyond the limit reaches the
    // disk.
    if (total > kFFmpegMaxExecutableBytes) {
      result = base::fail(fmt::format("{} in the archive is too large", name));
      break;
    }
    // write may take less than it was given: if it accepts 4096 of 1048576 bytes, the next round
    // starts at offset 4096.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = base::fail(base::errnoError("write " + name, errno));
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (!result) break;
  }
  // fchmod is not subject to the umask, so the mode is exactly 0755.
  if (result && ::fchmod(fd, 0755) != 0) result = base::fail(base::errnoError("chmod " + name, errno));
  // close can be the first to report a failed write. An earlier error is kept over this one.
  if (::close(fd) != 0 && result) result = base::fail(base::errnoError("close " + name, errno));
  // A partial file is not left behind.
  if (!result) ::unlinkat(dir, name.c_str(), 0);
  return result;
}

}  // namespace

std::string ffmpegInstallRoot() { return base::joinPath(blender::userDataDir(), "tools/ffmpeg"); }
std::string ffmpegInstallDir() { return base::joinPath(ffmpegInstallRoot(), managedFFmpegVersion); }
std::string ffmpegProgressPath() { return base::joinPath(ffmpegInstallRoot(), "progress.json"); }

// Only builds the two paths; the files need not exist.
ffmpegTools managedFFmpegTools() {
  return {base::joinPath(ffmpegInstallDir(), "ffmpeg"), base::joinPath(ffmpegInstallDir(), "ffprobe")};
}

base::Result<std::string> sha256File(const std::string& path) {
  auto raw = base::sha256File(path);
  if (!raw) return base::fail(raw.error());
  return base::hexEncode(*raw);
}

base::Status verifyFFmpegArchive(const std::string& path, const std::string& expected) {
  return checkDigest(path, expected, "the ffmpeg download is corrupted");
}

// Stops at the first executable that cannot be read or does not match, so success means both were
// hashed in full.
base::Status verifyFFmpegExecutables(const ffmpegRelease& release, const ffmpegTools& tools) {
  for (auto [path, digest] : {std::pair{&tools.FFmpeg, &release.FFmpegSHA256}, {&tools.FFprobe, &release.FFprobeSHA256}}) {
    if (auto s = checkDigest(*path, *digest, base::baseName(*path) + " changed on disk"); !s) return s;
  }
  return {};
}

void writeFFmpegProgress(ffmpegInstallProgress record) {
  blender::writeInstallProgressAt(ffmpegProgressPath(), std::move(record));
}

std::optional<ffmpegInstallProgress> readFFmpegProgress() { return blender::readInstallProgressAt(ffmpegProgressPath()); }

// Shared by the lock object and its heartbeat thread. path and inode are set before the thread
// starts and do not change afterwards, so they need no mutex.
struct FFmpegInstallLock::State {
  std::string path;
  // Tells our lock file from one created later at the same path.
  ino_t inode = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::chrono::steady_clock::time_point start = base::clock().steadyNow();
  std::thread beat;
};

// The thread holds a plain pointer to the state, so release() must join it before the state is
// freed.
FFmpegInstallLock::FFmpegInstallLock(std::unique_ptr<State> state) : state_(std::move(state)) {
  State* s = state_.get();
  auto beat = base::startThread("the ffmpeg install lock heartbeat", [s] {
    // Wakes often enough to notice a moved test clock; touches the file once a period has
    // passed on base::clock().
    const auto period = mediaTimings().lockHeartbeat;
    // A 10 second period still wakes every 250 ms, while a 100 ms period wakes every 100 ms.
    const auto wake = std::min<std::chrono::nanoseconds>(period, 250ms);
    auto next = s->start + period;
    std::unique_lock lock(s->mu);
    // False means the wait timed out and it is time to look at the clock; true means release()
    // asked for the end.
    while (!s->cv.wait_for(lock, wake, [s] { return s->stopping; })) {
      if (base::clock().steadyNow() < next) continue;
      // Steps from the due time, not from now. With a 10 second period and a clock that jumps from
      // 0 to 35, the next three wakes each touch the file (due at 10, 20 and 30), then it waits
      // for 40.
      next += period;
      setMTime(s->path, base::clock().wallNow());
    }
  });
  // Without the heartbeat a long install may see its lock taken as stale; it goes on.
  if (beat) {
    s->beat = std::move(*beat);
  } else {
    base::logThreadStartFailure("[FFMPEG INSTALL]", beat.error());
  }
}

FFmpegInstallLock::~FFmpegInstallLock() { release(); }

// May be called more than once: the first call clears the state and later ones, the destructor's
// included, return at once.
void FFmpegInstallLock::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Joined before the file is looked at, so no late heartbeat can touch a lock that another
  // process has since created. The mutex is free by now, which the thread needs in order to see
  // stopping.
  if (state_->beat.joinable()) state_->beat.join();
  // Keeps other processes from replacing the lock between the comparison and the unlink. If the
  // guard is not won, the file stays and goes stale by age.
  RootGuard guard;
  struct stat st {};
  // Only our own file: a lock broken as stale and taken by another process stays (its
  // inode number may be the one ours had, its pid line is not).
  if (guard.locked() && ::lstat(state_->path.c_str(), &st) == 0 && st.st_ino == state_->inode &&
      base::readRegularFile(state_->path, 64).value_or("") == fmt::format("{}\n", ::getpid())) {
    ::unlink(state_->path.c_str());
  }
  state_.reset();
}

// Null means the lock was not obtained, whether another install holds it, the guard timed out or
// the file could not be created.
std::unique_ptr<FFmpegInstallLock> tryFFmpegInstallLock() {
  RootGuard guard;
  if (!guard.locked()) return nullptr;
  const std::string path = lockPath();
  // An age of exactly lockStale still counts as held, here and in ffmpegInstallLockHeld.
  if (auto age = lockAge(); age && *age > mediaTimings().lockStale) ::unlink(path.c_str());
  // This is the real test: O_EXCL makes the open fail when a fresh lock is still there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // release() compares this line, newline included, before it deletes the file.
  std::string pid = fmt::format("{}\n", ::getpid());
  (void)!::write(fd, pid.data(), pid.size());
  struct stat st {};
  (void)::fstat(fd, &st);
  ::close(fd);
  // Ages are measured on base::clock(), so the first stamp must come from it too and not from the
  // file system.
  setMTime(path, base::clock().wallNow());
  auto state = std::make_unique<FFmpegInstallLock::State>();
  state->path = path;
  state->inode = st.st_ino;
  return std::make_unique<FFmpegInstallLock>(std::move(state));
}

// Takes no guard, so the answer may be out of date as soon as it is returned. A missing file means
// not held.
bool ffmpegInstallLockHeld() {
  auto age = lockAge();
  return age && *age <= mediaTimings().lockStale;
}

// One address per origin, in the order in which the installer tries them.
std::vector<std::string> ffmpegDownloadURLs(const ffmpegRelease& release) {
  std::vector<std::string> urls;
  for (const auto& origin : studio::pluginDownloadOrigins(studio::pluginSiteURL())) {
    urls.push_back(fmt::format("{}/releases/tools/ffmpeg/{}/{}", origin, managedFFmpegVersion, release.File));
  }
  return urls;
}

// Finds the two programs in whatever folder of the zip they sit and writes them straight into
// folder, which must exist. On failure, a program already written stays there for the caller to
// remove.
base::Status extractFFmpegArchive(const std::string& archivePath, const std::string& folder) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 20) != ARCHIVE_OK) {
    return base::fail(fmt::format("open {}: {}", archivePath, archive_error_string(a.get())));
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::fail(base::errnoError("open " + folder, errno));
  bool wrote[2] = {false, false};
  const char* names[2] = {"ffmpeg", "ffprobe"};
  base::Status result;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry; other codes end the read with an error.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      result = base::fail(fmt::format("reading {}: {}", archivePath, archive_error_string(a.get())));
      break;
    }
    // Only plain files count: folders, links and hard links are passed over.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (!name.empty() && name.back() == '/') name.pop_back();
    // Keeps the part after the last slash: "build/bin/ffmpeg" becomes "ffmpeg", and a name without
    // a slash stays whole. As only two exact names go on from here, an entry's path cannot lead
    // outside the folder.
    name = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    int which = name == names[0] ? 0 : name == names[1] ? 1 : -1;
    // The first match wins. A second file of the same name is passed over, as creating it again
    // would fail.
    if (which < 0 || wrote[which]) continue;
    // Refuses early on the declared size, before anything is written; writeEntry does its own
    // count.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > kFFmpegMaxExecutableBytes) {
      result = base::fail(fmt::format("{} in the archive is too large", name));
      break;
    }
    if (result = writeEntry(a.get(), dir, name); !result) break;
    wrote[which] = true;
  }
  ::close(dir);
  if (!result) return result;
  for (int i = 0; i < 2; i++) {
    if (!wrote[i]) return base::fail(fmt::format("the archive did not contain {}", names[i]));
  }
  return {};
}

// Runs after a successful swap. A folder that cannot be deleted is left for the next install to
// try.
void removeOtherFFmpegVersions() {
  const std::string root = ffmpegInstallRoot();
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Leading dots cover "." and ".." as well as the staging folder.
    if (name.empty() || name[0] == '.' || name == managedFFmpegVersion) continue;
    struct stat st {};
    // Takes only real folders, so links and plain files such as the lock and progress.json stay.
    // Names are gathered first and removed after the listing is closed, so the folder does not
    // change while it is read.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) gone.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : gone) removeAll(base::joinPath(root, name));
}

// Call with the install lock held: the archive, .part and staging names are fixed, so two runs at
// once would overwrite each other's files.
base::Status installFFmpegRelease(const ffmpegRelease& release, const FFmpegInstallReport& report) {
  const ffmpegTools installed = managedFFmpegTools();
  // Both files are hashed again, so a damaged install is replaced and not taken as done. This
  // return sends no report of its own.
  if (installed.present() && verifyFFmpegExecutables(release, installed)) return {};
  const std::string root = ffmpegInstallRoot();
  if (auto s = base::makeDirs(root, 0700); !s) return s;
  ffmpegInstallProgress record{"downloading", managedFFmpegVersion, 0, release.Size, "", ""};
  // Captures record by reference, so each call sends the state and byte count as they are at that
  // moment.
  auto send = [&] {
    if (report) report(record);
  };
  send();

  const std::string archivePath = base::joinPath(root, release.File);
  const std::string partPath = archivePath + ".part";
  struct stat st {};
  // An archive left by an attempt that failed after the download is used again. The cheap size
  // test comes before the hash.
  const bool haveArchive = ::lstat(archivePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                           st.st_size == release.Size && verifyFFmpegArchive(archivePath, release.SHA256);
  if (!haveArchive) {
    ::unlink(archivePath.c_str());
    // One time budget for all origins together, not one for each.
    const auto deadline = base::clock().steadyNow() + mediaTimings().downloadBudget;
    std::optional<base::Error> last;
    for (const auto& url : ffmpegDownloadURLs(release)) {
      if (base::clock().steadyNow() >= deadline) break;
      auto s = blender::downloadWithResumeBy(url, partPath, release.Size, deadline, [&](int64_t n) {
        record.received = n;
        send();
      });
      if (s) {
        // An earlier origin's failure no longer matters once a later one delivers.
        last.reset();
        break;
      }
      KLOG("[FFMPEG INSTALL] {} failed: {}", url, s.error().text());
      last = s.error();
    }
    if (last) return base::fail(base::wrap(*last, "downloading ffmpeg failed"));
    record.state = "verifying";
    send();
    // A bad partial file is deleted so that the next attempt does not resume from it.
    if (auto v = verifyFFmpegArchive(partPath, release.SHA256); !v) {
      ::unlink(partPath.c_str());
      return v;
    }
    // The final name is given only after the checksum has matched.
    if (::rename(partPath.c_str(), archivePath.c_str()) != 0) return base::fail(base::errnoError("rename", errno));
  }

  record.state = "extracting";
  send();
  // Lies beside the version folder, so the later rename stays within one file system.
  const std::string staging = base::joinPath(root, std::string(".staging-") + managedFFmpegVersion);
  // Leftovers of an interrupted run would make the exclusive create in writeEntry fail.
  removeAll(staging);
  if (auto s = base::makeDirs(staging, 0700); !s) return s;
  // Clears the staging folder on each failure from here on. A null context passes the error on
  // unwrapped.
  auto fail = [&](const base::Error& e, const char* context) {
    removeAll(staging);
    return base::fail(context ? base::wrap(e, context) : e);
  };
  if (auto s = extractFFmpegArchive(archivePath, staging); !s) return fail(s.error(), "unpacking ffmpeg failed");
  const ffmpegTools staged{base::joinPath(staging, "ffmpeg"), base::joinPath(staging, "ffprobe")};
  if (auto s = verifyFFmpegExecutables(release, staged); !s) return fail(s.error(), "the ffmpeg download is corrupted");
  // rename cannot replace a folder that has files in it, so the old one has to go first.
  if (auto s = removeAllReporting(ffmpegInstallDir()); !s) {
    return fail(s.error(), "couldn't replace the old ffmpeg (is a video tool still running?)");
  }
  // Until this succeeds no version is installed. The archive is deleted only afterwards, so a run
  // cut short here can start again from unpacking.
  if (::rename(staging.c_str(), ffmpegInstallDir().c_str()) != 0) {
    return fail(base::errnoError("rename " + staging, errno), nullptr);
  }
  ::unlink(archivePath.c_str());
  removeOtherFFmpegVersions();
  return {};
}

// The first value is false only when the lock was not obtained, and then no progress is written;
// failures of the attempt itself come back as true with an error.
FFmpegInstallAttempt runFFmpegInstall(const FFmpegInstallReport& report) {
  auto release = currentFFmpegRelease();
  if (!release) return {true, base::fail(release.error())};
  // Must come before the lock, whose guard opens this folder.
  if (auto s = base::makeDirs(ffmpegInstallRoot(), 0700); !s) return {true, s};
  auto lock = tryFFmpegInstallLock();
  if (!lock) return {false, {}};
  // The reporter first: the server's manager must know of a failure before anyone can read
  // it from progress.json, or an install asked for by a caller who just read it joins this
  // ending attempt as if it were still running and is never started.
  auto pass = [&](const ffmpegInstallProgress& r) {
    if (report) report(r);
    writeFFmpegProgress(r);
  };
  // Success can also mean that nothing had to be done; the "ready" record below is sent in both
  // cases.
  auto result = installFFmpegRelease(*release, pass);
  if (!result) {
    pass({"error", managedFFmpegVersion, 0, 0, result.error().text(), ""});
  } else {
    pass({"ready", managedFFmpegVersion, release->Size, release->Size, "", ""});
  }
  // Given up only after the last record is written, so that record does not land on top of the
  // next holder's progress.
  lock->release();
  return {true, result};
}

}  // namespace kavrino::media
