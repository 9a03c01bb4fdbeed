#include "media/vfx_measure.h"

#include <fmt/format.h>

#include <algorithm>

namespace kavrino::media {
namespace {

constexpr int kVFXZeroLevel = 8;         // a channel value this low counts as zero
constexpr double kVFXSoftWeight = 230;   // a drawn pixel below this weight is soft
constexpr int kVFXUploadLimit = 1024;    // Roblox scales larger textures down on upload

int vfxBrightest(const uint8_t* p) { return std::max({p[0], p[1], p[2]}); }

}  // namespace

std::string vfxBackground(const base::image::Raster& image) {
  if (image.width <= 0 || image.height <= 0) return "other";
  const int w = image.width - 1, h = image.height - 1;
  const uint8_t* corners[4] = {image.at(0, 0), image.at(w, 0), image.at(0, h), image.at(w, h)};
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
  s.drawn.assign(static_cast<size_t>(s.width) * static_cast<size_t>(s.height), 0);
  const bool transparent = s.background == "transparent";
  uint64_t drawn = 0, soft = 0;
  double sums[3] = {0, 0, 0}, total = 0;
  for (int y = 0; y < s.height; ++y) {
    const uint8_t* row = image.at(0, y);
    uint8_t* flags = s.drawn.data() + static_cast<size_t>(y) * static_cast<size_t>(s.width);
    const bool edgeRow = y < 2 || y >= s.height - 2;
    for (int x = 0; x < s.width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      if (p[3] != 255) s.opaque = false;
      const int m = vfxBrightest(p);
      if (p[3] <= kVFXZeroLevel || (!transparent && m <= kVFXZeroLevel)) continue;
      flags[x] = 1;
      ++drawn;
      const double w = transparent ? p[3] : p[3] * static_cast<double>(m) / 255.0;
      const double f = w / 255.0;
      sums[0] += p[0] * f;
      sums[1] += p[1] * f;
      sums[2] += p[2] * f;
      total += f;
      if (w < kVFXSoftWeight) ++soft;
      if (edgeRow || x < 2 || x >= s.width - 2) s.touchesEdge = true;
    }
  }
  const uint64_t all = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
  if (all > 0) s.coverage = static_cast<double>(drawn) / static_cast<double>(all);
  if (drawn > 0) s.softShare = static_cast<double>(soft) / static_cast<double>(drawn);
  if (total > 0) {
    for (int c = 0; c < 3; ++c) s.meanColor[static_cast<size_t>(c)] = sums[c] / total;
  }
  return s;
}

int countPieces(const uint8_t* flags, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t minSize = std::max<size_t>(4, n / 2000);
  std::vector<uint8_t> seen(n, 0);
  std::vector<size_t> stack;
  int pieces = 0;
  for (size_t start = 0; start < n; ++start) {
    if (!flags[start] || seen[start]) continue;
    size_t size = 0;
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      ++size;
      const size_t x = i % static_cast<size_t>(width);
      auto visit = [&](size_t j) {
        if (flags[j] && !seen[j]) {
          seen[j] = 1;
          stack.push_back(j);
        }
      };
      if (x > 0) visit(i - 1);
      if (x + 1 < static_cast<size_t>(width)) visit(i + 1);
      if (i >= static_cast<size_t>(width)) visit(i - static_cast<size_t>(width));
      if (i + static_cast<size_t>(width) < n) visit(i + static_cast<size_t>(width));
    }
    if (size >= minSize) ++pieces;
  }
  return pieces;
}

std::string vfxPercent(double share) {
  if (share > 0 && share < 0.01) return "<1%";
  return fmt::format("{:.0f}%", share * 100);
}

std::vector<std::string> vfxTextureFindings(bool isFlipbook, const VFXTextureStats& s) {
  std::vector<std::string> out;
  const bool black = s.background == "black";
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
    const char* kind = s.softShare > 0.6   ? "soft falloff (light: glows, flares)"
                       : s.softShare > 0.2 ? "partly soft edges"
                                           : "crisp edges (drawn matter)";
    out.push_back(fmt::format("Covers {} of the {}; {} of the drawn pixels are {}: {}.", vfxPercent(s.coverage),
                              isFlipbook ? "sheet" : "image", vfxPercent(s.softShare),
                              black ? "dimmed (the additive falloff)" : "partly transparent", kind));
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
  if (isFlipbook) return out;
  if (s.width > kVFXUploadLimit || s.height > kVFXUploadLimit) {
    out.push_back(fmt::format("At {}x{} it is over Roblox's 1024 limit and is scaled down on upload.", s.width, s.height));
  }
  if (s.touchesEdge && s.background != "other") {
    out.push_back(
        "The shape runs into the image's edge, which shows as a hard straight cut on the particle: leave a few pixels "
        "of empty margin.");
  }
  return out;
}

}  // namespace kavrino::media
