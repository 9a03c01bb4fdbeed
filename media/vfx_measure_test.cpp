#include "media/vfx_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vfx_measure_test {

using kavrino::base::image::Raster;
using namespace kavrino::media;

Raster filled(int w, int h, std::array<uint8_t, 4> rgba) {
  Raster r(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) std::copy(rgba.begin(), rgba.end(), r.at(x, y));
  }
  return r;
}

void put(Raster& r, int x, int y, std::array<uint8_t, 4> rgba) { std::copy(rgba.begin(), rgba.end(), r.at(x, y)); }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

const std::string kSolid =
    "It has no transparency and its corners aren't black, so it draws as a solid square: put the shape in alpha "
    "(white RGB, shape in alpha), or draw it bright on black for additive blending (LightEmission 1).";
const std::string kAdditive =
    "It is drawn on black with no transparency, so it is additive: set LightEmission 1 on the emitter, beam or trail "
    "so the black adds nothing (at LightEmission 0 it shows as a dark square).";
const std::string kEdge =
    "The shape runs into the image's edge, which shows as a hard straight cut on the particle: leave a few pixels of "
    "empty margin.";

TEST(VFXMeasure, BackgroundFromTheCorners) {
  struct Case {
    Raster image;
    std::string want;
  };
  Raster mixed = filled(3, 3, {0, 0, 0, 0});
  put(mixed, 2, 2, {0, 0, 0, 255});  // one opaque black corner: black, not transparent
  Raster bright = filled(3, 3, {0, 0, 0, 0});
  put(bright, 0, 2, {9, 0, 0, 8});  // alpha 8 is still transparent
  Raster grey = filled(1, 1, {9, 9, 9, 255});
  for (auto& c : std::vector<Case>{{filled(2, 2, {255, 255, 255, 8}), "transparent"},
                                   {mixed, "black"},
                                   {bright, "transparent"},
                                   {filled(1, 1, {8, 8, 8, 255}), "black"},
                                   {grey, "other"},
                                   {Raster(0, 5), "other"}}) {
    EXPECT_EQ(vfxBackground(c.image), c.want);
  }
}

