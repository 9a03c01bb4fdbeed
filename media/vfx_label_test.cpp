#include "media/vfx_label.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vfx_label_test {

using kavrino::base::image::Raster;
using namespace kavrino::media;

// A grey canvas, so the black box and the white glyphs both show against it.
Raster canvas(int w, int h) {
  Raster r(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = p[1] = p[2] = 100;
      p[3] = 255;
    }
  }
  return r;
}

// One character a pixel: '#' white, '.' black, ' ' untouched grey.
std::vector<std::string> picture(const Raster& r) {
  std::vector<std::string> rows;
  for (int y = 0; y < r.height; ++y) {
    std::string row;
    for (int x = 0; x < r.width; ++x) {
      const uint8_t* p = r.at(x, y);
      row += p[0] == 255 ? '#' : p[0] == 0 ? '.' : ' ';
      EXPECT_EQ(p[3], 255);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(VFXLabel, GlyphsSitInsideTheBoxAndUnknownCharactersKeepTheirPlace) {
  // "A" has no glyph, "é" is one character of two bytes.
  Raster r = canvas(25, 10);
  stampVFXLabel(r, "1A-\xc3\xa9", 1, 1, 0);
  EXPECT_EQ(picture(r), (std::vector<std::string>{
                            " ...................     ",
                            " ...................     ",
                            " ...#...............     ",
                            " ..##...............     ",
                            " ...#......###......     ",
                            " ...#...............     ",
                            " ..###..............     ",
                            " ...................     ",
                            " ...................     ",
                            "                         ",
                        }));
}

TEST(VFXLabel, BoxSizeFollowsScaleAndLengthAndIsClipped) {
  struct Case {
    std::string text;
    int scale, x, y;
    int boxW, boxH;  // black-or-white pixels expected from (x, y)
  };
  for (const Case& c : std::vector<Case>{{"1", 3, 6, 6, 21, 27}, {"10", 2, 4, 0, 22, 18}, {"", 2, 0, 0, 6, 18}}) {
    Raster r = canvas(60, 40);
    stampVFXLabel(r, c.text, c.scale, c.x, c.y);
    int minX = 1000, minY = 1000, maxX = -1, maxY = -1;
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        if (r.at(x, y)[0] == 100) continue;
        minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
      }
    }
    EXPECT_EQ(minX, c.x) << c.text;
    EXPECT_EQ(minY, c.y) << c.text;
    EXPECT_EQ(maxX - minX + 1, c.boxW) << c.text;
    EXPECT_EQ(maxY - minY + 1, c.boxH) << c.text;
  }
  // Scale 2 glyph cells are 2 x 2: "1"'s top cell is the middle column of row 0.
  Raster r = canvas(30, 20);
  stampVFXLabel(r, "1", 2, 0, 0);
  EXPECT_EQ(r.at(6, 4)[0], 255);
  EXPECT_EQ(r.at(7, 5)[0], 255);
  EXPECT_EQ(r.at(4, 4)[0], 0);

  // Partly or wholly off the image: only the visible part is drawn, nothing else moves.
  Raster small = canvas(4, 4);
  stampVFXLabel(small, "88", 2, -3, -3);
  stampVFXLabel(small, "88", 2, 100, 100);
  EXPECT_EQ(small.at(3, 3)[0], 0);
}

TEST(VFXLabel, GlyphTableHasTheFont) {
  const auto& g = vfxLabelGlyphs();
  EXPECT_EQ(g.size(), 16u);
  EXPECT_EQ(g.at(U'S')[2], "010");
  EXPECT_EQ(g.at(U's')[0], "000");
  EXPECT_FALSE(g.contains(U'A'));
}

}  // namespace vfx_label_test
