/*
 * Draws small sheets in memory and checks both the flipbook analysis and the exact text of its
 * report. The helpers paint white shapes on a transparent raster and build the note a caller would
 * pass; lines() then measures, analyses and words the result, giving the same note to the last two
 * steps. Report lines are compared character for character, so a changed phrase, rounding rule or
 * line order shows up here. Cells run row by row from the top left, counted from 0 in the analysis
 * but from #1 in the text.
 */
#include "media/vfx_flipbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace vfx_flipbook_test {

using kavrino::base::image::Raster;
using namespace kavrino::media;

Raster transparent(int w, int h) { return Raster(w, h); }

// The box is half-open: x1 and y1 are not drawn, so x1 - x0 is the drawn width. Nothing here
// clips, so the box must lie inside the raster.
void block(Raster& r, int x0, int y0, int x1, int y1, uint8_t alpha) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = p[1] = p[2] = 255;
      p[3] = alpha;
    }
  }
}

// Pixels exactly at the radius are drawn, so a disc is 2 * radius + 1 pixels across. The whole
// disc must fit on the sheet, as block does not clip.
void disc(Raster& r, int cx, int cy, int radius) {
  for (int y = cy - radius; y <= cy + radius; ++y) {
    for (int x = cx - radius; x <= cx + radius; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) block(r, x, y, x + 1, y + 1, 255);
    }
  }
}

// A sheet of g × g cells of the given size, each holding a centred square whose alpha
// differs per cell (so no two cells repeat), except the cells listed as empty.
Raster cells(int g, int size, int half, const std::vector<int>& empty = {}) {
  Raster r = transparent(g * size, g * size);
  for (int i = 0; i < g * g; ++i) {
    if (std::find(empty.begin(), empty.end(), i) != empty.end()) continue;
    // Row-major order: with g = 4 and size = 16, cell 6 is column 2, row 1, centred at (40, 24);
    // half = 3 then fills x 37 to 42 and y 21 to 26.
    int cx = (i % g) * size + size / 2, cy = (i / g) * size + size / 2;
    // The alpha starts over after 50 cells, but neighbours still differ, and a repeat is judged
    // against the cell just before. The highest value is 249, so it fits the byte.
    block(r, cx - half, cy - half, cx + half, cy + half, static_cast<uint8_t>(200 + i % 50));
  }
  return r;
}

// loop has three states: nullopt means nobody said, and the report words that differently from an
// explicit false.
VFXFlipbookNote claimed(double grid, std::optional<bool> loop = std::nullopt, double fps = 0) {
  VFXFlipbookNote n;
  n.claimedGrid = grid;
  n.claimedBy = "flipbooks";
  n.loop = loop;
  n.fps = fps;
  return n;
}

std::vector<std::string> lines(const Raster& r, const VFXFlipbookNote& note) {
  auto stats = measureVFXTexture(r);
  return vfxFlipbookLines(analyzeVFXFlipbook(r, stats, note), note);
}

// Matches a whole line, not a part of one, so an expected string must carry its "Problem: " or
// "Note: " prefix and its full stop.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Fits the sheets built with cells(4, 16, ...), which are 4 * 16 = 64 pixels a side.
const std::string kSizeProblem =
    "Problem: The sheet is 64 x 64; make it 1024 x 1024, the size seen playing as a flipbook in Roblox.";

