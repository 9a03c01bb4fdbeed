// The unlisted screenshot tool: raw RGBA pixels in base64 saved as a PNG file in a new
// private folder (0700, "kavrino-run-<local time>-<random>") of the temporary folder.
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/image/image.h"
#include "base/json_index.h"
#include "base/strings.h"
#include "internal/studiomcp/proxy.h"

namespace kavrino::studiomcp {
namespace {

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string sanitizeScreenshotFilename(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  name = base::trimSpaceCopy(name);
  if (name.empty()) return {};
  // The last element, as a path base would take it: trailing slashes dropped first.
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos && name != "/") name = name.substr(slash + 1);
  for (char& c : name) {
    if (std::strchr("\"*/:<>?\\|", c) != nullptr) c = '_';
  }
  name = base::trimSpaceCopy(name);
  if (name.empty() || name == "." || name == "..") return {};
  if (!base::endsWith(base::toLowerAscii(name), ".png")) name += ".png";
  return name;
}

namespace {

// The folder and file for a PNG already encoded; errors carry the user-facing texts. The
// temporary folder may be one that other accounts can write to (a TMPDIR the server was
// not started with, a test's /tmp): the folder gets a name nobody can make first, and
// neither it nor the file is used unless it is this user's own and private.
base::Result<std::string> writeScreenshotFile(const std::string& filename, std::string_view png) {
  auto now = std::chrono::system_clock::to_time_t(base::clock().wallNow());
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string tmp = base::tempDir();
  const std::string pattern =
      (std::filesystem::path(tmp) / fmt::format("kavrino-run-{:%Y%m%d-%H%M%S}-XXXXXX", local)).string();
  std::string dir;
  auto makeFolder = [&] {
    dir = pattern;
    return ::mkdtemp(dir.data()) != nullptr ? 0 : errno;
  };
  int mkdirErr = makeFolder();
  // A temporary folder removed since start is made again, as the folder's parents always were.
  if (mkdirErr == ENOENT && base::makeDirs(tmp, 0700)) mkdirErr = makeFolder();
  if (mkdirErr != 0) {
    return base::fail(fmt::format("create screenshot directory: mkdir {}: {}", pattern, std::strerror(mkdirErr)));
  }
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return base::fail(fmt::format("create screenshot directory: open {}: {}", dir, std::strerror(errno)));
  struct stat st {};
  if (::fstat(dirFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(dirFd);
    return base::fail(fmt::format("create screenshot directory: {} is not a private folder of this user", dir));
  }
  std::string path = (std::filesystem::path(dir) / filename).string();
  // Non-blocking: nothing that is not a new regular file can take the picture or hold the call.
  int fd = ::openat(dirFd, filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  int openErr = errno;
  ::close(dirFd);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return base::fail(fmt::format("create screenshot file: open {}: {}", path, std::strerror(openErr)));
  }
  auto written = writeAll(fd, png);
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!written) return base::fail(fmt::format("encode screenshot png: write {}: {}", path, written.error().text()));
  if (closeErr != 0) return base::fail(fmt::format("encode screenshot png: close {}: {}", path, std::strerror(closeErr)));
  return path;
}

// The base64 decoded as base64Decode reads it with padding or, failing that, without, with
// the first decoder's error when both fail.
base::Result<std::string> decodeScreenshotData(std::string_view data) {
  auto pixels = decodeBase64(data, true);
  if (pixels) return pixels;
  auto unpadded = decodeBase64(data, false);
  if (!unpadded) return base::fail(base::wrap(pixels.error(), "invalid screenshot data"));
  return unpadded;
}

base::Status checkScreenshotSize(int64_t width, int64_t height, int64_t got) {
  // width*height*4 cannot wrap in 128 bits, so even an impossible size is reported exactly.
  __int128 expected = static_cast<__int128>(width) * height * 4;
  if (expected != got) {
    std::string text;
    for (__int128 v = expected; v > 0; v /= 10) text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    return base::fail(fmt::format("invalid screenshot buffer size: got {} bytes, expected {}", got, text));
  }
  // The encoder takes int dimensions.
  if (width * 4 > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) {
    return base::fail("encode screenshot png: image too large");
  }
  return {};
}

}  // namespace

base::Result<std::string> saveScreenshotPNG(const std::string& filename, int64_t width, int64_t height,
                                            std::string_view pixels) {
  // The rows are copied straight out of pixels: its size must be the image's.
  if (auto size = checkScreenshotSize(width, height, static_cast<int64_t>(pixels.size())); !size) {
    return base::fail(size.error());
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  size_t at = 0;
  auto png = base::image::encodePNGRows(static_cast<int>(width), static_cast<int>(height), [&](uint8_t* row) {
    std::memcpy(row, pixels.data() + at, rowBytes);
    at += rowBytes;
    return true;
  });
  if (!png) return base::fail(fmt::format("encode screenshot png: {}", png.error().text()));
  return writeScreenshotFile(filename, *png);
}

base::Result<std::string> handleBuiltinScreenshot(std::string_view arguments) {
  auto index = base::JsonIndex::build(base::trimSpace(arguments).empty() ? "null" : arguments);
  if (!index) return base::fail(base::wrap(index.error(), "invalid screenshot arguments"));
  return handleBuiltinScreenshot(index->root());
}

base::Result<std::string> handleBuiltinScreenshot(const base::JsonView& arguments) {
  if (arguments.present() && !arguments.isObject() && !arguments.isNull()) {
    return base::fail(fmt::format("invalid screenshot arguments: json: cannot unmarshal {} into an object",
                                  arguments.typeName()));
  }
  std::string filename;
  base::JsonView data;
  int64_t width = 0;
  int64_t height = 0;
  // The four members are looked up by name, in the order they are written: a list of every
  // member would cost tens of bytes for each, however small they are in the text.
  std::vector<std::pair<std::string, base::JsonView>> members;
  for (const char* name : {"filename", "data", "width", "height"}) {
    if (auto v = arguments.find(name); v.present()) members.emplace_back(name, v);
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return std::less<const char*>()(a.second.raw().data(), b.second.raw().data()); });
  for (const auto& [k, v] : members) {
    if (v.isNull()) continue;
    bool bad = false;
    if (k == "filename" || k == "data") {
      if (!v.isString()) bad = true;
      else if (k == "filename") filename = v.string();
      else data = v;
    } else if (k == "width" || k == "height") {
      auto number = v.isNumber() ? v.parse() : base::Result<base::Json>(base::fail("not a number"));
      if (!number || !(number->is_number_integer() ||
                       (number->is_number_float() &&
                        number->get<double>() == static_cast<double>(static_cast<int64_t>(number->get<double>()))))) {
        bad = true;
      } else {
        (k == "width" ? width : height) =
            number->is_number_integer() ? number->get<int64_t>() : static_cast<int64_t>(number->get<double>());
      }
    }
    if (bad) {
      return base::fail(fmt::format("invalid screenshot arguments: json: cannot unmarshal {} into field {}", v.typeName(), k));
    }
  }
  std::string name = sanitizeScreenshotFilename(filename);
  if (name.empty()) return base::fail("filename is required");
  if (width <= 0 || height <= 0) return base::fail("width and height must be positive");
  // The base64 is read where it lies in the message; only a text with escape sequences in
  // it (no encoder writes base64 so) is decoded into a copy first.
  std::string unescaped;
  std::string_view text;
  if (auto plain = data.plainString()) {
    text = *plain;
  } else {
    unescaped = data.string();
    text = unescaped;
  }
  std::string_view trimmed = base::trimSpace(text);
  if (trimmed.empty()) return base::fail("data is required");

  // The usual case: base64 as encoders write it, of the right size, decoded a row at a
  // time straight into the encoder. Anything else, or any fault met on the way, takes the
  // whole-text decoder, which then tells exactly what is wrong.
  base::Base64Reader reader(trimmed);
  if (reader.ok() && checkScreenshotSize(width, height, static_cast<int64_t>(reader.size()))) {
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    bool pixelsRead = true;
    auto png = base::image::encodePNGRows(static_cast<int>(width), static_cast<int>(height), [&](uint8_t* row) {
      return pixelsRead = reader.read(row, rowBytes);
    });
    if (png) {
      auto path = writeScreenshotFile(name, *png);
      if (!path) return base::fail(path.error());
      return studioMCPToolTextResult("Screenshot captured, saved at " + *path, false);
    }
    if (pixelsRead) return base::fail(fmt::format("encode screenshot png: {}", png.error().text()));
  }
  auto pixels = decodeScreenshotData(trimmed);
  if (!pixels) return base::fail(pixels.error());
  auto path = saveScreenshotPNG(name, width, height, *pixels);
  if (!path) return base::fail(path.error());
  return studioMCPToolTextResult("Screenshot captured, saved at " + *path, false);
}

}  // namespace kavrino::studiomcp
