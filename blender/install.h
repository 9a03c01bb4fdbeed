// One installation attempt of the managed Blender, under the cross-process install lock:
// the resumable download from the mirrors, the SHA-256 check, the unpacking through a
// staging folder, and the final "ready" or "error" record in progress.json.
//
// The lock is flock(2) on install.lock: it dies with its holder, so a crashed attempt
// frees it at once and a live one keeps it however long it runs. The final record is
// written before the lock goes, so a watcher that sees the lock free reads the outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file_lock.h"
#include "blender/archive.h"
#include "blender/release.h"

namespace kavrino::blender {

using BlenderInstallReport = std::function<void(const blenderInstallProgress&)>;

// The install lock, taken with a few short retries so a watcher's probe never makes the
// taker give up; nothing when another attempt holds it. The holder's pid is written in.
std::optional<base::FileLock> tryBlenderInstallLock();
// Whether an attempt in any process holds the lock now.
bool blenderInstallLockHeld();

// "the Blender download is corrupted (checksum %s, expected %s)" on a mismatch.
base::Status verifyBlenderArchive(const std::string& path, const std::string& expected);

// Gets the verified archive at archivePath: reuses a verified one on disk, else downloads
// {mirror}/{series}/{File}.part from each mirror in turn (the part file carries over), then
// verifying() and the digest check. A wrong digest removes the part and tries no mirror more.
base::Status downloadBlenderArchive(const blenderRelease& release, const std::string& archivePath,
                                    const std::function<void(int64_t)>& progress,
                                    const std::function<void()>& verifying);

// Unpacks by kind into destination: tar.xz and zip through the archive reader.
base::Status extractBlenderArchive(const blenderRelease& release, const std::string& archivePath,
                                   const std::string& destination);

base::Status installBlenderRelease(const blenderRelease& release, const BlenderInstallReport& report);

struct BlenderInstallAttempt {
  bool attempted = false;
  base::Status result;
};
// One attempt: attempted false (and nothing written) exactly when another attempt holds
// the lock. report may be empty; progress.json is written either way, each record after
// report has had it.
BlenderInstallAttempt runBlenderInstall(const BlenderInstallReport& report);

}  // namespace kavrino::blender
