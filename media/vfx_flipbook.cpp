/*
 * Judges whether a picture works as a flipbook sheet and proposes particle settings for it. An
 * optional JSON note beside the sheet supplies claims such as grid, padding, loop and speed; the
 * analysis weighs them against the per-pixel drawn flags in the stats, picks a grid and walks its
 * cells in play order. Problems don't stop the analysis unless no grid can be used, and then the
 * settings stay unset. The text lines are built from analysis and note together, so both must
 * belong to the same sheet.
 */
#include "media/vfx_flipbook.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "media/vfx_inputs.h"

namespace kavrino::media {
namespace {

constexpr size_t kMaxRenderSeconds = 64;
constexpr int kFlipbookSide = 1024;
constexpr int kMaxFramerate = 30;

// ^[A-Za-z0-9_][A-Za-z0-9_ .-]{0,39}$
bool plainEngineName(const std::string& s) {
  if (s.empty() || s.size() > 40) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!word(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return word(c) || c == ' ' || c == '.' || c == '-'; });
}

double roundHalfAway(double v) { return std::round(v); }

// Whether two cells hold the same pixel bytes, each read row by row, compared where they
// lie. Cells of one sheet differ in size by a pixel at most, so two of the same area but
// another shape are rare: those are copied out and compared as byte sequences.
bool sameCellPixels(const base::image::Raster& image, int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  if (static_cast<int64_t>(aw) * ah != static_cast<int64_t>(bw) * bh) return false;
  const size_t rowBytes = static_cast<size_t>(aw) * 4;
  // Equal area and equal width mean equal height, so ah serves for both cells.
  if (aw == bw) {
    for (int y = 0; y < ah; ++y) {
      if (std::memcmp(image.at(ax, ay + y), image.at(bx, by + y), rowBytes) != 0) return false;
    }
    return true;
  }
  // Joins the rows without breaks, so cells of 127 x 128 and 128 x 127 can be compared as one run
  // of bytes.
  auto copy = [&](int x, int y0, int w, int h) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int y = 0; y < h; ++y) out.insert(out.end(), image.at(x, y0 + y), image.at(x, y0 + y) + static_cast<size_t>(w) * 4);
    return out;
  };
  return copy(ax, ay, aw, ah) == copy(bx, by, bw, bh);
}

}  // namespace

std::string vfxFlipbookNotePath(const std::string& sheetPath) {
  constexpr std::string_view kSheet = ".flipbook.png";
  const std::string name = base::baseName(sheetPath);
  // Only the comparison ignores case. ASCII lowering keeps the length, so the ending can be cut by
  // count: "fx/Fire.FLIPBOOK.PNG" gives "fx/Fire.flipbook.json". Another ending gives an empty
  // path, which means no note.
  if (!base::endsWith(base::toLowerAscii(name), kSheet)) return "";
  return sheetPath.substr(0, sheetPath.size() - kSheet.size()) + ".flipbook.json";
}

VFXFlipbookNote readVFXFlipbookNote(const std::string& sheetPath) {
  VFXFlipbookNote note;
  const std::string path = vfxFlipbookNotePath(sheetPath);
  struct stat st {};
  // A missing note is a normal case and isn't reported. A link isn't followed by lstat, so even a
  // dangling one counts as present and goes on to the read.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return note;
  const std::string name = base::baseName(path);
  auto text = readVFXContained(path, kVFXNoteByteLimit);
  if (!text) {
    note.problem = fmt::format("{} was not read: {}.", name, text.error().text());
    return note;
  }
  auto parsed = base::parseJson(*text);
  if (!parsed || !parsed->is_object()) {
    note.problem = name + " was not read: it isn't a JSON object.";
    return note;
  }
  const base::Json& j = *parsed;
  // Kept as a floating-point number, so that a claim such as 3 or 4.5 can be quoted back; the
  // analysis decides whether it is usable.
  if (auto it = j.find("grid"); it != j.end() && it->is_number()) {
    note.claimedGrid = it->get<double>();
    note.claimedBy = name;
  }
  if (auto it = j.find("padding"); it != j.end() && it->is_number()) note.padding = it->get<double>();
  // Left unset when absent, because the analysis treats unknown differently from false.
  if (auto it = j.find("loop"); it != j.end() && it->is_boolean()) note.loop = it->get<bool>();
  if (auto it = j.find("fps"); it != j.end() && it->is_number() && it->get<double>() > 0) note.fps = it->get<double>();
  if (auto it = j.find("renderSeconds"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (note.renderSeconds.size() == kMaxRenderSeconds) break;
      if (v.is_number()) note.renderSeconds.push_back(v.get<double>());
    }
  }
  if (auto it = j.find("engine"); it != j.end() && it->is_string() && plainEngineName(it->get<std::string>())) {
    note.engine = it->get<std::string>();
  }
  note.name = name;
  return note;
}

