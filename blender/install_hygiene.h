// Keeping unneeded program files out of a managed Blender install and recognising a
// launch that Windows application control refused. Every operation takes the system name
// and acts only for "windows"; for any other system it gives the neutral answer and
// touches nothing.
#pragma once

#include <string>

#include "base/error.h"
#include "blender/archive.h"

namespace kavrino::blender {

// KAVRINO_BLENDER_KEEP_ALL_FILES, trimmed, is "1".
bool blenderKeepsAllFiles();
// The archive path (backslashes as slashes, outer slashes trimmed, any case) is on the
// skip list of unused GPU adapter libraries.
bool blenderInstallSkipsFile(const std::string& system, const std::string& archivePath);
// The unpacking filter; empty (unpack everything) off Windows or with keep-all on.
ArchiveSkip blenderInstallSkip(const std::string& system);
// Removes the skip-list files that are plain files inside plain folders; the count removed.
int removeBlenderUnusedFiles(const std::string& system, const std::string& installRoot,
                             const std::string& installFolder);
// Before a launch of the managed Windows build; never fails, logs what it did.
void cleanBlenderInstallBeforeLaunch(const std::string& system, const std::string& executable);
// The error, or one it wraps, carries an application-control code (4551, 0xC0E90002) as
// its errno or exit code.
bool blenderBlockedByAppControl(const std::string& system, const base::Error& err);
// The explanation shown when application control refused a launch.
std::string blenderAppControlBlockedText(const std::string& blocked);
// folder is root or below it through real folders only, and resolves below root.
base::Status blenderInstallFolderIsPlain(const std::string& installRoot, const std::string& folder);

}  // namespace kavrino::blender