TEST(VFXFlipbook, PuffsWithoutANoteAreReadFromTheirGutters) {
  Raster sheet = transparent(1024, 1024);
  // Radii run from 60 to 90 around cell centres 128 pixels from each edge, so at least 37 pixels
  // stay empty beside every boundary. The first two discs cover about 17.3% and 18.4% of their
  // cells, hence the 17 and 18 expected below.
  for (int i = 0; i < 16; ++i) disc(sheet, (i % 4) * 256 + 128, (i / 4) * 256 + 128, 60 + 2 * i);
  auto stats = measureVFXTexture(sheet);
  auto a = analyzeVFXFlipbook(sheet, stats, {});
  // The 2 x 2 boundary at 512 is empty too, so this also fixes that the finer clear grid wins. 8 x
  // 8 is ruled out because its line at 128 runs through the disc centres.
  EXPECT_EQ(a.gutterGrid, 4);
  EXPECT_EQ(a.grid, 4);
  auto got = vfxFlipbookLines(a, {});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "transparent background, 4 x 4 grid of 256x256 px cells (its gutters agree).");
  EXPECT_TRUE(got[1].starts_with("Coverage per cell, in play order (% drawn): 17 18 "));
  EXPECT_EQ(got[2], "Separate pieces per cell: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1");
  EXPECT_EQ(got[3],
            "Note: Nothing named its grid, so it was read from the empty gutters between frames. A smaller grid whose "
            "frames leave their cells' middle lines empty looks the same: name the grid in flipbooks if it isn't 4 x 4.");
  EXPECT_EQ(got[4],
            "On a ParticleEmitter: FlipbookLayout = Grid4x4, FlipbookMode = Loop (or OneShot to play it once over each "
            "particle's Lifetime), LightEmission = 0.");

  // Named 8 × 8 it is still read on 8 × 8, with the crossing problem.
  auto eight = lines(sheet, claimed(8));
  // A valid named grid beats the gutters: the sheet is still cut into 8 x 8, and the disagreement
  // is reported as a problem instead of changing the grid.
  EXPECT_EQ(eight[0], "transparent background, 8 x 8 grid of 128x128 px cells (as flipbooks names it).");
  EXPECT_TRUE(has(eight, "Problem: Drawing crosses the cell boundaries of the claimed 8 x 8 grid, so frames run into "
                         "each other or the sheet is not laid out on that grid."));

  // A note's grid 3 is refused, and the gutters decide.
  VFXFlipbookNote three = claimed(3);
  // Replaces the "flipbooks" set by claimed(), because the problem line quotes this source by
  // name.
  three.claimedBy = "puff.flipbook.json";
  auto t = lines(sheet, three);
  EXPECT_EQ(t[0], "transparent background, 4 x 4 grid of 256x256 px cells (its gutters agree).");
  EXPECT_TRUE(has(t, "Problem: puff.flipbook.json claims a 3 x 3 grid; Roblox's layouts are 2 x 2, 4 x 4 and 8 x 8."));
}

TEST(VFXFlipbook, DrawingInTheTopLeftQuarterReadsAsTheFinerGrid) {
  // Each 16-pixel cell of a 4 × 4 sheet draws only inside its top-left 8-pixel quarter.
  Raster r = transparent(64, 64);
  for (int i = 0; i < 16; ++i) block(r, (i % 4) * 16 + 2, (i / 4) * 16 + 2, (i % 4) * 16 + 6, (i / 4) * 16 + 6, 200 + i);
  // With no name given, the finest grid with clear gutters is chosen. Each square fills offsets 2
  // to 5 of its 16-pixel cell, so the two lines either side of every multiple of 8 are empty and 8
  // x 8 passes.
  auto a = analyzeVFXFlipbook(r, measureVFXTexture(r), {});
  EXPECT_EQ(a.grid, 8);
  // 64 cells less the 16 that hold a square. Naming 4 x 4 below puts one square in each cell, and
  // no cell is empty.
  EXPECT_EQ(a.emptyCells.size(), 48u);
  auto named = analyzeVFXFlipbook(r, measureVFXTexture(r), claimed(4));
  EXPECT_EQ(named.grid, 4);
  EXPECT_TRUE(named.emptyCells.empty());
}