bool vfxGutterClear(const std::vector<uint8_t>& drawn, int width, int height, int n) {
  // A sheet or grid without area counts as clear, so callers rule out cells that are too small
  // before they ask.
  if (width <= 0 || height <= 0 || n <= 0) return true;
  auto columnClear = [&](int x) {
    if (x < 0 || x >= width) return true;
    for (int y = 0; y < height; ++y) {
      if (drawn[static_cast<size_t>(x) + static_cast<size_t>(width) * static_cast<size_t>(y)]) return false;
    }
    return true;
  };
  auto rowClear = [&](int y) {
    if (y < 0 || y >= height) return true;
    const uint8_t* row = drawn.data() + static_cast<size_t>(width) * static_cast<size_t>(y);
    return std::none_of(row, row + width, [](uint8_t f) { return f != 0; });
  };
  for (int i = 1; i < n; ++i) {
    // Looks at the lines on both sides of each inner boundary: for 1024 and n = 4, columns 255 and
    // 256, 511 and 512, 767 and 768, and the same rows.
    const int x = width * i / n, y = height * i / n;
    if (!columnClear(x - 1) || !columnClear(x) || !rowClear(y - 1) || !rowClear(y)) return false;
  }
  return true;
}

VFXFlipbookAnalysis analyzeVFXFlipbook(const base::image::Raster& image, const VFXTextureStats& stats,
                                       const VFXFlipbookNote& note) {
  VFXFlipbookAnalysis a;
  a.width = stats.width;
  a.height = stats.height;
  a.background = stats.background;
  const int W = a.width, H = a.height;
  if (W != kFlipbookSide || H != kFlipbookSide) {
    a.problems.push_back(fmt::format(
        "The sheet is {} x {}; make it 1024 x 1024, the size seen playing as a flipbook in Roblox.", W, H));
  }
  // Largest first: the boundaries of 2 and 4 are also boundaries of 8, so an 8 x 8 sheet with
  // clear gutters passes for all three and would be taken for 2 x 2 the other way round.
  for (int n : {8, 4, 2}) {
    if (W / n < 4 || H / n < 4) continue;
    if (vfxGutterClear(stats.drawn, W, H, n)) {
      a.gutterGrid = n;
      break;
    }
  }
  // Stays 0 when no claim was made or the claimed grid is rejected below.
  int claim = 0;
  if (note.claimedGrid != 0) {
    if (note.claimedGrid == 2 || note.claimedGrid == 4 || note.claimedGrid == 8) {
      claim = static_cast<int>(note.claimedGrid);
    } else {
      a.problems.push_back(fmt::format("{} claims a {} x {} grid; Roblox's layouts are 2 x 2, 4 x 4 and 8 x 8.",
                                       note.claimedBy.empty() ? "flipbooks" : note.claimedBy, note.claimedGrid,
                                       note.claimedGrid));
    }
  }
  if (claim != 0) {
    if (W / claim < 4 || H / claim < 4) {
      a.problems.push_back(
          fmt::format("At {} x {} it is too small to split into {} x {} cells.", W, H, claim, claim));
      return a;
    }
    // A crossing is reported, but the claim still decides the grid.
    if (!vfxGutterClear(stats.drawn, W, H, claim)) {
      a.problems.push_back(fmt::format(
          "Drawing crosses the cell boundaries of the claimed {} x {} grid, so frames run into each other or the "
          "sheet is not laid out on that grid.",
          claim, claim));
    }
  }
  if (a.background == "other") {
    a.problems.push_back(
        "The sheet's corners are neither transparent nor black, so it has no clear background: use a transparent "
        "film for alpha blending, or a black world for additive.");
  }
  // A claim wins over what the gutters show. A blank sheet has clear gutters everywhere, so
  // without a claim it is read as the largest grid that fits.
  a.grid = claim != 0 ? claim : a.gutterGrid;
  if (a.grid == 0) {
    a.problems.push_back("No 2 x 2, 4 x 4 or 8 x 8 grid fits: drawing crosses the boundaries of every one.");
    return a;
  }
  const int g = a.grid;
  if (claim == 0) {
    a.notes.push_back(fmt::format(
        "Nothing named its grid, so it was read from the empty gutters between frames. A smaller grid whose frames "
        "leave their cells' middle lines empty looks the same: name the grid in flipbooks if it isn't {} x {}.",
        g, g));
  }
  const double maxInset = static_cast<double>(std::min(W / g, H / g) / 4);
  // The note's padding is held between 0 and a quarter of the cell's shorter side. For 1024 and g
  // = 8 that limit is 128 / 4 = 32; a padding of 2.7 becomes 2, and the margin 4, two pixels
  // beyond the padding.
  const int inset = static_cast<int>(std::clamp(std::floor(note.padding), 0.0, maxInset));
  const int margin = inset + 2;

  struct Cell {
    int x0, y0, w, h;
  };
  Cell previous{};
  bool previousDrawn = false;
  for (int r = 0; r < g; ++r) {
    for (int c = 0; c < g; ++c) {
      const int index = r * g + c;
      // Each cell starts where its neighbour ends, so the cells cover the sheet without gaps or
      // overlap even when the size doesn't divide: 1022 pixels in 4 columns give edges 0, 255,
      // 511, 766 and 1022, and widths 255, 256, 255 and 256.
      const int x0 = W * c / g, x1 = W * (c + 1) / g, y0 = H * r / g, y1 = H * (r + 1) / g;
      const Cell cell{x0, y0, x1 - x0, y1 - y0};
      const VFXCellScan scan =
          scanVFXCell(stats.drawn.data() + static_cast<size_t>(W) * static_cast<size_t>(y0) + static_cast<size_t>(x0),
                      static_cast<size_t>(W), cell.w, cell.h, margin);
      a.cellCoverage.push_back(static_cast<double>(scan.drawn) / (static_cast<double>(cell.w) * static_cast<double>(cell.h)));
      a.cellPieces.push_back(scan.pieces);
      if (scan.drawn == 0) a.emptyCells.push_back(index);
      if (scan.nearEdge) a.edgeCells.push_back(index);
      // Only drawn neighbours in play order are compared; blank cells are left out, being listed
      // as empty already.
      if (scan.drawn > 0 && previousDrawn && sameCellPixels(image, previous.x0, previous.y0, previous.w, previous.h,
                                                            cell.x0, cell.y0, cell.w, cell.h)) {
        a.repeatCells.push_back(index);
      }
      // Also updated after a blank cell, so a picture that returns after a gap isn't a repeat.
      previousDrawn = scan.drawn > 0;
      previous = cell;
    }
  }

  const int total = g * g;
  const bool oneShot = note.loop.has_value() && !*note.loop;
  int trailing = 0;
  // The list is ascending, so the empty run at the end is counted from the back: with 16 cells and
  // 3, 14 and 15 empty, 15 and 14 match and 3 doesn't, so trailing is 2.
  for (auto it = a.emptyCells.rbegin(); it != a.emptyCells.rend() && *it == total - 1 - trailing; ++it) ++trailing;
  // For a sheet that plays once, empty cells at the end are expected and taken off, leaving 1 in
  // that example. With 0 left there is nothing to report.
  int counted = static_cast<int>(a.emptyCells.size()) - (oneShot ? trailing : 0);
  bool suggestOnce = false;
  if (static_cast<int>(a.emptyCells.size()) == total) {
    a.problems.push_back(
        "Every cell is empty: nothing was drawn or rendered, or the subject is outside the camera's view.");
  } else if (counted == 0) {
  } else if (!note.loop.has_value() && counted == trailing) {
    a.notes.push_back(fmt::format(
        "The last {} of {} cells are empty ({}): fine for a burst that fades out and plays once (FlipbookMode "
        "OneShot), but a looping sheet blinks out there.",
        trailing, total, vfxCellList(a.emptyCells)));
    suggestOnce = true;
  } else {
    // Takes the front of the list, which for a one-shot sheet leaves the empty run at the end out
    // of the message.
    std::vector<int> first(a.emptyCells.begin(), a.emptyCells.begin() + counted);
    a.problems.push_back(fmt::format("{} of {} cells are empty ({}); Roblox plays every cell, so a particle blinks out "
                                     "on each.",
                                     counted, total, vfxCellList(first)));
  }
  if (!a.edgeCells.empty()) {
    a.problems.push_back(fmt::format(
        "Drawing reaches the edge of {} {} ({}): it is cut off there, or bleeds into the next frame. Draw it smaller, "
        "or frame it smaller with the camera further back.",
        a.edgeCells.size(), a.edgeCells.size() == 1 ? "cell" : "cells", vfxCellList(a.edgeCells)));
  }
  if (!a.repeatCells.empty()) {
    a.notes.push_back(fmt::format(
        "{} {} the one before ({}): the animation holds there. Fine for a pause; otherwise animate more frames or use "
        "a smaller grid.",
        a.repeatCells.size(), a.repeatCells.size() == 1 ? "cell repeats" : "cells repeat",
        vfxCellList(a.repeatCells)));
  }
  VFXFlipbookSettings s;
  s.layout = fmt::format("Grid{}x{}", g, g);
  // Without a loop flag, empty cells found only at the end tip the choice to OneShot; otherwise
  // Loop is the default.
  s.mode = oneShot || suggestOnce ? "OneShot" : "Loop";
  s.loopKnown = note.loop.has_value();
  // With additive blending black adds nothing to the scene, so a black background gets 1 and the
  // others 0.
  s.lightEmission = a.background == "black" ? 1 : 0;
  if (note.fps > 0) {
    if (oneShot) {
      // The time of one pass in seconds, to two decimals: 16 cells at 12 fps give 1.33.
      s.lifetime = roundHalfAway(total / note.fps * 100) / 100;
    } else if (note.loop.has_value()) {
      // Set only when the note asks for a loop: 24.5 becomes 25, and 60 is capped at 30. With loop
      // unknown neither lifetime nor framerate is set.
      s.framerate = static_cast<int>(std::min<double>(kMaxFramerate, roundHalfAway(note.fps)));
    }
  }
  a.settings = s;
  return a;
}