TEST(VFXMeasure, StatsAndFindingsOfTypicalTextures) {
  // Transparent: nothing drawn, nothing touches the edge.
  auto clear = measureVFXTexture(filled(8, 8, {255, 255, 255, 0}));
  EXPECT_EQ(clear.coverage, 0);
  EXPECT_FALSE(clear.touchesEdge);
  EXPECT_FALSE(clear.opaque);
  EXPECT_EQ(joined(vfxTextureFindings(false, clear)), "Nothing is drawn: it is fully transparent.");

  // Opaque black: empty, and additive unless it is a flipbook.
  auto black = measureVFXTexture(filled(8, 8, {0, 0, 0, 255}));
  EXPECT_EQ(black.background, "black");
  EXPECT_TRUE(black.opaque);
  EXPECT_EQ(vfxTextureFindings(false, black), (std::vector<std::string>{"Nothing is drawn: it is all black.", kAdditive}));
  EXPECT_EQ(vfxTextureFindings(true, black), (std::vector<std::string>{"Nothing is drawn: it is all black."}));

  // Opaque white at 2048²: a solid square and too big, never the edge finding.
  auto white = measureVFXTexture(filled(2048, 2048, {255, 255, 255, 255}));
  EXPECT_TRUE(white.touchesEdge);
  EXPECT_EQ(vfxTextureFindings(false, white),
            (std::vector<std::string>{kSolid, "At 2048x2048 it is over Roblox's 1024 limit and is scaled down on upload."}));
  EXPECT_EQ(vfxTextureFindings(true, white), (std::vector<std::string>{kSolid}));

  // A soft white dot: 4 solid and 4 faint pixels in the middle of a 10 × 10 image.
  Raster dot = filled(10, 10, {0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) {
    put(dot, 3 + i, 4, {255, 255, 255, 255});
    put(dot, 3 + i, 5, {255, 255, 255, 229});
  }
  auto soft = measureVFXTexture(dot);
  EXPECT_DOUBLE_EQ(soft.coverage, 0.08);
  EXPECT_DOUBLE_EQ(soft.softShare, 0.5);
  EXPECT_FALSE(soft.touchesEdge);
  EXPECT_EQ(joined(vfxTextureFindings(false, soft)),
            "Covers 8% of the image; 50% of the drawn pixels are partly transparent: partly soft edges.");

  // Grey 150 on black, fully opaque: dimmed additive pixels and the colour finding.
  Raster grey = filled(10, 10, {0, 0, 0, 255});
  for (int y = 3; y < 7; ++y) {
    for (int x = 3; x < 7; ++x) put(grey, x, y, {150, 150, 150, 255});
  }
  auto g = measureVFXTexture(grey);
  EXPECT_EQ(g.background, "black");
  EXPECT_DOUBLE_EQ(g.meanColor[0], 150);
  EXPECT_EQ(vfxTextureFindings(false, g),
            (std::vector<std::string>{
                "Covers 16% of the image; 100% of the drawn pixels are dimmed (the additive falloff): soft falloff "
                "(light: glows, flares).",
                "Its color averages rgb(150, 150, 150), not white: emitters multiply their Color with the texture, "
                "so white takes tints best.",
                kAdditive}));

  // An orange mean has a channel at 255: no colour finding. A crisp pixel one in from the border touches it.
  Raster orange = filled(10, 10, {0, 0, 0, 0});
  put(orange, 1, 5, {255, 120, 0, 255});
  auto o = measureVFXTexture(orange);
  EXPECT_TRUE(o.touchesEdge);
  EXPECT_EQ(vfxTextureFindings(false, o),
            (std::vector<std::string>{
                "Covers 1% of the image; 0% of the drawn pixels are partly transparent: crisp edges (drawn matter).",
                kEdge}));
  // Two pixels in from every side does not touch it.
  for (auto [x, y] : {std::pair{2, 5}, std::pair{7, 5}, std::pair{5, 2}, std::pair{5, 7}}) {
    Raster r = filled(10, 10, {0, 0, 0, 0});
    put(r, x, y, {255, 255, 255, 255});
    EXPECT_FALSE(measureVFXTexture(r).touchesEdge) << x << "," << y;
  }

  // Corners neither transparent nor black, not opaque.
  Raster murky = filled(4, 4, {100, 100, 100, 200});
  EXPECT_EQ(vfxTextureFindings(false, measureVFXTexture(murky)),
            (std::vector<std::string>{
                "Its corners are neither transparent nor black, so it has no clear background: use a transparent "
                "background for alpha blending, or black for additive (LightEmission 1)."}));
}

TEST(VFXMeasure, PercentagesRoundTiesToEvenAndShowTinySharesAsBelowOne) {
  struct Case {
    double share;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0%"},
                                         {0.004, "<1%"},
                                         {0.0099, "<1%"},
                                         {0.01, "1%"},
                                         {0.125, "12%"},
                                         {0.375, "38%"},
                                         {1, "100%"}}) {
    EXPECT_EQ(vfxPercent(c.share), c.want) << c.share;
  }
  // 10 of 2500 pixels drawn is 0.4 %.
  Raster r = filled(50, 50, {0, 0, 0, 0});
  for (int x = 10; x < 20; ++x) put(r, x, 20, {255, 255, 255, 255});
  EXPECT_EQ(vfxTextureFindings(false, measureVFXTexture(r))[0].substr(0, 21), "Covers <1% of the ima");
}

