/*
 * Downloads one URL into a part file, continuing from the bytes already there. The file's size
 * sets the Range header, the response handler decides between appending and starting over, and the
 * body handler counts, buffers and writes the pieces. The handlers share count, own and part with
 * the code after the transfer, which turns the outcome into one status. A failed transfer leaves
 * its part file for the next call, and only the size is checked here, so the digest is up to the
 * caller.
 */
#include "blender/install_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/download.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/release.h"

namespace kavrino::blender {
namespace {

// Network pieces can be small, so they are gathered into writes of this size.
constexpr size_t kChunk = 256 * 1024;
constexpr auto kReportEvery = std::chrono::milliseconds(250);

// "bytes <start>-<end>/<total>" → start.
std::optional<int64_t> contentRangeStart(std::string_view v) {
  v = base::trimSpace(v);
  if (!base::startsWith(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t start = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + dash, start);
  if (ec != std::errc() || p != v.data() + dash) return std::nullopt;
  return start;
}

// Buffered writer for the part file. It owns the descriptor, and close() is the way to learn of a
// late write error, since the destructor has to ignore it.
class PartWriter {
 public:
  ~PartWriter() { (void)flush(); if (fd_ >= 0) ::close(fd_); }
  base::Status open(const std::string& path, bool append) {
    // Append keeps the bytes being resumed, and truncate drops them when the server sends the file
    // from its beginning. O_NOFOLLOW refuses a symlink at the path.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) return base::fail(base::errnoError("open " + path, errno));
    buffer_.reserve(kChunk);
    return {};
  }
  base::Status write(std::string_view piece) {
    while (!piece.empty()) {
      // Fills the buffer up to the chunk and no further: with 200 KiB held, a piece of 100 KiB
      // gives 56 KiB, a flush, and then the other 44 KiB.
      size_t n = std::min(piece.size(), kChunk - buffer_.size());
      buffer_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (buffer_.size() == kChunk) {
        if (auto s = flush(); !s) return s;
      }
    }
    return {};
  }
  base::Status flush() {
    size_t done = 0;
    while (fd_ >= 0 && done < buffer_.size()) {
      // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
      // is simply repeated.
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Dropped on an error too, so that the destructor's flush doesn't write the same bytes a
        // second time.
        buffer_.clear();
        return base::fail(base::errnoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return {};
  }
  base::Status close() {
    auto s = flush();
    if (fd_ >= 0 && ::close(fd_) != 0 && s) s = base::fail(base::errnoError("close", errno));
    // Marks the descriptor as gone, or the destructor would close that number again after it may
    // have been given to another file.
    fd_ = -1;
    return s;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace

// progress must be callable, as it is called without a check. A deadline left at its default value
// means none.
base::Status downloadWithResumeBy(const std::string& url, const std::string& partPath, int64_t expectedSize,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<void(int64_t)>& progress) {
  int64_t start = 0;
  struct stat st {};
  if (::lstat(partPath.c_str(), &st) == 0) {
    // A part larger than the release can't be its beginning, and something other than a regular
    // file can't be resumed; both are removed and the download starts at 0.
    if (!S_ISREG(st.st_mode) || st.st_size > expectedSize) {
      ::unlink(partPath.c_str());
    } else {
      start = st.st_size;
    }
  }
  // The part is already complete, so no request is made; a range starting at the end would have no
  // bytes to ask for.
  if (start == expectedSize) {
    progress(start);
    return {};
  }

  const auto& timings = blenderInstallTimings();
  base::net::DownloadRequest req;
  req.url = url;
  req.headers.set("User-Agent", "Kavrino-Blender-Installer/1.0");
  if (start > 0) req.headers.set("Range", fmt::format("bytes={}-", start));
  req.headerTimeout = timings.header;
  req.stallTimeout = timings.stall;
  const bool hasDeadline = deadline != std::chrono::steady_clock::time_point{};
  auto ctx = base::Context::background();
  if (hasDeadline) ctx = base::Context::withDeadline(ctx, deadline);

  std::optional<base::Error> own;  // our own refusal, returned as it is
  bool answered = false;
  int64_t count = 0;
  auto lastReport = std::chrono::steady_clock::time_point{};
  bool reported = false;
  PartWriter part;

  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& resp) -> base::Status {
    answered = true;
    bool append = false;
    if (resp.status == 206 && start > 0) {
      auto at = contentRangeStart(resp.headers.get("Content-Range"));
      // Appending is right only if the server starts at the byte asked for. Any other offset would
      // leave a gap or an overlap in the file.
      if (!at || *at != start) own = base::Error("HTTP 206");
      append = true;
    } else if (resp.status == 200) {
      // The server sent the whole file despite the range, so the count restarts at 0 and the part
      // is truncated on opening.
      start = 0;
    } else {
      own = base::Error(fmt::format("HTTP {}", resp.status));
    }
    // A web page can arrive with status 200, and is refused before the part file is opened, so the
    // bytes already held survive.
    if (!own && base::startsWith(base::toLowerAscii(resp.headers.get("Content-Type")), "text/html")) {
      own = base::Error("mirror returned a web page instead of the download");
    }
    if (own) return base::fail(*own);
    count = start;
    if (auto s = part.open(partPath, append); !s) {
      own = s.error();
      return s;
    }
    return {};
  };
  sink.onBody = [&](std::string_view piece) -> base::Status {
    count += static_cast<int64_t>(piece.size());
    // Checked before writing: with 1000 expected and 950 held, a piece of 60 makes 1010 and is
    // refused whole.
    if (count > expectedSize) {
      own = base::Error(fmt::format("the download is larger than the expected {}", megabytes(expectedSize)));
      return base::fail(*own);
    }
    if (auto s = part.write(piece); !s) {
      own = s.error();
      return s;
    }
    auto now = base::clock().steadyNow();
    // The first piece is reported at once, later ones only when more than kReportEvery has passed.
    if (!reported || now - lastReport > kReportEvery) {
      reported = true;
      lastReport = now;
      progress(count);
    }
    return {};
  };

  auto result = base::net::download(req, sink, ctx);
  // Closed before the result is looked at, so that buffered bytes reach the disk after a failed
  // transfer too and the next call can resume from them.
  auto closed = part.close();
  // Comes first because a refusal by a handler also ends the transfer, and its own text says more
  // than the transfer's error.
  if (own) return base::fail(*own);
  if (!result) {
    const auto& err = result.error();
    if (hasDeadline && base::clock().steadyNow() >= deadline) return base::fail("the download took too long");
    if (answered && err.hasKind("stall")) {
      return base::fail(fmt::format("download stalled for {}", base::goDuration(std::chrono::seconds(60))));
    }
    if (answered && err.hasKind("reset")) {
      progress(count);
      return base::fail(fmt::format("download ended at {} of {}", megabytes(count), megabytes(expectedSize)));
    }
    return base::fail(err);
  }
  if (!closed) return closed;
  // The last pieces may have fallen inside the reporting interval, so the final count is sent here
  // without regard to it.
  progress(count);
  // A transfer can end without an error and still be short; the part stays, and the next call asks
  // for the rest.
  if (count != expectedSize) {
    return base::fail(fmt::format("download ended at {} of {}", megabytes(count), megabytes(expectedSize)));
  }
  return {};
}

}  // namespace kavrino::blender
