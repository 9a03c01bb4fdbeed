/*
 * Turns the tool's JSON arguments into texture paths and reads those files only from under the
 * permitted upload roots. Arguments are parsed and resolved first, by text; when a file is loaded,
 * its path is matched to a root again, opened relative to that root, checked through its
 * descriptor, read up to a byte limit and finally decoded. Failures travel back as short phrases
 * that each layer may prefix. Nothing is kept between calls, but a descriptor from
 * openVFXContained belongs to its caller, who must close it.
 */
#include "media/vfx_inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>

#include "base/confined_root.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/render_roots.h"

namespace kavrino::media {
namespace {

// The path from root to path when it lies strictly below root (both cleaned, absolute).
std::optional<std::string> relativeBelow(const std::string& root, const std::string& path) {
  const std::string r = base::cleanPath(root), p = base::cleanPath(path);
  if (r.empty() || r[0] != '/' || p.empty() || p[0] != '/' || p == r) return std::nullopt;
  // "/" already ends in the separator, so the general test below would look for a second slash and
  // never match.
  if (r == "/") return p.substr(1);
  // The character after the prefix must be a slash; otherwise "/data/fx2/a.png" would count as
  // lying below "/data/fx".
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::nullopt;
}

}  // namespace

std::string joinVFXTexts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

bool isVFXFlipbookFile(std::string_view path) {
  return base::endsWith(base::toLowerAscii(base::baseName(path)), ".flipbook.png");
}

// Unknown words give nullopt, while "auto" gives -1, so a caller can tell a bad value from a
// request to detect the grid. " Grid4x4 " gives 4.
std::optional<int> parseVFXFlipbookLayout(std::string_view text) {
  static const std::map<std::string, int, std::less<>> words = {{"2x2", 2}, {"grid2x2", 2}, {"4x4", 4}, {"grid4x4", 4},
                                                               {"8x8", 8}, {"grid8x8", 8}, {"auto", -1}};
  auto it = words.find(base::toLowerAscii(base::trimSpace(text)));
  if (it == words.end()) return std::nullopt;
  return it->second;
}

base::Result<std::string> resolveVFXTexturePath(std::string_view argument) {
  const std::string arg = base::trimSpaceCopy(argument);
  if (arg.empty()) return base::fail("images must be PNG paths");
  // Relative arguments are taken from the Blender files folder, not from the process's working
  // directory.
  std::string path = arg[0] == '/' ? base::cleanPath(arg) : base::joinPath(blender::blenderFilesFolder(), arg);
  if (!base::equalFoldAscii(base::extName(path), ".png")) return base::fail(arg + " is not a PNG");
  const std::vector<std::string> roots = blender::uploadRoots();
  if (!blender::isInsideAny(path, roots)) {
    return base::fail(fmt::format("{} is outside {}; save effect textures there", arg, joinVFXTexts(roots, " and ")));
  }
  return path;
}

// One bad image or layout fails the whole call; no partial list is returned. In each result grid
// is 0 when no layout was named, -1 for auto, and otherwise 2, 4 or 8.
base::Result<std::vector<VFXTextureInput>> vfxTextureInputs(const base::Json& arguments) {
  const base::Json* images = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find("images"); it != arguments.end() && it->is_array() && !it->empty()) images = &*it;
  }
  if (!images) return base::fail("pass images: the PNG paths to check");
  if (images->size() > static_cast<size_t>(kVFXMaxImages)) {
    return base::fail(fmt::format("at most {} images per call", kVFXMaxImages));
  }
  std::map<std::string, int> layouts;
  if (auto it = arguments.find("flipbooks"); it != arguments.end() && it->is_object()) {
    for (auto member = it->begin(); member != it->end(); ++member) {
      std::optional<int> grid;
      if (member->is_string()) grid = parseVFXFlipbookLayout(member->get_ref<const std::string&>());
      if (!grid) {
        return base::fail(fmt::format("flipbooks[{}] must be \"2x2\", \"4x4\", \"8x8\" or \"auto\"",
                                      base::goQuote(member.key())));
      }
      // Keys are stored in lower case, as the lookups below are, so two keys that differ only in
      // case share one entry and the later one read wins.
      layouts[base::toLowerAscii(base::trimSpace(member.key()))] = *grid;
    }
  }
  std::vector<VFXTextureInput> inputs;
  for (const base::Json& element : *images) {
    // An element that is not a string becomes an empty argument, which resolveVFXTexturePath
    // refuses with its "images must be PNG paths" error.
    const std::string arg = element.is_string() ? element.get<std::string>() : "";
    auto path = resolveVFXTexturePath(arg);
    if (!path) return base::fail(path.error());
    VFXTextureInput input{*path, isVFXFlipbookFile(*path), 0};
    // A layout may be keyed by the path as typed, the resolved path or the bare file name, tried
    // in that order. A hit marks the image as a flipbook even without the .flipbook.png suffix.
    for (const std::string& key : {base::toLowerAscii(base::trimSpace(arg)), base::toLowerAscii(*path),
                                   base::toLowerAscii(base::baseName(*path))}) {
      if (auto hit = layouts.find(key); hit != layouts.end()) {
        input.flipbook = true;
        input.grid = hit->second;
        break;
      }
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Returns the root actually matched along with the rest of the path, and the two must be used
// together. Plain text is compared first; if that fails, both sides are resolved through links, so
// a path that reaches the root by a linked folder still fits.
std::optional<std::pair<std::string, std::string>> vfxRelativeTo(const std::string& root, const std::string& path) {
  if (auto rel = relativeBelow(root, path)) return std::make_pair(base::cleanPath(root), *rel);
  const std::string realRoot = blender::realPath(root);
  if (auto rel = relativeBelow(realRoot, blender::realPath(path))) return std::make_pair(realRoot, *rel);
  return std::nullopt;
}

// Tries the roots in order. A failed open moves on to the next root, and the last such error is
// kept so that the final message can tell it from a path outside every root.
base::Result<VFXOpenedFile> openVFXContained(const std::string& path, const std::vector<std::string>& roots) {
  const std::string clean = base::cleanPath(path);
  std::optional<base::Error> lastOpenError;
  for (const std::string& root : roots) {
    auto fit = vfxRelativeTo(root, clean);
    if (!fit) continue;
    auto handle = base::openConfinedRoot(fit->first);
    if (!handle) {
      lastOpenError = handle.error();
      continue;
    }
    auto fd = base::openConfinedFile(*handle, fit->second);
    if (!fd) {
      // A FIFO or folder in the texture's place is this file's verdict, not a reason to
      // look under the other root.
      if (fd.error().hasKind("not_regular")) return base::fail("it is not a regular file");
      lastOpenError = fd.error();
      continue;
    }
    // Opened non-blocking so a FIFO could not hold the open; reads of the regular file block.
    if (int flags = ::fcntl(*fd, F_GETFL); flags >= 0) ::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
    // Checks the descriptor rather than the path, so the verdict holds for the very file that will
    // be read even if the name is replaced meanwhile.
    auto info = vfxCheckOpened(*fd);
    if (!info) {
      ::close(*fd);
      return base::fail(info.error());
    }
    return VFXOpenedFile{*fd, *info};
  }
  if (lastOpenError) {
    return base::fail(
        fmt::format("{} (links may not lead out of {})", lastOpenError->text(), joinVFXTexts(roots, " or ")));
  }
  return base::fail("it is outside " + joinVFXTexts(roots, " and "));
}

base::Result<std::string> readVFXContained(const std::string& path, int64_t limit) {
  auto opened = openVFXContained(path, blender::uploadRoots());
  if (!opened) return base::fail(opened.error());
  const std::string tooBig = fmt::format("it is over {} KB", limit / 1024);
  if (opened->info.st_size > limit) {
    ::close(opened->fd);
    return base::fail(tooBig);
  }
  std::string data;
  // The spare byte lets the end of file show without growing the buffer: for 100 bytes, the first
  // read can fill 100 of 101 and the next returns 0.
  data.resize(static_cast<size_t>(opened->info.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == data.size()) {
      // A file may grow after its size was taken. The buffer then expands, but never past limit +
      // 1 bytes; filling that last byte proves the file too big, while exactly limit bytes are
      // accepted.
      if (static_cast<int64_t>(got) > limit) break;
      data.resize(std::min<size_t>(static_cast<size_t>(limit) + 1, data.size() * 2 + 4096));
    }
    ssize_t n = ::read(opened->fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(opened->fd);
      return base::fail(base::errnoError("read", err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(opened->fd);
  if (static_cast<int64_t>(got) > limit) return base::fail(tooBig);
  data.resize(got);
  return data;
}

base::Result<VFXTexture> loadVFXTexture(const std::string& path) {
  auto bytes = readVFXContained(path, kVFXTextureByteLimit);
  if (!bytes) return base::fail("can't read it: " + bytes.error().text());
  auto header = base::image::readHeader(*bytes);
  if (header && header->format != "png") header = base::fail("not a PNG file");
  if (!header) return base::fail("it isn't a readable PNG: " + header.error().text());
  // Sizes come from the header, so an oversized picture is refused before any pixels are decoded.
  if (header->width > kVFXLargestSide || header->height > kVFXLargestSide) {
    return base::fail(fmt::format("it is {}x{}; effect textures are at most 1024 (this checks up to {})", header->width,
                                  header->height, kVFXLargestSide));
  }
  auto image = base::image::decodeBounded(*bytes, kVFXLargestSide);
  if (!image) return base::fail("it isn't a readable PNG: " + image.error().text());
  // The file's original bytes are handed over together with the decoded image, so a caller needing
  // both does not read the file twice.
  return VFXTexture{std::move(*image), std::move(*bytes)};
}

base::Result<uint64_t> vfxHardLinks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::Error("can't read its link count"));
  return static_cast<uint64_t>(st.st_nlink);
}

base::Result<struct stat> vfxCheckOpened(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::errnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("it is not a regular file"));
  // Another hard link is a second name for the same file, possibly outside the roots, and path
  // checks cannot see it. Hence just one name is accepted.
  if (st.st_nlink >= 2) {
    return base::fail(base::Error(fmt::format("it has {} hard links; save a plain copy", st.st_nlink)));
  }
  return st;
}

}  // namespace kavrino::media
