/*
 * Draws a numbered contact sheet of textures on dark tiles. The number of textures alone sets the
 * columns and, through them, the tile side, the sheet size and the label scale.
 * composeVFXTextureSheet fits each texture to that tile and passes the results to
 * composeFittedVFXSheet, which works out the tile again from the count, so images fitted
 * beforehand must have been fitted for that same count. Blending and averaging use integer
 * division, which drops remainders.
 */
#include "media/vfx_sheet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "media/vfx_label.h"

namespace kavrino::media {
namespace {

using base::image::Raster;

constexpr uint8_t kSheetColor[3] = {10, 10, 12};
constexpr uint8_t kTileColor[3] = {22, 22, 28};
constexpr uint8_t kCellLineColor[3] = {90, 90, 115};
constexpr int kSheetGap = 6;
constexpr int kLargestTile = 512;

// Fills [x0, x1) × [y0, y1), cut to the image, with opaque pixels; callers may pass a rectangle
// that reaches past an edge.
void fillSheetRect(Raster& image, int x0, int y0, int x1, int y1, const uint8_t (&rgb)[3]) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, image.width), y1 = std::min(y1, image.height);
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = image.at(x0, y);
    for (int x = x0; x < x1; ++x, p += 4) {
      p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
    }
  }
}

// Source spans [start, end) of each target position for a box resample of n → m.
std::vector<std::pair<int, int>> boxSpans(int n, int m) {
  std::vector<std::pair<int, int>> spans(static_cast<size_t>(m));
  const double step = static_cast<double>(n) / m;
  for (int i = 0; i < m; ++i) {
    int start = static_cast<int>(step * i);
    // Enlarging gives steps below 1, so the end is held to at least start + 1 and no span is
    // empty, which also keeps boxFit's divisor above 0. 2 → 4 gives [0,1), [0,1), [1,2), [1,2); 5
    // → 2 gives [0,2), [2,5).
    int end = std::max(start + 1, std::min(n, static_cast<int>(step * (i + 1))));
    spans[static_cast<size_t>(i)] = {start, end};
  }
  return spans;
}

}  // namespace

int vfxSheetColumns(int count) {
  // Indexed by count: four textures take 2 columns, seven take 4, nine take 3. The limit of 10
  // below must change with the table's length.
  static constexpr int kColumns[] = {1, 1, 2, 3, 2, 3, 3, 4, 4, 3};
  if (count < 0) return 1;
  return count < 10 ? kColumns[count] : 4;
}

Raster compositeOnBackground(const Raster& image) {
  Raster out(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* s = image.at(0, y);
    uint8_t* d = out.at(0, y);
    for (int x = 0; x < image.width; ++x, s += 4, d += 4) {
      const unsigned a = s[3];
      // Straight alpha: red 255 at alpha 128 gives (255 · 128 + 22 · 127) / 255 = 138. boxFit
      // divides per pixel in the same way, before it sums, so that both routes agree exactly.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + kTileColor[c] * (255 - a)) / 255);
      d[3] = 255;
    }
  }
  return out;
}

namespace {

// Box resample to fit size × size; with Flatten each source pixel is first put on the tile
// colour as compositeOnBackground does, without a full-size copy.
template <bool Flatten>
Raster boxFit(const Raster& image, int size) {
  const int W = image.width, H = image.height;
  if (W <= 0 || H <= 0) return Raster(0, 0);
  // The smaller ratio makes both sides fit. A thin side is held at 1 pixel: 1000 × 1 into 10 has
  // scale 0.01, and its height would round to 0.
  const double scale = std::min(static_cast<double>(size) / W, static_cast<double>(size) / H);
  const int nw = std::max(1, static_cast<int>(std::round(W * scale)));
  const int nh = std::max(1, static_cast<int>(std::round(H * scale)));
  Raster out(nw, nh);
  const auto cols = boxSpans(W, nw), rows = boxSpans(H, nh);
  // A target row first adds up its source rows column by column, then each of its pixels
  // adds up its columns. Both loops run over plain arrays without branches, which the
  // compiler vectorises, and every pixel's sum holds the same integers as adding up its
  // source pixels one by one.
  std::vector<uint32_t> columns(static_cast<size_t>(W) * 3);
  uint32_t* const red = columns.data();
  uint32_t* const green = red + W;
  uint32_t* const blue = green + W;
  for (int y = 0; y < nh; ++y) {
    std::fill(columns.begin(), columns.end(), 0);
    const auto [y0, y1] = rows[static_cast<size_t>(y)];
    for (int sy = y0; sy < y1; ++sy) {
      const uint8_t* row = image.at(0, sy);
      for (int x = 0; x < W; ++x) {
        const uint8_t* p = row + static_cast<size_t>(x) * 4;
        if constexpr (Flatten) {
          const uint32_t a = p[3], clear = 255 - a;
          red[x] += (p[0] * a + kTileColor[0] * clear) / 255;
          green[x] += (p[1] * a + kTileColor[1] * clear) / 255;
          blue[x] += (p[2] * a + kTileColor[2] * clear) / 255;
        } else {
          red[x] += p[0], green[x] += p[1], blue[x] += p[2];
        }
      }
    }
    uint8_t* d = out.at(0, y);
    for (int x = 0; x < nw; ++x, d += 4) {
      const auto [x0, x1] = cols[static_cast<size_t>(x)];
      uint64_t r = 0, g = 0, b = 0;
      for (int sx = x0; sx < x1; ++sx) r += red[sx], g += green[sx], b += blue[sx];
      const uint64_t count = static_cast<uint64_t>(x1 - x0) * static_cast<uint64_t>(y1 - y0);
      d[0] = static_cast<uint8_t>(r / count), d[1] = static_cast<uint8_t>(g / count);
      d[2] = static_cast<uint8_t>(b / count), d[3] = 255;
    }
  }
  return out;
}

}  // namespace

