// Flipbook sheets: the optional note written beside a sheet, the grid the sheet is read
// with (the one named for it, else the one whose gutters are empty), the judgement of
// every cell, and the report lines that end with the ParticleEmitter settings that play
// the sheet as it was made.
//
// Stateless; safe on any task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/image/image.h"
#include "media/vfx_measure.h"

namespace kavrino::media {

// What the note beside a sheet says; all empty without a note.
struct VFXFlipbookNote {
  double claimedGrid = 0;
  std::string claimedBy;  // the note's file name, or "flipbooks" for the tool argument
  double padding = 0;
  std::optional<bool> loop;
  double fps = 0;
  std::vector<double> renderSeconds;  // at most 64
  std::string engine;
  std::string name;     // the note's file name
  std::string problem;  // why the note could not be used
};

struct VFXFlipbookSettings {
  std::string layout;  // "Grid4x4"
  std::string mode;    // "Loop" or "OneShot"
  bool loopKnown = false;
  int lightEmission = 0;
  double lifetime = 0;
  int framerate = 0;
};

struct VFXFlipbookAnalysis {
  int width = 0;
  int height = 0;
  std::string background;
  int gutterGrid = 0;  // 8, 4 or 2 when that grid's gutters are empty
  int grid = 0;        // the grid the cells are read with; 0 when none settled
  std::vector<double> cellCoverage;
  std::vector<int> cellPieces;
  std::vector<int> emptyCells;   // play-order indices from 0
  std::vector<int> edgeCells;
  std::vector<int> repeatCells;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  std::optional<VFXFlipbookSettings> settings;
};

// "x.flipbook.png" → "x.flipbook.json" in the same folder; empty for other names.
std::string vfxFlipbookNotePath(const std::string& sheetPath);
// The note, read through the contained read; a missing note is an empty one.
VFXFlipbookNote readVFXFlipbookNote(const std::string& sheetPath);
// No drawn pixel on the two pixel lines either side of any inner boundary of grid n.
bool vfxGutterClear(const std::vector<uint8_t>& drawn, int width, int height, int n);
VFXFlipbookAnalysis analyzeVFXFlipbook(const base::image::Raster& image, const VFXTextureStats& stats,
                                       const VFXFlipbookNote& note);
// "#1, #2, #3", the first 8 then " and %d more".
std::string vfxCellList(const std::vector<int>& indices);
std::vector<std::string> vfxFlipbookLines(const VFXFlipbookAnalysis& analysis, const VFXFlipbookNote& note);

}  // namespace kavrino::media
