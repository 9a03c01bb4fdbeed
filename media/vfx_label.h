// Number and time labels stamped on texture and video sheets with a tiny built-in pixel
// font: white glyphs of 3 x 5 cells in a black box, so a label reads on any picture.
//
// The glyph table is built once and only read afterwards; safe on any task.
#pragma once

#include <array>
#include <map>
#include <string_view>

#include "base/image/image.h"

namespace kavrino::media {

// Five rows, top to bottom, of three "0"/"1" cells, left to right; "1" is lit.
using VFXGlyph = std::array<std::string_view, 5>;

// The font: the digits, "R", "S", "s", ".", "-" and the space.
const std::map<char32_t, VFXGlyph>& vfxLabelGlyphs();

// Draws text at scale s with its box's top-left corner at (x, y), in place: a black box
// of (3s + 4s·n) × 9s for n characters (code points), each glyph 3s × 5s with an advance
// of 4s inside a 2s margin. A character without a glyph stays blank but keeps its place.
// Every fill replaces pixels and is clipped to the image.
void stampVFXLabel(base::image::Raster& image, std::string_view text, int scale, int x, int y);

}  // namespace kavrino::media
