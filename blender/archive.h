// Unpacking of managed-tool archives (tar.xz, zip) and of Python wheels. Nothing in an
// archive is trusted: every folder on an entry's way is opened without following links,
// so no entry writes through a link, and an absolute name, a ".." that leaves the
// destination, or a link or hard link that points out of it fails the whole extraction
// with "unsafe path in archive: %s". Modes keep at most 0777 (no setuid, setgid, sticky),
// files get owner read-write, folders owner rwx.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::blender {

// Archive-relative path (top folder stripped) → true to leave the file out.
using ArchiveSkip = std::function<bool(const std::string&)>;

// Unpacks a tar.xz or zip into destination (an existing folder), dropping each entry's
// first path element as `tar --strip-components=1` does; a zip's top-level file keeps its
// name. Zip entries become only files and folders.
base::Status extractArchiveStrippingTopDir(const std::string& archivePath, const std::string& destination,
                                           const ArchiveSkip& skip);

// Unpacks wheel bytes into folder: folders 0755, files 0644 with at most 32 MiB each (a
// longer entry fails the unpacking). Errors: "unexpected path in the Pillow wheel: %s",
// "the Pillow wheel entry %s is larger than 32 MiB", "the Pillow wheel has no PIL/__init__.py".
base::Status extractBlenderPillowWheel(std::string_view bytes, const std::string& folder);

// Unpacks a zip with its folder structure under folder (an existing folder): a leading "/"
// of an entry name is dropped, a name that cleans to folder itself or outside it fails with
// "unsafe path in archive: %s"; only folders (0755) and regular files are made, files with
// the entry's permission bits plus owner read-write (0644 when it has none). What was
// unpacked before a failure stays.
base::Status extractZipKeepingPaths(const std::string& archivePath, const std::string& folder);

inline constexpr int64_t kPillowMaxEntryBytes = 32 << 20;

}  // namespace kavrino::blender
