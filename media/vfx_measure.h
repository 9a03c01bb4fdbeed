// Measuring one effect texture: its background, which pixels carry the shape, how much of
// the image they cover, how soft their edges are, their mean colour and whether they touch
// the border; and the plain-language findings that say how a Roblox emitter will show it.
//
// Stateless; safe on any task.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/image/image.h"

namespace kavrino::media {

struct VFXTextureStats {
  int width = 0;
  int height = 0;
  std::string background;      // "transparent", "black" or "other"
  std::vector<uint8_t> drawn;  // width × height flags, index x + width·y; 1 is drawn
  double coverage = 0;         // drawn ÷ all pixels
  double softShare = 0;        // soft drawn ÷ drawn
  bool touchesEdge = false;    // a drawn pixel within 2 pixels of the border
  bool opaque = true;          // every pixel has alpha 255
  std::array<double, 3> meanColor{};  // weighted mean red, green, blue of drawn pixels
};

// From the four corners: all alpha ≤ 8 "transparent", else all brightest channel ≤ 8
// "black", else (or an empty image) "other".
std::string vfxBackground(const base::image::Raster& image);
// One pass over the pixels.
VFXTextureStats measureVFXTexture(const base::image::Raster& image);
// Separate 4-connected pieces of set flags of at least max(4, width·height ÷ 2000) pixels.
int countPieces(const uint8_t* flags, int width, int height);
// One rectangle of drawn flags whose rows lie stride apart (a flipbook cell): its set
// flags, whether one lies within margin of the rectangle's border, and its pieces as
// countPieces counts them.
struct VFXCellScan {
  uint64_t drawn = 0;
  bool nearEdge = false;
  int pieces = 0;
};
VFXCellScan scanVFXCell(const uint8_t* flags, size_t stride, int width, int height, int margin);
// The findings, in report order.
std::vector<std::string> vfxTextureFindings(bool isFlipbook, const VFXTextureStats& stats);
// A share as a percentage: "<1%" above 0 and below 0.01, else whole percent.
std::string vfxPercent(double share);

}  // namespace kavrino::media
