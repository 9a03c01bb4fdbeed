/*
 * Pins the contact sheet's layout, blending and scaling to exact numbers worked out by hand. The
 * tests build small rasters in memory, run them through the public functions and read back single
 * pixels, mostly in pairs on either side of an edge. A change to the gap, the tile limit, a colour
 * or the rounding therefore shows up here as a changed coordinate or value.
 */
#include "media/vfx_sheet.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace vfx_sheet_test {

using kavrino::base::image::Raster;
using namespace kavrino::media;

Raster filled(int w, int h, std::array<uint8_t, 4> rgba) {
  Raster r(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) std::copy(rgba.begin(), rgba.end(), r.at(x, y));
  }
  return r;
}

// Returns a copy of the pixel, so it can be called on a temporary Raster.
std::array<int, 4> px(const Raster& r, int x, int y) {
  const uint8_t* p = r.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

TEST(VFXSheet, LayoutByCount) {
  struct Case {
    int count, columns, width, height;
  };
  // Each side is count × (tile + 6) + 6. Seven textures: 4 columns of 376 give 4 · 382 + 6 = 1534,
  // and 2 rows give 770.
  for (const Case& c : std::vector<Case>{{1, 1, 524, 524},
                                         {2, 2, 1042, 524},
                                         {3, 3, 1536, 516},
                                         {4, 2, 1042, 1042},
                                         {6, 3, 1536, 1026},
                                         {7, 4, 1534, 770},
                                         {9, 3, 1536, 1536},
                                         {12, 4, 1534, 1152}}) {
    EXPECT_EQ(vfxSheetColumns(c.count), c.columns) << c.count;
    // The 2 × 2 size has no effect on the sheet's size, which follows from the count alone.
    std::vector<Raster> images(static_cast<size_t>(c.count), filled(2, 2, {255, 255, 255, 255}));
    std::vector<const Raster*> refs;
    for (const auto& i : images) refs.push_back(&i);
    Raster sheet = composeVFXTextureSheet(refs, {});
    EXPECT_EQ(sheet.width, c.width) << c.count;
    EXPECT_EQ(sheet.height, c.height) << c.count;
  }
  EXPECT_EQ(vfxSheetColumns(0), 1);
  EXPECT_EQ(vfxSheetColumns(30), 4);
}

TEST(VFXSheet, FlatteningAndFitting) {
  Raster red = filled(1, 1, {255, 0, 0, 128});
  EXPECT_EQ(px(compositeOnBackground(red), 0, 0), (std::array<int, 4>{138, 10, 13, 255}));
  // At alpha 0 the white under it must not show through.
  EXPECT_EQ(px(compositeOnBackground(filled(1, 1, {255, 255, 255, 0})), 0, 0), (std::array<int, 4>{22, 22, 28, 255}));

  struct Case {
    int w, h, size, nw, nh;
  };
  for (const Case& c : std::vector<Case>{{256, 64, 512, 512, 128},
                                         {4096, 1024, 512, 512, 128},
                                         {4, 8, 5, 3, 5},  // 2.5 rounds away from zero
                                         {1000, 1, 10, 10, 1}}) {
    Raster out = resizeNRGBA(filled(c.w, c.h, {9, 9, 9, 255}), c.size);
    EXPECT_EQ(out.width, c.nw) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.nh) << c.w << "x" << c.h;
  }
  // Box averages drop the remainder; enlarging repeats pixels.
  Raster two = filled(2, 1, {0, 0, 0, 255});
  two.at(1, 0)[0] = 255;
  two.at(1, 0)[1] = 4;
  // The averages are (0 + 255) / 2 = 127 and (0 + 4) / 2 = 2.
  EXPECT_EQ(px(resizeNRGBA(two, 1), 0, 0), (std::array<int, 4>{127, 2, 0, 255}));
  Raster up = resizeNRGBA(two, 4);
  EXPECT_EQ(up.width, 4);
  // The height becomes 2, so row 1 repeats the only source row, and columns 0 and 1 both come from
  // source column 0.
  EXPECT_EQ(px(up, 1, 1), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(up, 2, 0), (std::array<int, 4>{255, 4, 0, 255}));

  // The one-pass tile fit gives the same pixels as flattening, then fitting.
  Raster noisy(37, 23);
  // A fixed seed gives the same noise, alpha included, on every run.
  std::mt19937 rng(5);
  for (auto& v : noisy.pixels) v = static_cast<uint8_t>(rng());
  // Sizes 1, 8 and 23 shrink the 37-pixel width and 50 enlarges it, so both kinds of span are
  // compared.
  for (int size : {1, 8, 23, 50}) {
    EXPECT_EQ(fitOnVFXTile(noisy, size).pixels, resizeNRGBA(compositeOnBackground(noisy), size).pixels) << size;
  }
}