Raster resizeNRGBA(const Raster& image, int size) { return boxFit<false>(image, size); }

Raster fitOnVFXTile(const Raster& image, int size) { return boxFit<true>(image, size); }

int vfxSheetTile(int count) {
  const int columns = vfxSheetColumns(count);
  // Three columns give (1530 - 18) / 3 = 504 and four give 376; one and two would give 1524 and
  // 759 and are held at 512.
  return std::min(kLargestTile, (1530 - kSheetGap * columns) / columns);
}

Raster composeVFXTextureSheet(const std::vector<const Raster*>& images, const std::vector<int>& grids) {
  const int tile = vfxSheetTile(static_cast<int>(images.size()));
  std::vector<Raster> fitted;
  fitted.reserve(images.size());
  for (const Raster* image : images) fitted.push_back(fitOnVFXTile(*image, tile));
  std::vector<const Raster*> refs;
  // Pointers are taken only once fitted is complete, since growing a vector can move its elements.
  for (const Raster& f : fitted) refs.push_back(&f);
  return composeFittedVFXSheet(refs, grids);
}

Raster composeFittedVFXSheet(const std::vector<const Raster*>& fittedImages, const std::vector<int>& grids) {
  const int count = static_cast<int>(fittedImages.size());
  const int columns = vfxSheetColumns(count);
  const int rows = (count + columns - 1) / columns;
  const int tile = vfxSheetTile(count);
  const int pitch = tile + kSheetGap;
  Raster sheet(columns * pitch + kSheetGap, rows * pitch + kSheetGap);
  fillSheetRect(sheet, 0, 0, sheet.width, sheet.height, kSheetColor);
  // Tiles of 512 and 504 get scale 3, tiles of 376 get 2.
  const int labelScale = std::max(2, static_cast<int>(std::round(tile / 170.0)));
  for (int i = 0; i < count; ++i) {
    const int left = kSheetGap + pitch * (i % columns), top = kSheetGap + pitch * (i / columns);
    fillSheetRect(sheet, left, top, left + tile, top + tile, kTileColor);
    const Raster& fitted = *fittedImages[static_cast<size_t>(i)];
    const int ix = left + (tile - fitted.width) / 2, iy = top + (tile - fitted.height) / 2;
    for (int y = 0; y < fitted.height; ++y) {
      // This copy doesn't clip as fillSheetRect does, so no image may be larger than its tile.
      std::copy_n(fitted.at(0, y), static_cast<size_t>(fitted.width) * 4, sheet.at(ix, iy + y));
    }
    // Images past the end of grids count as 0, and 0 or 1 draws no lines. Offsets are measured in
    // the fitted image, not the tile: 512 wide with g = 4 gives 128, 256 and 384.
    const int g = i < static_cast<int>(grids.size()) ? grids[static_cast<size_t>(i)] : 0;
    for (int j = 1; j < g; ++j) {
      const int lx = ix + fitted.width * j / g, ly = iy + fitted.height * j / g;
      fillSheetRect(sheet, lx, iy, lx + 1, iy + fitted.height, kCellLineColor);
      fillSheetRect(sheet, ix, ly, ix + fitted.width, ly + 1, kCellLineColor);
    }
    // Stamped last, so that no cell line crosses the number.
    stampVFXLabel(sheet, fmt::format("{}", i + 1), labelScale, left, top);
  }
  return sheet;
}

}  // namespace kavrino::media