TEST(VFXFlipbook, SizesThatDoNotDivideAndSheetsTooSmall) {
  // 1023 / 4 is 255.75, so cells are 255 or 256 pixels wide and the text has to say "about". 1000
  // / 4 is exactly 250, so the plain wording returns even though 1000 is not the advised size.
  Raster odd = transparent(1023, 1023);
  auto l = lines(odd, claimed(4));
  EXPECT_EQ(l[0],
            "transparent background, 4 x 4 grid of about 255x255 px cells (the size doesn't divide evenly, so some are "
            "a pixel larger) (as flipbooks names it).");
  Raster even = transparent(1000, 1000);
  EXPECT_EQ(lines(even, claimed(4))[0], "transparent background, 4 x 4 grid of 250x250 px cells (as flipbooks names it).");

  // 24 × 24 named 8 × 8: size and too-small problems, nothing more.
  Raster tiny = transparent(24, 24);
  block(tiny, 10, 10, 12, 12, 255);
  // 24 / 8 leaves 3 pixels a cell, which is refused. The full list is compared to prove that no
  // coverage, pieces or settings lines follow once the split fails.
  EXPECT_EQ(lines(tiny, claimed(8)),
            (std::vector<std::string>{
                "transparent background.",
                "Problem: The sheet is 24 x 24; make it 1024 x 1024, the size seen playing as a flipbook in Roblox.",
                "Problem: At 24 x 24 it is too small to split into 8 x 8 cells."}));

  // No grid fits a sheet drawn all over.
  Raster full = transparent(64, 64);
  // Every candidate boundary is covered by drawing, so no grid settles: grid stays 0 and no
  // emitter settings are offered.
  block(full, 0, 0, 64, 64, 255);
  auto none = analyzeVFXFlipbook(full, measureVFXTexture(full), {});
  EXPECT_EQ(none.grid, 0);
  EXPECT_FALSE(none.settings);
  EXPECT_EQ(none.problems.back(), "No 2 x 2, 4 x 4 or 8 x 8 grid fits: drawing crosses the boundaries of every one.");
}

