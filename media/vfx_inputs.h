// Inputs of the VFX texture checker: the checks an opened texture file must pass before it
// is read. Effect textures are read only from the user's Renders and Blender files
// folders, so a file that is not a plain regular file, or that has a second name elsewhere
// (a hard link), is refused: its content could be another file's.
//
// Stateless; every function is safe on any task.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/error.h"

namespace kavrino::media {

// The file record of the open descriptor (not of a path, so a swap after opening changes
// nothing) when it is a regular file with at most one hard link. Errors: "it is not a
// regular file", "can't read its link count", "it has %d hard links; save a plain copy".
base::Result<struct stat> vfxCheckOpened(int fd);
// The open file's link count; "can't read its link count" when the record is unavailable.
base::Result<uint64_t> vfxHardLinks(int fd);

}  // namespace kavrino::media
