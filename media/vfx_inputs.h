// Inputs of the VFX texture checker: the tool arguments as a list of textures, and the
// contained open, read and decode of each file. Effect textures are read only from the user's Renders and Blender files
// folders, so a file that is not a plain regular file, or that has a second name elsewhere
// (a hard link), is refused: its content could be another file's.
//
// Stateless; every function is safe on any task.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/image/image.h"
#include "base/json.h"

namespace kavrino::media {

inline constexpr int kVFXMaxImages = 12;
inline constexpr int64_t kVFXTextureByteLimit = 33'554'432;
inline constexpr int kVFXLargestSide = 4096;
inline constexpr int64_t kVFXNoteByteLimit = 16'384;

// One texture to check, in the order the agent listed it.
struct VFXTextureInput {
  std::string path;       // resolved, cleaned, absolute
  bool flipbook = false;  // read as a flipbook sheet
  int grid = 0;           // 0 none named; 2, 4 or 8 named; -1 "auto" (the note's grid ignored)
};

// The texts joined by sep.
std::string joinVFXTexts(const std::vector<std::string>& texts, std::string_view sep);

// The last path element ends with ".flipbook.png", any case.
bool isVFXFlipbookFile(std::string_view path);
// "2x2"/"grid2x2" 2, "4x4"/"grid4x4" 4, "8x8"/"grid8x8" 8, "auto" -1; trimmed, any case.
std::optional<int> parseVFXFlipbookLayout(std::string_view text);
// One image argument to a cleaned absolute PNG path strictly inside the Renders or Blender
// files folder (links resolved for the test); relative paths start at the Blender files
// folder. The file need not exist.
base::Result<std::string> resolveVFXTexturePath(std::string_view argument);
// The tool's "images" (1 to 12 paths) and optional "flipbooks" (image to layout word).
base::Result<std::vector<VFXTextureInput>> vfxTextureInputs(const base::Json& arguments);

// (root to open, path relative to it) when path lies strictly below root, as written or
// with links resolved on both sides.
std::optional<std::pair<std::string, std::string>> vfxRelativeTo(const std::string& root, const std::string& path);

struct VFXOpenedFile {
  int fd = -1;  // blocking, read-only; the caller closes it
  struct stat info {};
};
// Opens path read-only only through a folder handle of the root that contains it; no link
// or ".." leads out of that root. The open file must pass vfxCheckOpened.
base::Result<VFXOpenedFile> openVFXContained(const std::string& path, const std::vector<std::string>& roots);
// The whole file, contained in the texture roots, of at most limit bytes ("it is over %d KB").
base::Result<std::string> readVFXContained(const std::string& path, int64_t limit);

struct VFXTexture {
  base::image::Raster image;  // 8-bit non-premultiplied RGBA from (0, 0)
  std::string bytes;          // the file as read
};
// The texture at path, refused from its header alone when a side is over 4096.
base::Result<VFXTexture> loadVFXTexture(const std::string& path);

// The file record of the open descriptor (not of a path, so a swap after opening changes
// nothing) when it is a regular file with at most one hard link. Errors: "it is not a
// regular file", "can't read its link count", "it has %d hard links; save a plain copy".
base::Result<struct stat> vfxCheckOpened(int fd);
// The open file's link count; "can't read its link count" when the record is unavailable.
base::Result<uint64_t> vfxHardLinks(int fd);

}  // namespace kavrino::media