TEST(VFXFlipbook, EmptyCellsDependOnLooping) {
  // Indices 13 to 15 are the last three of 16 and print as #14 to #16. Such a trailing run is
  // judged by the loop flag alone in the three cases that follow.
  Raster r = cells(4, 16, 3, {13, 14, 15});
  const std::string lastNote =
      "Note: The last 3 of 16 cells are empty (#14, #15, #16): fine for a burst that fades out and plays once "
      "(FlipbookMode OneShot), but a looping sheet blinks out there.";
  const std::string problem =
      "Problem: 3 of 16 cells are empty (#14, #15, #16); Roblox plays every cell, so a particle blinks out on each.";

  // With looping unknown, the trailing gap earns a note rather than a problem, and it also tips
  // the suggested mode to OneShot, where a sheet without gaps gets Loop.
  auto unknown = lines(r, claimed(4));
  EXPECT_TRUE(has(unknown, lastNote));
  EXPECT_FALSE(has(unknown, problem));
  EXPECT_EQ(unknown.back(),
            "On a ParticleEmitter: FlipbookLayout = Grid4x4, FlipbookMode = OneShot (or Loop if it should repeat), "
            "LightEmission = 0.");

  // An explicit false accepts the trailing gap without any remark. Each drawn cell has 6 * 6 = 36
  // of 256 pixels, about 14.06%, printed as 14.
  auto once = lines(r, claimed(4, false));
  EXPECT_EQ(once, (std::vector<std::string>{
                      "transparent background, 4 x 4 grid of 16x16 px cells (as flipbooks names it; its gutters agree).",
                      "Coverage per cell, in play order (% drawn): 14 14 14 14 14 14 14 14 14 14 14 14 14 0 0 0",
                      "Separate pieces per cell: 1 1 1 1 1 1 1 1 1 1 1 1 1 0 0 0", kSizeProblem,
                      "On a ParticleEmitter: FlipbookLayout = Grid4x4, FlipbookMode = OneShot, LightEmission = 0."}));

  // A looping sheet passes through its empty end on every round, so the same three cells become a
  // problem and the softer note must not appear as well.
  auto looping = lines(r, claimed(4, true));
  EXPECT_TRUE(has(looping, problem));
  EXPECT_FALSE(has(looping, lastNote));

  // A gap before the end counts even when it plays once; the trailing cell does not.
  auto gap = lines(cells(4, 16, 3, {1, 15}), claimed(4, false));
  EXPECT_TRUE(has(gap, "Problem: 1 of 16 cells are empty (#2); Roblox plays every cell, so a particle blinks out on each."));

  // A wholly empty sheet gets its own message, which points at the drawing or the camera rather
  // than at single cells.
  auto all = lines(transparent(64, 64), claimed(4));
  EXPECT_TRUE(has(all, "Problem: Every cell is empty: nothing was drawn or rendered, or the subject is outside the "
                       "camera's view."));
  // Twelve indices: eight are listed, and the remaining 12 - 8 = 4 are only counted.
  EXPECT_EQ(vfxCellList({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "#1, #2, #3, #4, #5, #6, #7, #8 and 4 more");
}

TEST(VFXFlipbook, SettingsFromFrameRate) {
  Raster r = cells(4, 16, 3);
  struct Case {
    std::optional<bool> loop;
    double fps;
    std::string tail;
  };
  // Looping sheets get a frame rate, rounded to a whole number with halves going up (24.5 gives
  // 25) and capped at 30. One-shot sheets get a lifetime of 16 cells / fps instead: 16 / 24 prints
  // as 0.67 and 16 / 32 as 0.5. With looping unknown the fps is left out altogether.
  for (const auto& c : std::vector<Case>{
           {true, 48, "FlipbookMode = Loop, LightEmission = 0, FlipbookFramerate = 30 (the speed it was animated at, or "
                      "Roblox's limit of 30)."},
           {true, 24.4, "FlipbookMode = Loop, LightEmission = 0, FlipbookFramerate = 24 (the speed it was animated at)."},
           {true, 24.5, "FlipbookMode = Loop, LightEmission = 0, FlipbookFramerate = 25 (the speed it was animated at)."},
           {false, 24, "FlipbookMode = OneShot, LightEmission = 0, Lifetime = 0.67 (OneShot plays the sheet once per "
                       "lifetime)."},
           {false, 32, "FlipbookMode = OneShot, LightEmission = 0, Lifetime = 0.5 (OneShot plays the sheet once per "
                       "lifetime)."},
           {std::nullopt, 24, "FlipbookMode = Loop (or OneShot to play it once over each particle's Lifetime), "
                              "LightEmission = 0."},
       }) {
    // Only the tail is compared, since the layout part at the start is the same for every case;
    // the streamed line shows the actual text on failure.
    auto l = lines(r, claimed(4, c.loop, c.fps));
    EXPECT_TRUE(l.back().ends_with(c.tail)) << l.back();
  }
}

TEST(VFXFlipbook, EdgesFollowThePaddingAndRepeatsNeedEqualBytes) {
  // 2 × 2 cells of 128: a square 12 pixels in is clear of a padding of 10 (margin 12), one 11 in is not.
  auto edges = [](int inset, double padding) {
    Raster r = transparent(256, 256);
    for (int i = 0; i < 4; ++i) {
      int x0 = (i % 2) * 128, y0 = (i / 2) * 128;
      // Only cell 3 takes the tested inset; the others start 40 pixels in, beyond the largest
      // margin of 34. Adding i to the height makes the four squares differ, so they do not repeat
      // each other.
      block(r, x0 + (i == 3 ? inset : 40), y0 + 40, x0 + 80, y0 + 80 + i, 255);
    }
    VFXFlipbookNote n = claimed(2);
    n.padding = padding;
    return analyzeVFXFlipbook(r, measureVFXTexture(r), n).edgeCells;
  };
  // The margin is the padding, held between 0 and 32, plus 2. An inset equal to the margin counts
  // as clear and one pixel less as touching, so each pair of calls tests both sides of that limit.
  EXPECT_TRUE(edges(12, 10).empty());
  EXPECT_EQ(edges(11, 10), (std::vector<int>{3}));
  EXPECT_EQ(edges(33, 100), (std::vector<int>{3}));  // capped at 32: margin 34
  EXPECT_TRUE(edges(34, 100).empty());
  EXPECT_TRUE(edges(2, -5).empty());                 // negative is 0: margin 2
  EXPECT_EQ(edges(1, -5), (std::vector<int>{3}));

  // Cells 1 and 2 hold the same bytes; 3 differs in one alpha; 4 and 5 (indices) are empty.
  Raster r = transparent(64, 64);
  for (int i : {0, 1, 2}) block(r, (i % 4) * 16 + 4, 4, (i % 4) * 16 + 10, 10, 255);
  // Pixel (37, 5) lies inside the square of index 2, so one alpha step from 255 to 254 is enough
  // to stop it repeating index 1.
  r.at(2 * 16 + 5, 5)[3] = 254;
  for (int i = 6; i < 16; ++i) block(r, (i % 4) * 16 + 4, (i / 4) * 16 + 4, (i % 4) * 16 + 10, (i / 4) * 16 + 10, 100 + i);
  auto a = analyzeVFXFlipbook(r, measureVFXTexture(r), claimed(4, true));
  // Index 1 repeats index 0. The empty cells 4 and 5 also match the cell before them, but they are
  // reported as empty and not as repeats.
  EXPECT_EQ(a.repeatCells, (std::vector<int>{1}));
  EXPECT_EQ(a.emptyCells, (std::vector<int>{3, 4, 5}));
  auto l = vfxFlipbookLines(a, claimed(4, true));
  EXPECT_TRUE(has(l, "Note: 1 cell repeats the one before (#2): the animation holds there. Fine for a pause; otherwise "
                     "animate more frames or use a smaller grid."));
}

TEST(VFXFlipbook, NoteLinesAndRenderTimes) {
  VFXFlipbookNote n = claimed(4, true);
  n.claimedBy = "fire.flipbook.json";
  n.name = "fire.flipbook.json";
  // name opens the render-time line while claimedBy credits the grid, so both are set for a note
  // that came from a file.
  n.renderSeconds = {1.5, 2.5};
  n.engine = "CYCLES";
  auto l = lines(cells(4, 16, 3), n);
  EXPECT_EQ(l[0], "transparent background, 4 x 4 grid of 16x16 px cells (as fire.flipbook.json says; its gutters agree).");
  EXPECT_EQ(l.back(), "fire.flipbook.json says 2 frames rendered in 4.0 s with CYCLES (2.00 s a frame).");
  n.engine.clear();
  // Exact binary ties round to even: 0.625 and 0.3125.
  n.renderSeconds = {0.5, 0.125};
  EXPECT_EQ(lines(cells(4, 16, 3), n).back(), "fire.flipbook.json says 2 frames rendered in 0.6 s (0.31 s a frame).");

  // Only problem is set, so no grid is named and the sheet is read from its gutters. The failure
  // is still reported, as the last line.
  VFXFlipbookNote broken;
  broken.problem = "fire.flipbook.json was not read: it isn't a JSON object.";
  EXPECT_EQ(lines(cells(4, 16, 3), broken).back(), "Note: fire.flipbook.json was not read: it isn't a JSON object.");
  // The suffix is matched without regard to case and replaced in lower case, while the stem "Fire"
  // keeps its spelling. A plain .png has no note path.
  EXPECT_EQ(vfxFlipbookNotePath("/r/Fire.FLIPBOOK.png"), "/r/Fire.flipbook.json");
  EXPECT_EQ(vfxFlipbookNotePath("/r/fire.png"), "");
}

}  // namespace vfx_flipbook_test
