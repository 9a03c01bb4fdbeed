// A resumable download into a ".part" file: it continues from the bytes already on disk
// with a Range request, streams the body to disk in 256 KiB writes, and reports the
// byte count at most every 250 ms. Used by every managed tool install.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace kavrino::blender {

// deadline: steady time on base::clock() after which the download fails with "the
// download took too long"; the epoch means none. progress receives the bytes received so
// far (the first piece and the final count always). Texts: "HTTP %d", "mirror returned a
// web page instead of the download", "the download is larger than the expected %s",
// "download stalled for 1m0s", "download ended at %s of %s"; transport errors as they come.
// A 206 whose Content-Range does not start at the part's size is "HTTP 206": appending it
// would mix foreign bytes into the file.
base::Status downloadWithResumeBy(const std::string& url, const std::string& partPath, int64_t expectedSize,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<void(int64_t)>& progress);

}  // namespace kavrino::blender
