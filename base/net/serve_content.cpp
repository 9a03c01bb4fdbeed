/*
 * Answers a request for an open file with 304, 416, 206 or 200. serveContent checks
 * If-Modified-Since first, so an unchanged file ends there whatever range was asked for; then
 * parseRange turns the Range header into a start and a length, and the headers go out before the
 * bytes are copied in a loop. A date or range that cannot be parsed is ignored rather than
 * refused, which leads to the full answer.
 */
#include "base/net/serve_content.h"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <optional>

#include "base/strings.h"

namespace kavrino::base::net {
namespace {

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after what it matched, so text left behind "GMT" makes the date unusable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

std::optional<int64_t> parseNumber(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so "12x" is caught by the pointer check and
  // an overflow by ec. It also accepts a minus sign, hence the test for negatives.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct ByteRange {
  int64_t start;
  int64_t length;
};

// nullopt: no usable single range (serve everything); a range with length -1:
// unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, int64_t size) {
  if (!startsWith(header, "bytes=")) return std::nullopt;
  std::string_view spec = trimSpace(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trimSpace(spec.substr(0, dash)), b = trimSpace(spec.substr(dash + 1));
  // A suffix range asks for the last n bytes: "bytes=-500" of 2000 gives start 1500, length 500.
  // Asking for more than the file holds gives all of it.
  if (a.empty()) {
    auto n = parseNumber(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{0, -1};
    int64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto start = parseNumber(a);
  if (!start) return std::nullopt;
  // An empty file ends up here for every start, 0 included.
  if (*start >= size) return ByteRange{0, -1};
  int64_t last = size - 1;
  if (!b.empty()) {
    auto e = parseNumber(b);
    if (!e || *e < *start) return std::nullopt;
    last = std::min(*e, size - 1);
  }
  // Both ends are inclusive, hence the + 1. "bytes=100-999" of a 500-byte file has last cut to
  // 499, so the length is 400.
  return ByteRange{*start, last - *start + 1};
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void serveContent(ResponseWriter& w, const Request& r, int fd, int64_t size,
                  std::chrono::system_clock::time_point modTime) {
  std::time_t mod = std::chrono::system_clock::to_time_t(modTime);
  if (mod > 0) w.header().set("Last-Modified", httpDate(modTime));
  if ((r.method == "GET" || r.method == "HEAD") && mod > 0) {
    // HTTP dates carry whole seconds, so the comparison is made on time_t values and not on the
    // finer modTime.
    if (auto since = parseHttpDate(r.headers.get("If-Modified-Since")); since && mod <= *since) {
      w.header().del("Content-Type");
      w.writeHeader(304);
      return;
    }
  }
  w.header().set("Accept-Ranges", "bytes");
  int64_t start = 0, length = size;
  int status = 200;
  if (std::string range = r.headers.get("Range"); !range.empty()) {
    if (auto br = parseRange(range, size)) {
      if (br->length < 0) {
        w.header().set("Content-Range", "bytes */" + std::to_string(size));
        writeText(w, 416, "invalid range: failed to overlap");
        return;
      }
      start = br->start;
      length = br->length;
      status = 206;
      w.header().set("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size));
    }
  }
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  // The reply to a HEAD keeps the Content-Length of the body it leaves out.
  if (r.head || r.method == "HEAD") return;
  w.flush();
  char buf[64 * 1024];
  int64_t off = start, left = length;
  while (left > 0) {
    // Capping the read at left keeps the body from running past the range's end into the rest of
    // the file.
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)), off);
    if (n <= 0) break;
    w.write(std::string_view(buf, static_cast<size_t>(n)));
    off += n;
    left -= n;
  }
}

}  // namespace kavrino::base::net
