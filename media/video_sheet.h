// Contact sheets and single frames of a video as the agent receives them: the sheet's
// grid, numbered and time-labelled tiles on a dark background, and JPEGs of at most
// 500,000 bytes. Pure; safe on any task (a sheet raster belongs to one call).
#pragma once

#include <string>

#include "base/error.h"
#include "base/image/image.h"

namespace kavrino::media {

inline constexpr int kVideoSheetSide = 1536;
inline constexpr int kVideoSheetGap = 6;
inline constexpr int kVideoSingleSide = 1024;
inline constexpr size_t kVideoJPEGBudget = 500'000;

struct videoSheetLayout {
  int Columns = 1;
  int Rows = 1;
  int TileW = 1;
  int TileH = 1;
  int Width = 1;
  int Height = 1;

  struct Point {
    int x = 0;
    int y = 0;
  };
  // Top-left corner of tile i, left to right, then top to bottom.
  Point tileOrigin(int i) const;
};

// The grid of n frames of a w x h video; frames are never enlarged.
videoSheetLayout layoutVideoSheet(int frames, int width, int height);
// A raster of the sheet's size filled with the background colour.
base::image::Raster newVideoSheet(const videoSheetLayout& layout);
// Copies the frame centred into tile index and stamps "<index+1> <time>" at its corner.
void drawVideoTile(base::image::Raster& sheet, const videoSheetLayout& layout, int index, double time,
                   const base::image::Raster& frame);
// "3 12.5s"; the time alone for a number of 0 or less.
std::string videoFrameLabel(int number, double time);
// The label's pixel scale for an image or tile this wide: width / 170, at least 2.
int videoLabelScale(int width);
// Stamps the time at the top-left corner of a single frame.
void labelVideoFrame(base::image::Raster& frame, double time);
// A JPEG within 500,000 bytes: the quality ladder 80, 72, 64, 56, then smaller by a
// quarter per pass down to a longest side of 256.
// The longest side of the next, smaller try after one that did not fit; 0: give up.
int nextVideoImageSide(int longest);
base::Result<std::string> encodeVideoImage(const base::image::Raster& image);

}  // namespace kavrino::media
