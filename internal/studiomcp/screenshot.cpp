// The unlisted screenshot tool: raw RGBA pixels in base64 saved as a PNG file in a
// per-second folder of the temporary folder.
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
#include "base/env.h"
#include "base/image/image.h"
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

base::Result<std::string> saveScreenshotPNG(const std::string& filename, int64_t width, int64_t height,
                                            std::string_view pixels) {
  auto now = std::chrono::system_clock::to_time_t(base::clock().wallNow());
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string tmp = base::env::get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = (std::filesystem::path(tmp) / fmt::format("kavrino-run-{:%Y%m%d-%H%M%S}-000", local)).string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("create screenshot directory: mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  std::string path = (std::filesystem::path(dir) / filename).string();
  base::image::Raster raster(static_cast<int>(width), static_cast<int>(height));
  std::copy(pixels.begin(), pixels.end(), raster.pixels.begin());
  // Saved for the agent to look at now: the fastest level, for a somewhat larger file.
  auto png = base::image::encodePNG(raster, 1);
  if (!png) return base::fail(fmt::format("encode screenshot png: {}", png.error().text()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(fmt::format("create screenshot file: open {}: {}", path, std::strerror(errno)));
  auto written = writeAll(fd, *png);
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!written) return base::fail(fmt::format("encode screenshot png: write {}: {}", path, written.error().text()));
  if (closeErr != 0) return base::fail(fmt::format("encode screenshot png: close {}: {}", path, std::strerror(closeErr)));
  return path;
}

base::Result<std::string> handleBuiltinScreenshot(std::string_view arguments) {
  auto doc = base::parseJson(base::trimSpace(arguments).empty() ? "null" : arguments);
  if (!doc) return base::fail(base::wrap(doc.error(), "invalid screenshot arguments"));
  if (!doc->is_object() && !doc->is_null()) {
    return base::fail(fmt::format("invalid screenshot arguments: json: cannot unmarshal {} into an object", doc->type_name()));
  }
  std::string filename;
  std::string data;
  int64_t width = 0;
  int64_t height = 0;
  if (doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (v.is_null()) continue;
      bool bad = false;
      if (k == "filename" || k == "data") {
        if (!v.is_string()) bad = true;
        else (k == "filename" ? filename : data) = v.get<std::string>();
      } else if (k == "width" || k == "height") {
        if (!v.is_number_integer() && !(v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())))) {
          bad = true;
        } else {
          (k == "width" ? width : height) = v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>());
        }
      }
      if (bad) {
        return base::fail(fmt::format("invalid screenshot arguments: json: cannot unmarshal {} into field {}", v.type_name(), k));
      }
    }
  }
  std::string name = sanitizeScreenshotFilename(filename);
  if (name.empty()) return base::fail("filename is required");
  if (width <= 0 || height <= 0) return base::fail("width and height must be positive");
  std::string_view trimmed = base::trimSpace(data);
  if (trimmed.empty()) return base::fail("data is required");
  auto pixels = decodeBase64(trimmed, true);
  if (!pixels) {
    auto unpadded = decodeBase64(trimmed, false);
    if (!unpadded) return base::fail(base::wrap(pixels.error(), "invalid screenshot data"));
    pixels = std::move(unpadded);
  }
  // width*height*4 cannot wrap in 128 bits, so even an impossible size is reported exactly.
  __int128 expected = static_cast<__int128>(width) * height * 4;
  int64_t got = static_cast<int64_t>(pixels->size());
  if (expected != got) {
    std::string text;
    for (__int128 v = expected; v > 0; v /= 10) text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    return base::fail(fmt::format("invalid screenshot buffer size: got {} bytes, expected {}", got, text));
  }
  // The encoder takes int dimensions and stride.
  if (width * 4 > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) {
    return base::fail("encode screenshot png: image too large");
  }
  auto path = saveScreenshotPNG(name, width, height, *pixels);
  if (!path) return base::fail(path.error());
  return studioMCPToolTextResult("Screenshot captured, saved at " + *path, false);
}

}  // namespace kavrino::studiomcp
