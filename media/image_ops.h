// Keeping the images that reach the model small: bounded decoding, flattening onto black,
// resampling, JPEG within a byte budget, and the re-encoding of large PNG images inside
// an MCP tool result. Stateless; safe on any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/image/image.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::media {

using base::image::Raster;

inline constexpr size_t kLargeImageBytes = 500'000;
inline constexpr size_t kTranscodeBudgetBytes = 500'000;
inline constexpr int kTranscodeLargestSide = 4096;
inline constexpr int kTranscodeSmallestSide = 256;
inline const std::vector<int> kTranscodeQualities = {85, 78, 70, 62};

// A PNG or JPEG refused by its header alone when a side is 0 or above largestSide.
base::Result<Raster> decodeBoundedImage(std::string_view data, int64_t largestSide);
// The image composited over black (source-over), opaque; pass it by move to reuse its pixels.
Raster flattenOnBlack(Raster image);
// A resampled copy (bilinear when enlarging both ways, exact area averaging otherwise);
// the source itself when the size is unchanged. Sizes below 1 count as 1.
Raster scaleNRGBA(Raster source, int width, int height);
// The first JPEG of the ladder whose length is 1..budget; fails with "the image could not
// be made smaller than %d bytes".
base::Result<std::string> encodeJPEGWithin(const Raster& image, const std::vector<int>& qualities, size_t budget);
// The JPEG replacement of a PNG above 500,000 bytes, shrinking by 0.75 per pass down to a
// longest side of 256; nullopt leaves the data as it is.
std::optional<std::string> transcodeLargePNG(std::string_view data);
// Rewrites the result's large PNG image items as JPEG; returns how many.
int transcodeLargeResultImages(mcpwire::Response* response);

}  // namespace kavrino::media
