/*
 * Turns a texture's pixels into statistics, and those into advice for a Roblox emitter. The
 * corners are classified first, because the background decides which pixels count as drawn and how
 * each is weighted; one pass then fills the drawn flags and the totals, and the findings are
 * chosen from these alone. Separately, a scan of a rectangle of such flags finds runs in each row
 * and merges touching runs with a union-find, which gives the drawn count, the margin contact and
 * the number of pieces.
 */
#include "media/vfx_measure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kavrino::media {
namespace {

constexpr int kVFXZeroLevel = 8;         // a channel value this low counts as zero
constexpr double kVFXSoftWeight = 230;   // a drawn pixel below this weight is soft
constexpr int kVFXUploadLimit = 1024;    // Roblox scales larger textures down on upload

int vfxBrightest(const uint8_t* p) { return std::max({p[0], p[1], p[2]}); }

// a ÷ 255 for every alpha a, the same doubles as dividing each time.
const std::array<double, 256> kVFXAlphaShare = [] {
  std::array<double, 256> share{};
  for (int a = 0; a < 256; ++a) share[static_cast<size_t>(a)] = a / 255.0;
  return share;
}();

}  // namespace

std::string vfxBackground(const base::image::Raster& image) {
  if (image.width <= 0 || image.height <= 0) return "other";
  // In an image one pixel wide or high some corners coincide, which does no harm.
  const int w = image.width - 1, h = image.height - 1;
  const uint8_t* corners[4] = {image.at(0, 0), image.at(w, 0), image.at(0, h), image.at(w, h)};
  // Alpha is tested before color: fully transparent corners usually hold black RGB too and would
  // otherwise be reported as "black".
  if (std::all_of(std::begin(corners), std::end(corners), [](const uint8_t* p) { return p[3] <= kVFXZeroLevel; })) {
    return "transparent";
  }
  if (std::all_of(std::begin(corners), std::end(corners), [](const uint8_t* p) { return vfxBrightest(p) <= kVFXZeroLevel; })) {
    return "black";
  }
  return "other";
}

VFXTextureStats measureVFXTexture(const base::image::Raster& image) {
  VFXTextureStats s;
  s.width = std::max(image.width, 0);
  s.height = std::max(image.height, 0);
  s.background = vfxBackground(image);
  // Zeroed up front, since the loop stores only the 1s; an empty image gets an empty vector.
  s.drawn.assign(static_cast<size_t>(s.width) * static_cast<size_t>(s.height), 0);
  const bool transparent = s.background == "transparent";
  uint64_t drawn = 0, soft = 0;
  double sums[3] = {0, 0, 0}, total = 0;
  // Kept in locals: the flag stores could otherwise touch any of s's fields, which would
  // then be read and written again for every pixel.
  const int width = s.width, height = s.height;
  bool opaque = true, touchesEdge = false;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image.at(0, y);
    uint8_t* flags = s.drawn.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
    // The border band is two pixels deep: in a 10-pixel-high image, rows 0, 1, 8 and 9.
    const bool edgeRow = y < 2 || y >= height - 2;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      // Tested before background pixels are skipped, because opaque covers the whole image.
      if (p[3] != 255) opaque = false;
      const int m = vfxBrightest(p);
      // Without a transparent background, near-black pixels count as background as well, whatever
      // their alpha.
      if (p[3] <= kVFXZeroLevel || (!transparent && m <= kVFXZeroLevel)) continue;
      flags[x] = 1;
      ++drawn;
      // The weight, 0 to 255, is alpha on a transparent background, otherwise alpha scaled by the
      // brightest channel. An opaque grey of 150 on black weighs 150, below 230, so it is soft; f
      // is the same weight scaled to 0 to 1.
      const double w = transparent ? p[3] : p[3] * static_cast<double>(m) / 255.0;
      const double f = transparent ? kVFXAlphaShare[p[3]] : w / 255.0;
      sums[0] += p[0] * f;
      sums[1] += p[1] * f;
      sums[2] += p[2] * f;
      total += f;
      if (w < kVFXSoftWeight) ++soft;
      if (edgeRow || x < 2 || x >= width - 2) touchesEdge = true;
    }
  }
  s.opaque = opaque;
  s.touchesEdge = touchesEdge;
  const uint64_t all = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
  if (all > 0) s.coverage = static_cast<double>(drawn) / static_cast<double>(all);
  if (drawn > 0) s.softShare = static_cast<double>(soft) / static_cast<double>(drawn);
  // Dividing by the summed weights keeps faint pixels from pulling the mean as much as strong
  // ones; with nothing drawn the mean stays 0.
  if (total > 0) {
    for (int c = 0; c < 3; ++c) s.meanColor[static_cast<size_t>(c)] = sums[c] / total;
  }
  return s;
}

