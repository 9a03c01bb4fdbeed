// The one image codec of the system: PNG and JPEG header reading, bounded decoding to 8-bit
// RGBA, PNG encoding and baseline JPEG encoding. Input is untrusted: the header is read
// before any pixel memory is allocated, and no decoder failure ends the process. Decoding
// keeps the stored samples (no gamma or colour-profile conversion; 16-bit samples keep
// their high byte).
//
// Stateless; every function is safe on any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::base::image {

// Non-premultiplied RGBA, 4 bytes per pixel, origin (0,0), rows stride bytes apart.
struct Raster {
  int width = 0;
  int height = 0;
  size_t stride = 0;
  std::vector<uint8_t> pixels;

  Raster() = default;
  Raster(int w, int h);  // zero-filled; negative extents count as 0
  uint8_t* at(int x, int y) { return pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; }
  const uint8_t* at(int x, int y) const {
    return pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  }
};

struct Header {
  std::string format;  // "png" or "jpeg"
  int64_t width = 0;
  int64_t height = 0;
};

// Reads only the header. Anything but PNG or JPEG fails with "image: unknown format".
Result<Header> readHeader(std::string_view data);

// Decodes a PNG or JPEG, refusing it before allocating when the header announces a side
// of zero or above largestSide: "the image is %dx%d pixels, more than %d on a side".
Result<Raster> decodeBounded(std::string_view data, int64_t largestSide);

// PNG at libpng's default compression level.
Result<std::string> encodePNG(const Raster& raster);
// PNG at the given zlib level (1 fastest .. 9 smallest), every filter tried per row. For
// images that are written once and shown at once (sheets, screenshots), where a level of 1
// costs a fraction of the default's time for a somewhat larger file.
Result<std::string> encodePNG(const Raster& raster, int zlibLevel);
// PNG of an image written once and looked at at once (a screenshot), encoded as its rows
// come, so the pixels are never held whole: row writes the next row's width × 4 RGBA
// bytes into the buffer it is given, top row first, and returns false to stop the encode
// ("png: the pixel rows stopped"). row must not throw. Smaller than encodePNG at level 1
// on rendered images, and faster.
Result<std::string> encodePNGRows(int width, int height, const std::function<bool(uint8_t* row)>& row);
// Baseline JPEG with 4:2:0 chroma subsampling; quality 1..100 (clamped). Alpha is ignored.
Result<std::string> encodeJPEG(const Raster& raster, int quality);

}  // namespace kavrino::base::image