TEST(VFXSheet, TilesImagesCellLinesAndLabels) {
  const std::array<int, 4> sheetColor{10, 10, 12, 255}, tileColor{22, 22, 28, 255}, line{90, 90, 115, 255},
      white{255, 255, 255, 255}, black{0, 0, 0, 255};
  // One wide texture: enlarged to 512 × 128, 192 pixels below the tile's top.
  Raster wide = filled(256, 64, {255, 255, 255, 255});
  Raster sheet = composeVFXTextureSheet({&wide}, {0});
  EXPECT_EQ(px(sheet, 0, 0), sheetColor);
  EXPECT_EQ(px(sheet, 100, 6 + 191), tileColor);
  EXPECT_EQ(px(sheet, 100, 6 + 192), white);
  EXPECT_EQ(px(sheet, 100, 6 + 319), white);
  EXPECT_EQ(px(sheet, 100, 6 + 320), tileColor);
  // The tile covers x from 6 to 517, so 518 is the first pixel of the right gap.
  EXPECT_EQ(px(sheet, 518, 300), sheetColor);
  // The label "1" at scale 3: a 21 × 27 black box at (6, 6).
  EXPECT_EQ(px(sheet, 6, 6), black);
  EXPECT_EQ(px(sheet, 6 + 20, 6 + 26), black);
  EXPECT_EQ(px(sheet, 6 + 21, 6 + 10), tileColor);
  EXPECT_EQ(px(sheet, 6 + 6 + 3, 6 + 6), white);  // the top cell of the "1"

  // A 4 × 4 flipbook: lines 128, 256 and 384 pixels into the image, both ways.
  Raster book = filled(64, 64, {0, 0, 0, 0});
  // The transparent texture flattens to the tile colour, so only the lines stand out. The second
  // tile starts at 6 + 518 = 524.
  Raster lined = composeVFXTextureSheet({&book, &book}, {4, 1});
  for (int at : {128, 256, 384}) {
    EXPECT_EQ(px(lined, 6 + at, 300), line) << at;
    EXPECT_EQ(px(lined, 300, 6 + at), line) << at;
    EXPECT_EQ(px(lined, 6 + 524 - 6 + at, 300), tileColor) << "grid 1 has none";
  }
  // One pixel before the first line, which shows that the lines are not shifted left or thicker on
  // that side.
  EXPECT_EQ(px(lined, 6 + 127, 300), tileColor);

  // Twelve: labels at scale 2; "10" is 22 × 18 from its tile's corner (column 1, row 2).
  std::vector<const Raster*> twelve(12, &book);
  Raster many = composeVFXTextureSheet(twelve, {});
  const int x = 6 + 382, y = 6 + 2 * 382;
  EXPECT_EQ(px(many, x + 21, y + 17), black);
  EXPECT_EQ(px(many, x + 22, y + 5), tileColor);
  EXPECT_EQ(px(many, x + 5, y + 18), tileColor);
}

}  // namespace vfx_sheet_test
