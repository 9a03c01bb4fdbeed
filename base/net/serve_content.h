// Serving a file's content over HTTP with a single byte range, If-Modified-Since and
// Last-Modified, for routes that hand out images and previews.
#pragma once

#include <chrono>
#include <string>

#include "base/net/http.h"

namespace kavrino::base::net {

// Writes the open file's content (fd is read with pread; the caller closes it). A
// request for several ranges is answered with the whole content.
void serveContent(ResponseWriter& w, const Request& r, int fd, int64_t size,
                  std::chrono::system_clock::time_point modTime);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace kavrino::base::net
