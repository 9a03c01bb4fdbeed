// Reads confined to one folder: a file named relative to an open folder is reached only
// inside it. Links count while they stay inside (the kernel resolves them beneath the
// folder); where the kernel cannot do that, no link is followed at all. Files open
// non-blocking and must be regular, so a FIFO in an image's place cannot hold a caller.
//
// Thread-safe.
#pragma once

#include <string>

#include "base/dir_root.h"
#include "base/error.h"

namespace kavrino::base {

// Opens a folder (links in its path followed) to serve as the root.
Result<DirRoot> openConfinedRoot(const std::string& dir);

// Opens relative below root read-only (O_NONBLOCK|O_CLOEXEC). Kinds: "not_found" (missing),
// "not_regular" (a folder, FIFO, device...), "outside" (the path or a link leads out);
// other failures carry the system's text. The caller closes the descriptor.
Result<int> openConfinedFile(const DirRoot& root, const std::string& relative);

// Makes openConfinedFile behave as on a kernel without openat2.
void setConfinedOpenat2ForTesting(bool available);

}  // namespace kavrino::base
