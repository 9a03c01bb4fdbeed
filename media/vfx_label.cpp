/*
 * Draws short text into an image with a bitmap font held in a fixed table. The text is split into
 * code points, one black rectangle is filled for the whole label, and then a white square for each
 * lit glyph cell goes over it, so the box must come first. All drawing goes through one clipped
 * rectangle fill.
 */
#include "media/vfx_label.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace kavrino::media {
namespace {

// Fills [x0, x1) × [y0, y1), clipped to the image, with an opaque grey level.
void fillLabelRect(base::image::Raster& image, int x0, int y0, int x1, int y1, uint8_t level) {
  // Clipping may leave an end at or below its start; the loops then don't run, so a rectangle
  // wholly off the image writes nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, image.width);
  y1 = std::min(y1, image.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = image.at(x, y);
      p[0] = p[1] = p[2] = level;
      p[3] = 255;
    }
  }
}

// Code points of text; each byte that starts no well-formed sequence counts as one.
std::vector<char32_t> labelCodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto [len, cp] = base::decodeUTF8(text, i);
    if (len == 0) {
      // U+FFFD has no glyph, so a bad byte shows as a blank; stepping a single byte lets decoding
      // resume right after it.
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

}  // namespace

const std::map<char32_t, VFXGlyph>& vfxLabelGlyphs() {
  static const std::map<char32_t, VFXGlyph> glyphs = {
      {U'0', {"111", "101", "101", "101", "111"}}, {U'1', {"010", "110", "010", "010", "111"}},
      {U'2', {"111", "001", "111", "100", "111"}}, {U'3', {"111", "001", "111", "001", "111"}},
      {U'4', {"101", "101", "111", "001", "001"}}, {U'5', {"111", "100", "111", "001", "111"}},
      {U'6', {"111", "100", "111", "101", "111"}}, {U'7', {"111", "001", "001", "001", "001"}},
      {U'8', {"111", "101", "111", "101", "111"}}, {U'9', {"111", "101", "111", "001", "111"}},
      {U'R', {"110", "101", "110", "101", "101"}}, {U'S', {"011", "100", "010", "001", "110"}},
      {U's', {"000", "011", "110", "001", "110"}}, {U'.', {"000", "000", "000", "000", "010"}},
      {U'-', {"000", "000", "111", "000", "000"}}, {U' ', {"000", "000", "000", "000", "000"}},
  };
  return glyphs;
}

void stampVFXLabel(base::image::Raster& image, std::string_view text, int scale, int x, int y) {
  const std::vector<char32_t> chars = labelCodePoints(text);
  const int s = scale;
  const int n = static_cast<int>(chars.size());
  // The extra 3s is the 2s left margin plus s, which joins the last advance's gap of s to make a
  // 2s right margin. Empty text still gets a 3s × 9s box.
  fillLabelRect(image, x, y, x + 3 * s + 4 * s * n, y + 9 * s, 0);
  const auto& glyphs = vfxLabelGlyphs();
  for (int i = 0; i < n; ++i) {
    auto it = glyphs.find(chars[static_cast<size_t>(i)]);
    if (it == glyphs.end()) continue;
    for (int j = 0; j < 5; ++j) {
      for (int k = 0; k < 3; ++k) {
        if (it->second[static_cast<size_t>(j)][static_cast<size_t>(k)] != '1') continue;
        // With s = 2 and x = y = 0, the first glyph's top middle cell (j = 0, k = 1) starts at px
        // = 4 + 0 + 2 = 6, py = 4.
        int px = x + 2 * s + 4 * s * i + s * k;
        int py = y + 2 * s + s * j;
        fillLabelRect(image, px, py, px + s, py + s, 255);
      }
    }
  }
}

}  // namespace kavrino::media
