// File helpers: whole-file reads with a cap, atomic replacement, and the server's private
// temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::base {

// Walks of folders that someone else fills (a project, skills, a vault, transcripts,
// Blender files) enter at most this many levels below where they start. Nothing real
// nests deeper; a recursive walk would run out of stack on a tree built to be deep, and
// every level holds a descriptor. A walk reports the folder it did not enter.
inline constexpr int kMaxTreeDepth = 128;
// The report for a folder left out by that cap: "folder too deep: %q (over 128 levels)".
std::string folderTooDeepText(std::string_view path);

// Reads a whole regular file; fails with kind "too_large" past maxBytes.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64 << 20);
// The same without ever blocking on what is in the file's place: anything but a regular
// file (a FIFO, a device) fails with kind "not_regular".
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes = 64 << 20);

// Reads what is left of an open descriptor (path only names it in errors); the caller
// keeps and closes fd. Reading the descriptor that was checked, not the path again, is
// what keeps a link swapped in after the check from being followed.
Result<std::string> readOpenFile(int fd, size_t maxBytes, const std::string& path);

// Reads what is left of an open descriptor piece by piece, handing each to take in order;
// an error from take ends the reading and is returned as it is. The caller keeps and
// closes fd; path only names it in errors.
Status readPieces(int fd, const std::string& path, const std::function<Status(std::string_view)>& take);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  bool syncFolder = false;  // also fsync the folder after the rename
  // fsync the data before the rename. Files that only need readers to never see a part
  // (per-turn temporary files a crash may lose) skip it: it costs milliseconds per write.
  bool syncData = true;
  // Name of the temporary file before its random part; empty: "." + target name + ".tmp-".
  std::string tempPrefix{};
};
// Writes data to a new, uniquely named file in the target's folder (exclusive, no-follow,
// created with the mode), syncs it and renames it over the target. Readers see the old
// content or the new, never a part. On failure nothing is left behind.
Status atomicWriteFile(const std::string& path, std::string_view data, AtomicWriteOptions opts = {});

// Writes data atomically to path, which must lie below root, without following a link
// anywhere below root: every folder from root down is opened with O_NOFOLLOW (missing
// ones created with folderMode), the temporary file is created exclusive and no-follow in
// the target's folder and renamed over the target, so a link at the target is replaced,
// never written through. root itself must be a real folder owned by this user; it is
// created with mode 0700 when missing (its parent must exist). A kill or a full disk
// mid-write leaves the old file.
Status atomicWriteFileBelow(const std::string& root, const std::string& path, std::string_view data,
                            AtomicWriteOptions opts = {}, mode_t folderMode = 0755);

// Removes this user's regular files named prefix... in root (and, when recursive, in its
// folders, never through a link) that were last written more than olderThan ago: the
// temporary files of a writer killed mid-write. Returns how many went; a root that cannot
// be opened is left alone.
int sweepStaleTempFiles(const std::string& root, std::string_view prefix, std::chrono::seconds olderThan,
                        bool recursive);

// Creates the folder and its parents with the mode (like mkdir -p); fine when it exists.
Status makeDirs(const std::string& path, mode_t mode);

// The temporary folder of this process: TMPDIR, else "/tmp".
std::string tempDir();

// Makes sure TMPDIR names a folder only this user can use. A TMPDIR kept as it is must be
// a folder of this user that others cannot write, below folders (as written and resolved)
// in which no other account can replace it. Otherwise a folder "kavrino-<uid>" is used
// beneath TMPDIR when only this user or root can change that folder's entries (such as a
// sticky /tmp), else beneath "/tmp": created with mode 0700, or an existing one checked (a
// real folder, not a link, owned by this user, made 0700). TMPDIR is then set to it in
// the environment overlay and in the process environment, so children inherit it. Call
// once at start, before other threads run. Returns the folder.
Result<std::string> ensurePrivateTempDir();

}  // namespace kavrino::base

namespace kavrino::base {

// Opens a regular file for reading through a handle of its folder, refusing a link in
// the last element and anything that is not a regular file. A missing file fails with
// kind "not_found". The caller closes the descriptor.
Result<int> openRegularNoFollow(const std::string& path);

}  // namespace kavrino::base

namespace kavrino::base {

// Opens the regular file at `relative` below the folder `root` without following a link
// at any element: each folder is opened through its parent's handle with no-follow, so a
// link anywhere on the way (or a ".." element) is refused, not resolved. root itself is
// opened as given. A missing element fails with kind "not_found"; a link, a fifo or any
// other non-regular file fails without blocking. The caller closes the descriptor.
Result<int> openRegularBeneath(const std::string& root, std::string_view relative);

}  // namespace kavrino::base
