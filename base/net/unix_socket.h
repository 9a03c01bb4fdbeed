// A Unix domain stream socket client, the local IPC transport of desktop programs. The
// same on Linux and macOS; only the folders where peers put their sockets differ, and
// those are the caller's business.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::base::net {

// An open connection. shutdown() may be called from any task and ends a blocked read or
// write there; the descriptor is closed when the last holder lets go.
class UnixStream {
 public:
  explicit UnixStream(int fd) : fd_(fd) {}
  ~UnixStream();
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // Writes all of data with one call where the kernel allows.
  Status writeAll(std::string_view data);
  // Reads exactly n bytes; fails on end of stream.
  Result<std::string> readExact(size_t n);
  void shutdown();

 private:
  int fd_;
};

// Connects within timeout; errors read "dial unix <path>: <reason>".
Result<std::shared_ptr<UnixStream>> dialUnix(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace kavrino::base::net
