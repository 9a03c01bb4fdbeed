// The contact sheet of a texture check: every texture read, numbered in report order,
// flattened onto a dark tile and fitted to it, with the cells of each flipbook outlined.
//
// Stateless; safe on any task.
#pragma once

#include <vector>

#include "base/image/image.h"

namespace kavrino::media {

// Columns of the sheet for a number of textures.
int vfxSheetColumns(int count);
// An opaque copy: the texture flattened onto the tile colour (22, 22, 28).
base::image::Raster compositeOnBackground(const base::image::Raster& image);
// An opaque copy fitted in size × size, aspect kept, by box averaging (enlarging repeats
// pixels). The source is taken as opaque.
base::image::Raster resizeNRGBA(const base::image::Raster& image, int size);
// resizeNRGBA(compositeOnBackground(image), size) in one pass, without the full-size copy.
base::image::Raster fitOnVFXTile(const base::image::Raster& image, int size);
// The side of each texture's tile on a sheet of count textures.
int vfxSheetTile(int count);
// The sheet; grids[i] is the flipbook grid of images[i] (0 or 1 for none).
base::image::Raster composeVFXTextureSheet(const std::vector<const base::image::Raster*>& images,
                                           const std::vector<int>& grids);
// The same sheet from textures already fitted to their tile (fitOnVFXTile with
// vfxSheetTile of their number), so the fitting can be done beside the other work.
base::image::Raster composeFittedVFXSheet(const std::vector<const base::image::Raster*>& fittedImages,
                                          const std::vector<int>& grids);

}  // namespace kavrino::media