namespace {

// Pieces are joined from runs of set flags, row by row: a run joins every run above it that
// it overlaps (4-connected), so the work grows with the runs, not with the pixels.
class VFXRunPieces {
 public:
  // Each run starts as its own root, and the index returned stays valid as an id after later
  // joins, though it may no longer be the root.
  uint32_t add(uint64_t length) {
    parent_.push_back(static_cast<uint32_t>(parent_.size()));
    size_.push_back(length);
    return parent_.back();
  }
  void join(uint32_t a, uint32_t b) {
    a = root(a), b = root(b);
    // Two runs can already be connected through an earlier row, as in a ring; joining them again
    // would count their pixels twice.
    if (a == b) return;
    // Hanging the smaller piece under the larger keeps the parent chains short.
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }
  int countAtLeast(uint64_t minSize) {
    int pieces = 0;
    // Only a root's size is kept up to date, so other entries are passed over and each piece
    // counts once.
    for (uint32_t i = 0; i < parent_.size(); ++i) pieces += parent_[i] == i && size_[i] >= minSize;
    return pieces;
  }

 private:
  // Points entries at their grandparents on the way up, so later lookups are shorter; it loops
  // rather than recurses, so a huge piece can't exhaust the stack.
  uint32_t root(uint32_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  std::vector<uint32_t> parent_;
  std::vector<uint64_t> size_;
};

struct VFXRun {
  int from, to;  // [from, to)
  uint32_t piece;
};

// The next index at or after x below end whose flag is set (want true) or clear (want
// false); eight flags at a time over the long stretches.
int vfxNextFlag(const uint8_t* row, int x, int end, bool want) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (x + 8 <= end) {
    uint64_t w;
    // memcpy because row + x may not be aligned for a 64-bit read; the loop condition keeps all
    // eight bytes below end.
    std::memcpy(&w, row + x, 8);
    const bool allClear = w == 0;
    // The expression is nonzero exactly when some byte of w is zero, so allSet holds for any
    // nonzero flag values, not just 1.
    const bool allSet = ((w - kOnes) & ~w & kHighs) == 0;
    if (want ? !allClear : !allSet) break;
    x += 8;
  }
  while (x < end && (row[x] != 0) != want) ++x;
  return x;
}

}  // namespace

VFXCellScan scanVFXCell(const uint8_t* flags, size_t stride, int width, int height, int margin) {
  VFXCellScan scan;
  if (width <= 0 || height <= 0) return scan;
  const uint64_t n = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // A 100 × 100 cell needs pieces of 10000 / 2000 = 5 pixels; in a 10 × 10 cell the quotient is 0
  // and the floor of 4 applies.
  const uint64_t minSize = std::max<uint64_t>(4, n / 2000);
  VFXRunPieces pieces;
  std::vector<VFXRun> above, here;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = flags + static_cast<size_t>(y) * stride;
    const bool edgeRow = y < margin || y >= height - margin;
    here.clear();
    size_t overlap = 0;  // the first run above that may still meet a run of this row
    for (int x = vfxNextFlag(row, 0, width, true); x < width; x = vfxNextFlag(row, x, width, true)) {
      const int to = vfxNextFlag(row, x, width, false);
      const uint32_t piece = pieces.add(static_cast<uint64_t>(to - x));
      scan.drawn += static_cast<uint64_t>(to - x);
      // to is exclusive, so the run's last pixel is to - 1: with width 10 and margin 2, a run
      // ending at to = 9 covers column 8 and counts. A margin of 0 never sets nearEdge.
      if (edgeRow || x < margin || to > width - margin) scan.nearEdge = true;
      while (overlap < above.size() && above[overlap].to <= x) ++overlap;
      // Runs join only when they share a column: [0, 2) above [2, 4) touches at a corner and stays
      // apart. overlap itself doesn't advance here, because a long run above may also meet the
      // next run of this row.
      for (size_t k = overlap; k < above.size() && above[k].from < to; ++k) pieces.join(piece, above[k].piece);
      here.push_back({x, to, piece});
      x = to;
    }
    // This row becomes the one above; the old buffer is cleared at the next row and its memory
    // reused.
    std::swap(above, here);
  }
  scan.pieces = pieces.countAtLeast(minSize);
  return scan;
}

