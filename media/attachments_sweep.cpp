/*
 * Deletes old or surplus attachment files through directory descriptors, under one process-wide
 * mutex. A sweep walks the attachments root one level deep, drops expired files as it meets them,
 * collects the rest with their sizes, deletes the oldest of those until the total fits, and then
 * tries to remove the chat folders. The background thread and saveAttachmentUpload both run this
 * sweep. The mutex is not recursive, so a thread must give up the lock from holdAttachmentFolders
 * before it calls sweepAttachments or removeChatAttachments.
 */
#include "media/attachments_sweep.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/dir_root.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blender/paths.h"
#include "media/attachments_store.h"

namespace kavrino::media {

namespace {

// Age counts from the last write, so an upload that is still receiving data keeps renewing its
// part and stays clear of this limit.
constexpr auto kPartMaxAge = std::chrono::hours(1);
constexpr auto kMaxAge = std::chrono::hours(24 * 14);
constexpr int64_t kMaxTotal = 2LL << 30;
constexpr auto kSweepEvery = std::chrono::hours(1);

std::mutex attachmentsMu;

// Holds the folder's open handle by shared pointer, because the second pass deletes by descriptor
// and name after the walk has moved on to other folders.
struct sweptFile {
  std::shared_ptr<base::DirRoot> folder;
  std::string name;
  std::string path;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Entry names of an open folder (its descriptor stays ours).
std::vector<std::string> listNames(int dirFd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so the listing works on a duplicate. A
  // duplicate shares its read position with the original, hence the rewind before reading.
  int fd = ::dup(dirFd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Result<base::DirRoot> openAttachmentsRoot() {
  std::string dir = attachmentsDir();
  if (dir.empty()) return base::fail("no user data folder");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open " + dir, errno));
  return base::DirRoot(fd);
}

}  // namespace

int sweepAttachments(std::chrono::system_clock::time_point now, const std::string& keep) {
  std::lock_guard lock(attachmentsMu);
  auto root = openAttachmentsRoot();
  if (!root) return 0;
  std::string dir = attachmentsDir();
  std::string keepClean = keep.empty() ? "" : base::cleanPath(keep);
  int removed = 0;
  int64_t total = 0;
  std::vector<sweptFile> kept;
  std::vector<std::string> folders;
  for (const std::string& folderName : listNames(root->fd())) {
    struct stat st {};
    if (::fstatat(root->fd(), folderName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Recorded before the open, so a folder that cannot be opened is still tried for removal at
    // the end.
    folders.push_back(folderName);
    int fd = ::openat(root->fd(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    auto folder = std::make_shared<base::DirRoot>(fd);
    for (const std::string& name : listNames(fd)) {
      struct stat fst {};
      if (::fstatat(fd, name.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode)) continue;
      auto modified = mtimeOf(fst);
      std::string path = base::joinPath(base::joinPath(dir, folderName), name);
      // Parts stay out of the size total, whether they are removed or not, and the keep path does
      // not protect them.
      if (base::endsWith(name, ".part")) {
        if (now - modified > kPartMaxAge && ::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
        continue;
      }
      // The match is on text: keep counts only when it spells the same path as the attachments
      // folder joined with the folder and file name.
      bool isKeep = !keepClean.empty() && path == keepClean;
      if (!isKeep && now - modified > kMaxAge) {
        if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
        continue;
      }
      kept.push_back({folder, name, path, int64_t(fst.st_size), modified});
      total += int64_t(fst.st_size);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const sweptFile& a, const sweptFile& b) { return a.modified < b.modified; });
  for (const sweptFile& f : kept) {
    // With three 1 GiB files the oldest goes, the total falls to exactly 2 GiB and the loop stops.
    // A failed delete leaves the total as it was, so the next oldest file is tried.
    if (total <= kMaxTotal) break;
    if (!keepClean.empty() && f.path == keepClean) continue;
    if (::unlinkat(f.folder->fd(), f.name.c_str(), 0) == 0) {
      total -= f.size;
      ++removed;
    }
  }
  // Only empty folders go.
  for (const std::string& folderName : folders) (void)::unlinkat(root->fd(), folderName.c_str(), AT_REMOVEDIR);
  if (removed > 0) KLOG("[ATTACHMENTS] Swept {} file(s); {} MB kept", removed, total / 1048576);
  return removed;
}

std::unique_lock<std::mutex> holdAttachmentFolders() { return std::unique_lock(attachmentsMu); }

void startAttachmentSweeper() {
  static std::once_flag started;
  // Checked outside call_once, so a call made before the folder is known does not use up the
  // single start.
  if (blender::userDataDir().empty()) return;
  std::call_once(started, [] {
    base::startDetachedOrLog("[ATTACHMENTS]", "the attachment sweeper", [] {
      for (;;) {
        sweepAttachments(base::clock().wallNow(), "");
        std::this_thread::sleep_for(kSweepEvery);
      }
    });
  });
}

void removeChatAttachments(const std::string& chatID) {
  auto folder = attachmentChatFolder(chatID);
  if (!folder || attachmentsDir().empty()) return;
  std::lock_guard lock(attachmentsMu);
  auto root = openAttachmentsRoot();
  if (!root) return;
  struct stat st {};
  if (::fstatat(root->fd(), folder->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  base::Status removedAll;
  // Only a real folder is removed recursively; unlinkat without AT_REMOVEDIR handles a link or
  // plain file.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(root->fd(), folder->c_str(), 0) != 0) removedAll = base::fail(base::errnoError("remove " + *folder, errno));
  } else {
    removedAll = base::rootRemoveAll(*root, *folder);
  }
  if (!removedAll) {
    KLOG("[ATTACHMENTS] Couldn't delete attachments of chat {}: {}", chatID, removedAll.error().text());
    return;
  }
  KLOG("[ATTACHMENTS] Deleted attachments of chat {}", chatID);
}

}  // namespace kavrino::media