TEST(VFXMeasure, PiecesIgnoreSpecksAndDiagonalContacts) {
  auto grid = [](int w, int h, const std::vector<std::pair<int, int>>& set) {
    std::vector<uint8_t> f(static_cast<size_t>(w * h), 0);
    for (auto [x, y] : set) f[static_cast<size_t>(x + w * y)] = 1;
    return f;
  };
  // 100 × 100: pieces need 5 pixels.
  auto big = grid(100, 100, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {50, 50}, {51, 50}, {52, 50}, {53, 50}});
  EXPECT_EQ(countPieces(big.data(), 100, 100), 1);
  // 10 × 10: 4 pixels are enough; a corner contact does not join two pieces.
  auto small = grid(10, 10, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {2, 3}, {3, 3}});
  EXPECT_EQ(countPieces(small.data(), 10, 10), 2);
  // A piece that wraps no row end: the last column and the next row's first are apart.
  auto wrap = grid(4, 4, {{3, 0}, {0, 1}, {3, 1}, {0, 2}});
  EXPECT_EQ(countPieces(wrap.data(), 4, 4), 0);
  // One piece of millions of pixels needs no deep recursion.
  std::vector<uint8_t> full(2048 * 2048, 1);
  EXPECT_EQ(countPieces(full.data(), 2048, 2048), 1);
}

// A cell read in place from a larger flag plane counts what a plain flood fill of a copy
// counts: random blobs, combs and spirals whose runs join far from where they start.
TEST(VFXMeasure, CellScanCountsAsAFloodFill) {
  auto reference = [](const std::vector<uint8_t>& f, int w, int h, int margin) {
    VFXCellScan want;
    std::vector<uint8_t> seen(f.size(), 0);
    std::vector<int> sizes;
    for (int start = 0; start < w * h; ++start) {
      if (!f[static_cast<size_t>(start)]) continue;
      const int x = start % w, y = start / w;
      ++want.drawn;
      if (y < margin || y >= h - margin || x < margin || x >= w - margin) want.nearEdge = true;
      if (seen[static_cast<size_t>(start)]) continue;
      int size = 0;
      std::vector<int> stack = {start};
      seen[static_cast<size_t>(start)] = 1;
      while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        ++size;
        for (int j : {i % w > 0 ? i - 1 : -1, i % w + 1 < w ? i + 1 : -1, i - w, i + w}) {
          if (j >= 0 && j < w * h && f[static_cast<size_t>(j)] && !seen[static_cast<size_t>(j)]) {
            seen[static_cast<size_t>(j)] = 1;
            stack.push_back(j);
          }
        }
      }
      sizes.push_back(size);
    }
    const int minSize = std::max(4, w * h / 2000);
    for (int size : sizes) want.pieces += size >= minSize;
    return want;
  };
  std::mt19937 rng(9);
  for (int round = 0; round < 60; ++round) {
    const int w = 1 + static_cast<int>(rng() % 90), h = 1 + static_cast<int>(rng() % 90), margin = static_cast<int>(rng() % 4);
    std::vector<uint8_t> cell(static_cast<size_t>(w * h), 0);
    const int shape = round % 3;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        bool set = shape == 0   ? rng() % 100 < 55
                   : shape == 1 ? (x % 4 != 3 && y % 6 != 5) || x % 8 == 0
                                : std::min({x, y, w - 1 - x, h - 1 - y}) % 2 == 0 && rng() % 50 != 0;
        cell[static_cast<size_t>(x + w * y)] = set ? 1 : 0;
      }
    }
    // The cell sits at (5, 3) of a plane 17 columns wider, whose other flags are all set.
    const int planeW = w + 17;
    std::vector<uint8_t> plane(static_cast<size_t>(planeW * (h + 6)), 1);
    for (int y = 0; y < h; ++y) std::copy_n(cell.data() + y * w, w, plane.data() + (y + 3) * planeW + 5);
    const VFXCellScan got = scanVFXCell(plane.data() + 3 * planeW + 5, static_cast<size_t>(planeW), w, h, margin);
    const VFXCellScan want = reference(cell, w, h, margin);
    EXPECT_EQ(got.drawn, want.drawn) << round;
    EXPECT_EQ(got.nearEdge, want.nearEdge) << round;
    EXPECT_EQ(got.pieces, want.pieces) << round;
    EXPECT_EQ(countPieces(cell.data(), w, h), want.pieces) << round;
  }
}

}  // namespace vfx_measure_test
