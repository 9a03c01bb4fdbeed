#include "media/image_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"

namespace kavrino::media {
namespace {

uint8_t roundChannel(double v) {
  double r = std::round(v);  // halves away from zero
  return static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
}

}  // namespace

base::Result<Raster> decodeBoundedImage(std::string_view data, int64_t largestSide) {
  return base::image::decodeBounded(data, largestSide);
}

Raster flattenOnBlack(Raster image) {
  for (int y = 0; y < image.height; ++y) {
    uint8_t* p = image.at(0, y);
    for (int x = 0; x < image.width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 255) continue;  // an opaque pixel stays as it is
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
      p[3] = 255;
    }
  }
  return image;
}

Raster scaleNRGBA(Raster source, int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (width == source.width && height == source.height) return source;
  const int W = source.width;
  const int H = source.height;
  Raster out(width, height);
  if (W <= 0 || H <= 0) return out;
  const double sx = static_cast<double>(W) / width;
  const double sy = static_cast<double>(H) / height;
  const bool bilinear = sx <= 1 && sy <= 1;
  // The source rows (columns) under each target row (column) with their overlaps: the same
  // for every pixel of a row (column), so worked out once.
  using Taps = std::vector<std::pair<int, double>>;
  auto spans = [](int count, double scale, int limit) {
    std::vector<Taps> taps(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      double from = i * scale, to = (i + 1) * scale;
      int end = std::min(static_cast<int>(std::ceil(to)), limit);
      for (int j = static_cast<int>(from); j < end; ++j) {
        double overlap = std::min(to, j + 1.0) - std::max(from, static_cast<double>(j));
        if (overlap > 0) taps[static_cast<size_t>(i)].emplace_back(j, overlap);
      }
    }
    return taps;
  };
  std::vector<Taps> rowTaps, colTaps;
  if (!bilinear) {
    rowTaps = spans(height, sy, H);
    colTaps = spans(width, sx, W);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      double weights = 0;
      auto add = [&](int px, int py, double w) {
        const uint8_t* p = source.at(px, py);
        for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
        weights += w;
      };
      if (bilinear) {
        double fx = std::max(0.0, (x + 0.5) * sx - 0.5);
        double fy = std::max(0.0, (y + 0.5) * sy - 0.5);
        int x0 = std::min(W - 1, static_cast<int>(fx));
        int y0 = std::min(H - 1, static_cast<int>(fy));
        double ax = fx - x0;
        double ay = fy - y0;
        int x1 = std::min(W - 1, x0 + 1);
        int y1 = std::min(H - 1, y0 + 1);
        add(x0, y0, (1 - ax) * (1 - ay));
        add(x1, y0, ax * (1 - ay));
        add(x0, y1, (1 - ax) * ay);
        add(x1, y1, ax * ay);
      } else {
        for (const auto& [j, vertical] : rowTaps[y]) {
          for (const auto& [k, horizontal] : colTaps[x]) add(k, j, vertical * horizontal);
        }
      }
      uint8_t* d = out.at(x, y);
      double divisor = std::max(weights, 1e-9);
      for (int c = 0; c < 4; ++c) d[c] = roundChannel(sum[c] / divisor);
    }
  }
  return out;
}

base::Result<std::string> encodeJPEGWithin(const Raster& image, const std::vector<int>& qualities, size_t budget) {
  // Flattening an opaque image changes nothing: skip the copy.
  bool opaque = true;
  for (size_t i = 3; i < image.pixels.size() && opaque; i += 4) opaque = image.pixels[i] == 255;
  Raster flattened = opaque ? Raster() : flattenOnBlack(image);
  const Raster& flat = opaque ? image : flattened;
  // The first quality usually fits. When it does not, the rest are encoded side by side and
  // the first that fits in the list's order is taken, as one after another would: an image
  // that fits at none (noise, dense detail) costs one encode's wait per size, not three.
  auto settled = [&](const base::Result<std::string>& jpeg) { return !jpeg || (!jpeg->empty() && jpeg->size() <= budget); };
  if (qualities.empty()) return base::fail(fmt::format("the image could not be made smaller than {} bytes", budget));
  auto first = base::image::encodeJPEG(flat, qualities[0]);
  if (settled(first)) return first;
  // Declared after the rasters it reads: its destructor waits for any encode still running.
  std::vector<std::future<base::Result<std::string>>> rest;
  try {
    for (size_t k = 1; k < qualities.size(); ++k) {
      rest.push_back(std::async(std::launch::async, [&flat, q = qualities[k]] { return base::image::encodeJPEG(flat, q); }));
    }
  } catch (const std::system_error&) {
    // No thread to be had: the remaining qualities are encoded here, one after another.
  }
  for (size_t k = 1; k < qualities.size(); ++k) {
    auto jpeg = k - 1 < rest.size() ? rest[k - 1].get() : base::image::encodeJPEG(flat, qualities[k]);
    if (settled(jpeg)) return jpeg;
  }
  return base::fail(fmt::format("the image could not be made smaller than {} bytes", budget));
}

std::optional<std::string> transcodeLargePNG(std::string_view data) {
  if (data.size() <= kLargeImageBytes) return std::nullopt;
  auto header = base::image::readHeader(data);
  if (!header || header->format != "png") return std::nullopt;
  auto decoded = decodeBoundedImage(data, kTranscodeLargestSide);
  if (!decoded) return std::nullopt;
  // Flattened in place: a second full-size raster costs as much as the first JPEG encode.
  Raster current = flattenOnBlack(std::move(*decoded));
  for (;;) {
    auto jpeg = encodeJPEGWithin(current, kTranscodeQualities, kTranscodeBudgetBytes);
    if (jpeg) return std::move(*jpeg);
    int longest = std::max(current.width, current.height);
    if (longest <= kTranscodeSmallestSide) return std::nullopt;
    int target = std::max(static_cast<int>(0.75 * longest), kTranscodeSmallestSide);
    double r = static_cast<double>(target) / longest;
    int w = std::max(1, static_cast<int>(std::floor(current.width * r + 0.5)));
    int h = std::max(1, static_cast<int>(std::floor(current.height * r + 0.5)));
    current = scaleNRGBA(std::move(current), w, h);
  }
}

int transcodeLargeResultImages(mcpwire::Response* response) {
  if (response == nullptr || response->Result.empty()) return 0;
  auto result = base::parseJson(response->Result);
  if (!result || !result->is_object()) return 0;
  auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return 0;
  for (const auto& item : *content) {
    if (!item.is_object()) return 0;
  }
  int count = 0;
  for (auto& item : *content) {
    auto type = item.find("type");
    if (type == item.end() || !type->is_string() || type->get<std::string>() != "image") continue;
    std::string mime;
    if (auto m = item.find("mimeType"); m != item.end() && m->is_string()) mime = m->get<std::string>();
    if (!mime.empty() && !base::equalFoldAscii(base::trimSpace(mime), "image/png")) continue;
    std::string data;
    if (auto d = item.find("data"); d != item.end() && d->is_string()) data = d->get<std::string>();
    auto bytes = base::base64Decode(base::trimSpace(data));
    if (!bytes) continue;
    auto jpeg = transcodeLargePNG(*bytes);
    if (!jpeg) continue;
    item["data"] = base::base64Encode(*jpeg);
    item["mimeType"] = "image/jpeg";
    ++count;
  }
  if (count > 0) response->Result = base::dumpJson(*result);
  return count;
}

}  // namespace kavrino::media