int countPieces(const uint8_t* flags, int width, int height) {
  // A negative width would wrap to a huge stride, so it is raised to 0; the scan then returns no
  // pieces.
  return scanVFXCell(flags, static_cast<size_t>(std::max(width, 0)), width, height, 0).pieces;
}

std::string vfxPercent(double share) {
  if (share > 0 && share < 0.01) return "<1%";
  // Rounds exact halves to even: 0.125 gives "12%" and 0.375 gives "38%".
  return fmt::format("{:.0f}%", share * 100);
}

std::vector<std::string> vfxTextureFindings(bool isFlipbook, const VFXTextureStats& s) {
  std::vector<std::string> out;
  const bool black = s.background == "black";
  // The branches exclude one another, so coverage and softness are reported only when the
  // background is clear and something is drawn.
  if (s.background == "other" && s.opaque) {
    out.push_back(
        "It has no transparency and its corners aren't black, so it draws as a solid square: put the shape in alpha "
        "(white RGB, shape in alpha), or draw it bright on black for additive blending (LightEmission 1).");
  } else if (s.background == "other") {
    out.push_back(
        "Its corners are neither transparent nor black, so it has no clear background: use a transparent background "
        "for alpha blending, or black for additive (LightEmission 1).");
  } else if (s.coverage == 0) {
    out.push_back(black ? "Nothing is drawn: it is all black." : "Nothing is drawn: it is fully transparent.");
  } else {
    // Both limits are strict: a soft share of exactly 0.2 is still crisp, and 0.5 is partly soft.
    const char* kind = s.softShare > 0.6   ? "soft falloff (light: glows, flares)"
                       : s.softShare > 0.2 ? "partly soft edges"
                                           : "crisp edges (drawn matter)";
    out.push_back(fmt::format("Covers {} of the {}; {} of the drawn pixels are {}: {}.", vfxPercent(s.coverage),
                              isFlipbook ? "sheet" : "image", vfxPercent(s.softShare),
                              black ? "dimmed (the additive falloff)" : "partly transparent", kind));
    // The strongest channel decides, so a saturated orange of (255, 120, 0) passes while a grey of
    // 150 is reported.
    if (*std::max_element(s.meanColor.begin(), s.meanColor.end()) < 200) {
      out.push_back(fmt::format(
          "Its color averages rgb({:.0f}, {:.0f}, {:.0f}), not white: emitters multiply their Color with the texture, so "
          "white takes tints best.",
          s.meanColor[0], s.meanColor[1], s.meanColor[2]));
    }
  }
  if (!isFlipbook && black) {
    out.push_back(
        "It is drawn on black with no transparency, so it is additive: set LightEmission 1 on the emitter, beam or "
        "trail so the black adds nothing (at LightEmission 0 it shows as a dark square).");
  }
  // The size and edge findings below are for single images only; a flipbook sheet leaves here.
  if (isFlipbook) return out;
  if (s.width > kVFXUploadLimit || s.height > kVFXUploadLimit) {
    out.push_back(fmt::format("At {}x{} it is over Roblox's 1024 limit and is scaled down on upload.", s.width, s.height));
  }
  // With an "other" background the picture itself usually fills the border, and a background
  // finding has already been given.
  if (s.touchesEdge && s.background != "other") {
    out.push_back(
        "The shape runs into the image's edge, which shows as a hard straight cut on the particle: leave a few pixels "
        "of empty margin.");
  }
  return out;
}

}  // namespace kavrino::media
