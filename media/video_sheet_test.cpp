/*
 * Pins the sheet's geometry, label sizes, tile drawing and JPEG shrinking to worked numbers. It
 * runs on rasters made in memory, so it needs neither a video nor ffmpeg.
 */
#include "media/video_sheet.h"

#include <gtest/gtest.h>

#include <random>

#include "base/image/image.h"
#include "media/frame_extract.h"

namespace video_sheet_test {

using namespace kavrino;
using namespace kavrino::media;
using base::image::Raster;

TEST(VideoSheet, LayoutTable) {
  struct Case {
    int frames, w, h;
    int cols, rows, tileW, tileH, width, height;
  };
  // The portrait rows mirror the landscape ones: wide videos are limited by the sheet's width,
  // tall ones mostly by its height. The 0x0 video is treated as 1x1, and its 1-pixel tile with
  // gaps gives 6 + 1 + 6 = 13.
  for (const Case& c : std::vector<Case>{
           {2, 1920, 1080, 2, 1, 759, 427, 1536, 439},
           {4, 1920, 1080, 2, 2, 759, 427, 1536, 872},
           {9, 1920, 1080, 3, 3, 504, 284, 1536, 876},
           {16, 1920, 1080, 4, 4, 376, 212, 1534, 878},
           {24, 1920, 1080, 5, 5, 300, 169, 1536, 881},
           {2, 1080, 1920, 2, 1, 759, 1349, 1536, 1361},
           {4, 1080, 1920, 2, 2, 427, 759, 872, 1536},
           {9, 1080, 1920, 3, 3, 284, 504, 876, 1536},
           {16, 1080, 1920, 4, 4, 212, 376, 878, 1534},
           {24, 1080, 1920, 5, 5, 169, 300, 881, 1536},
           {5, 320, 240, 3, 2, 320, 240, 984, 498},   // never enlarged
           {11, 320, 240, 4, 3, 320, 240, 1310, 744},
           {1, 0, 0, 1, 1, 1, 1, 13, 13},
       }) {
    auto l = layoutVideoSheet(c.frames, c.w, c.h);
    EXPECT_EQ((std::vector<int>{l.Columns, l.Rows, l.TileW, l.TileH, l.Width, l.Height}),
              (std::vector<int>{c.cols, c.rows, c.tileW, c.tileH, c.width, c.height}))
        << c.frames << " frames of " << c.w << "x" << c.h;
  }
  auto l = layoutVideoSheet(5, 320, 240);
  // Tile 4 in three columns is column 1, row 1, so one tile and gap are added each way: 320 + 6
  // and 240 + 6.
  EXPECT_EQ(l.tileOrigin(4).x, 6 + 326);
  EXPECT_EQ(l.tileOrigin(4).y, 6 + 246);
}

TEST(VideoSheet, FitAndLabelScale) {
  EXPECT_EQ(fitVideoSize(1920, 1080, 1024, 1024), (VideoSize{1024, 576}));
  EXPECT_EQ(fitVideoSize(640, 480, 1024, 1024), (VideoSize{640, 480}));
  // The height limits here: 1080 * 284 / 1920 is 159.75, rounded to 160.
  EXPECT_EQ(fitVideoSize(1080, 1920, 504, 284), (VideoSize{160, 284}));
  // A side of 0 has no shape to keep, so the whole box comes back; in the next line a side that
  // would round to 0 stays at 1.
  EXPECT_EQ(fitVideoSize(0, 480, 300, 200), (VideoSize{300, 200}));
  EXPECT_EQ(fitVideoSize(4000, 1, 100, 100), (VideoSize{100, 1}));
  // 504 / 170 is 2.96 and rounds to 3, while 100 / 170 would round to 1 and is raised to the
  // minimum of 2.
  for (auto [width, scale] : std::vector<std::pair<int, int>>{{759, 4}, {504, 3}, {1024, 6}, {320, 2}, {100, 2}}) {
    EXPECT_EQ(videoLabelScale(width), scale) << width;
  }
  EXPECT_EQ(videoFrameLabel(3, 12.5), "3 12.5s");
  EXPECT_EQ(videoFrameLabel(0, 75), "75.0s");
}

TEST(VideoSheet, TilesAreCentredOnTheBackground) {
  auto l = layoutVideoSheet(2, 40, 20);  // tiles of the video's own size
  Raster sheet = newVideoSheet(l);
  Raster frame(20, 20);  // narrower than its tile: centred
  for (size_t i = 0; i < frame.pixels.size(); i += 4) {
    frame.pixels[i] = 200;
    frame.pixels[i + 3] = 255;
  }
  drawVideoTile(sheet, l, 1, 1.0, frame);
  auto origin = l.tileOrigin(1);
  // The 20-wide frame sits 10 pixels into its 40-wide tile, so this is its last column. The bottom
  // row is sampled because the label is stamped at the top-left corner.
  const uint8_t* inside = sheet.at(origin.x + 10 + 19, origin.y + 19);
  EXPECT_EQ(inside[0], 200);
  // One pixel left of the frame the background must be untouched.
  const uint8_t* left = sheet.at(origin.x + 9, origin.y + 19);
  EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}), (std::vector<int>{10, 10, 12, 255}));
  // Only tile 1 was drawn, so tile 0 still shows the background.
  const uint8_t* firstTile = sheet.at(l.tileOrigin(0).x + 30, l.tileOrigin(0).y + 15);
  EXPECT_EQ(firstTile[0], 10);
}

TEST(VideoSheet, JPEGLadderShrinksToTheFloor) {
  std::vector<int> sides{1536};
  for (int s = nextVideoImageSide(1536); s != 0; s = nextVideoImageSide(s)) sides.push_back(s);
  // 0.75 * 486 is 364.5 and is cut to 364, not rounded.
  EXPECT_EQ(sides, (std::vector<int>{1536, 1152, 864, 648, 486, 364, 273, 256}));

  // Noise never compresses: a full sheet of it still comes back within the budget.
  Raster noise(1536, 881);
  // A fixed seed gives the same noise on each run.
  std::mt19937 rng(7);
  for (auto& b : noise.pixels) b = static_cast<uint8_t>(rng());
  auto jpeg = encodeVideoImage(noise);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().text();
  EXPECT_LE(jpeg->size(), kVideoJPEGBudget);
  auto header = base::image::readHeader(*jpeg);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->format, "jpeg");
  // A narrower picture shows that lower quality alone didn't do and the image was scaled.
  EXPECT_LT(header->width, 1536);
}

}  // namespace video_sheet_test