std::string vfxCellList(const std::vector<int>& indices) {
  std::vector<std::string> parts;
  // Numbers are shown from 1, with 8 at most: ten indices from 0 give "#1" to "#8" and then "and 2
  // more".
  for (size_t i = 0; i < indices.size() && i < 8; ++i) parts.push_back(fmt::format("#{}", indices[i] + 1));
  std::string out = joinVFXTexts(parts, ", ");
  if (indices.size() > 8) out += fmt::format(" and {} more", indices.size() - 8);
  return out;
}

std::vector<std::string> vfxFlipbookLines(const VFXFlipbookAnalysis& a, const VFXFlipbookNote& note) {
  std::vector<std::string> lines;
  std::string head = a.background + " background";
  if (a.background == "black") head += " (additive)";
  if (a.grid > 0) {
    const int g = a.grid;
    head += fmt::format(", {} x {} grid", g, g);
    if (a.width % g == 0 && a.height % g == 0) {
      head += fmt::format(" of {}x{} px cells", a.width / g, a.height / g);
    } else {
      head += fmt::format(" of about {}x{} px cells (the size doesn't divide evenly, so some are a pixel larger)",
                          a.width / g, a.height / g);
    }
    std::vector<std::string> reasons;
    if (!note.claimedBy.empty() && std::trunc(note.claimedGrid) == g) {
      reasons.push_back(note.claimedBy == "flipbooks" ? "as flipbooks names it" : "as " + note.claimedBy + " says");
    }
    if (a.gutterGrid == g) reasons.push_back("its gutters agree");
    if (!reasons.empty()) head += " (" + joinVFXTexts(reasons, "; ") + ")";
  }
  lines.push_back(head + ".");
  if (!a.cellCoverage.empty()) {
    std::vector<std::string> coverage, pieces;
    // Below half a percent the rounded figure would be 0 and look like an empty cell, so 0.004 is
    // shown as "<1".
    for (double v : a.cellCoverage) coverage.push_back(v > 0 && v < 0.005 ? "<1" : fmt::format("{:.0f}", v * 100));
    for (int p : a.cellPieces) pieces.push_back(fmt::format("{}", p));
    lines.push_back("Coverage per cell, in play order (% drawn): " + joinVFXTexts(coverage, " "));
    lines.push_back("Separate pieces per cell: " + joinVFXTexts(pieces, " "));
  }
  for (const auto& p : a.problems) lines.push_back("Problem: " + p);
  for (const auto& n : a.notes) lines.push_back("Note: " + n);
  if (a.settings) {
    const VFXFlipbookSettings& s = *a.settings;
    std::string mode = s.mode;
    if (!s.loopKnown) {
      mode = s.mode == "Loop" ? "Loop (or OneShot to play it once over each particle's Lifetime)"
                              : "OneShot (or Loop if it should repeat)";
    }
    std::string line = fmt::format("On a ParticleEmitter: FlipbookLayout = {}, FlipbookMode = {}, LightEmission = {}",
                                   s.layout, mode, s.lightEmission);
    if (s.lifetime > 0) line += fmt::format(", Lifetime = {} (OneShot plays the sheet once per lifetime)", s.lifetime);
    if (s.framerate > 0) {
      line += fmt::format(", FlipbookFramerate = {} (the speed it was animated at{})", s.framerate,
                          s.framerate == kMaxFramerate ? ", or Roblox's limit of 30" : "");
    }
    lines.push_back(line + ".");
  }
  if (!note.problem.empty()) lines.push_back("Note: " + note.problem);
  if (!note.renderSeconds.empty()) {
    double sum = 0;
    for (double v : note.renderSeconds) sum += v;
    // At least 1 here, so the average can be divided. A longer list was cut at 64 times when the
    // note was read, and count and sum cover those kept.
    const size_t n = note.renderSeconds.size();
    lines.push_back(fmt::format("{} says {} frames rendered in {:.1f} s{} ({:.2f} s a frame).", note.name, n, sum,
                                note.engine.empty() ? "" : " with " + note.engine, sum / static_cast<double>(n)));
  }
  return lines;
}

}  // namespace kavrino::media
