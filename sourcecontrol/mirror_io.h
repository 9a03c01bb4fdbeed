// Reads and writes of files in and beside the script mirror that never go through a link
// at their place: a link planted at a mirror path must never send its target's text to
// Studio, into a backup the agent can read, or receive a write meant for the mirror.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::sourcecontrol {

// A missing file fails with kind "not_found"; a link or anything but a regular file fails.
base::Result<std::string> readLocalScriptNoFollow(const std::string& path);
// Reads an open descriptor to its end and closes it; path names it in errors.
base::Result<std::string> readAllAndClose(int fd, const std::string& path);

// Creates name below the folder dirfd (AT_FDCWD for a path) exclusively and without
// following a link, and writes data; an existing entry fails with kind "exists". Nothing
// is left behind when the write fails.
base::Status createFileExclusiveAt(int dirfd, const std::string& name, std::string_view data, mode_t mode);

}  // namespace kavrino::sourcecontrol
