/*
 * Lays out contact sheets, draws frames into them and turns the result into a JPEG within the byte
 * budget. layoutVideoSheet fixes the grid, newVideoSheet makes a raster of that size, and
 * drawVideoTile fills one tile per call using the same layout. encodeVideoImage serves sheets and
 * single frames alike, trading first quality and then size for bytes.
 */
#include "media/video_sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/image_ops.h"
#include "media/vfx_label.h"
#include "media/video_text.h"

namespace kavrino::media {
namespace {

constexpr int kSheetInner = kVideoSheetSide - kVideoSheetGap;  // the sheet less its outer gap
constexpr uint8_t kBackground[4] = {10, 10, 12, 255};
const std::vector<int> kVideoQualities = {80, 72, 64, 56};
constexpr int kSmallestSide = 256;

int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

// Four frames take two columns, not three, so that the grid is a full 2x2.
int columnsFor(int n) {
  if (n <= 1) return 1;
  if (n == 2) return 2;
  if (n == 3) return 3;
  if (n == 4) return 2;
  if (n <= 9) return 3;
  if (n <= 16) return 4;
  return 5;
}

}  // namespace

videoSheetLayout::Point videoSheetLayout::tileOrigin(int i) const {
  int column = i % Columns;
  int row = i / Columns;
  return {kVideoSheetGap + column * (TileW + kVideoSheetGap), kVideoSheetGap + row * (TileH + kVideoSheetGap)};
}

videoSheetLayout layoutVideoSheet(int frames, int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  videoSheetLayout l;
  l.Columns = columnsFor(frames);
  // Rounds up: 5 frames in 3 columns give (5 + 2) / 3 = 2 rows. No frames still give one row.
  l.Rows = std::max(1, (std::max(frames, 1) + l.Columns - 1) / l.Columns);
  l.TileW = (kSheetInner - kVideoSheetGap * l.Columns) / l.Columns;
  l.TileH = roundHalfAway(static_cast<double>(l.TileW) * height / width);
  // The width is filled first; if the rows then overflow, the height decides. Four 1080x1920
  // frames start as 759x1349 tiles, need 2716 pixels of height, and become 427x759.
  if (l.Rows * (l.TileH + kVideoSheetGap) + kVideoSheetGap > kVideoSheetSide) {
    l.TileH = (kSheetInner - kVideoSheetGap * l.Rows) / l.Rows;
    l.TileW = roundHalfAway(static_cast<double>(width) * l.TileH / height);
  }
  // Five 320x240 frames would get 504x378 tiles, so they fall back to the video's own size.
  if (l.TileW > width) {
    l.TileW = width;
    l.TileH = height;
  }
  l.TileW = std::max(l.TileW, 1);
  l.TileH = std::max(l.TileH, 1);
  l.Width = l.Columns * (l.TileW + kVideoSheetGap) + kVideoSheetGap;
  l.Height = l.Rows * (l.TileH + kVideoSheetGap) + kVideoSheetGap;
  return l;
}

base::image::Raster newVideoSheet(const videoSheetLayout& layout) {
  base::image::Raster sheet(layout.Width, layout.Height);
  for (size_t i = 0; i + 4 <= sheet.pixels.size(); i += 4) std::memcpy(&sheet.pixels[i], kBackground, 4);
  return sheet;
}

std::string videoFrameLabel(int number, double time) {
  if (number <= 0) return formatVideoSeconds(time);
  return fmt::format("{} {}", number, formatVideoSeconds(time));
}

int videoLabelScale(int width) { return std::max(2, roundHalfAway(width / 170.0)); }

void drawVideoTile(base::image::Raster& sheet, const videoSheetLayout& layout, int index, double time,
                   const base::image::Raster& frame) {
  auto origin = layout.tileOrigin(index);
  // Negative offsets arise for a frame larger than its tile; the clipping below deals with them.
  int x0 = origin.x + (layout.TileW - frame.width) / 2;
  int y0 = origin.y + (layout.TileH - frame.height) / 2;
  // Copied row by row, clipped to the sheet: a frame never writes outside it.
  int left = std::max(0, -x0);
  int right = std::min(frame.width, sheet.width - x0);
  for (int y = std::max(0, -y0); y < frame.height && y0 + y < sheet.height; ++y) {
    // A negative width cast to size_t would become a huge copy.
    if (right <= left) break;
    std::memcpy(sheet.at(x0 + left, y0 + y), frame.at(left, y), static_cast<size_t>(right - left) * 4);
  }
  stampVFXLabel(sheet, videoFrameLabel(index + 1, time), videoLabelScale(layout.TileW), origin.x, origin.y);
}

void labelVideoFrame(base::image::Raster& frame, double time) {
  stampVFXLabel(frame, videoFrameLabel(0, time), videoLabelScale(frame.width), 0, 0);
}

int nextVideoImageSide(int longest) {
  if (longest <= kSmallestSide) return 0;
  // The floor gets a try of its own: 273 would give 204, is raised to 256, and the next call
  // returns 0.
  return std::max(kSmallestSide, static_cast<int>(0.75 * longest));
}

base::Result<std::string> encodeVideoImage(const base::image::Raster& image) {
  // JPEG has no alpha channel, so transparency is settled once before the first try.
  base::image::Raster current = flattenOnBlack(image);
  while (true) {
    // The whole quality ladder is run again at each size. The loop ends because the side shrinks
    // on every pass until nextVideoImageSide gives 0.
    auto jpeg = encodeJPEGWithin(current, kVideoQualities, kVideoJPEGBudget);
    if (jpeg) return jpeg;
    int longest = std::max(current.width, current.height);
    int side = nextVideoImageSide(longest);
    if (side == 0) {
      return base::fail(fmt::format("the image could not be made smaller than {} bytes", kVideoJPEGBudget));
    }
    double r = static_cast<double>(side) / longest;
    // A 1536x881 sheet goes to 1152x661. The minimum of 1 keeps a very thin image from losing a
    // side.
    int w = std::max(1, static_cast<int>(std::floor(current.width * r + 0.5)));
    int h = std::max(1, static_cast<int>(std::floor(current.height * r + 0.5)));
    current = scaleNRGBA(std::move(current), w, h);
  }
}

}  // namespace kavrino::media
