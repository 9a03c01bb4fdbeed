/*
 * Replaces a file path in a tool call's arguments with the picture itself, encoded as text. The
 * path goes through four stages: find which permitted folder holds it once links are resolved,
 * read it below an open handle on that folder with a size cap, check that its content is a
 * supported image, and encode it. A stage that fails returns a short reason, which the preparing
 * function wraps in one sentence for the agent. The reference is swapped only after every stage
 * has succeeded, while the timeout is raised first and stays raised.
 */
#include "media/ui_art_reference.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/confined_root.h"
#include "base/hash.h"
#include "base/image/image.h"
#include "base/mime_sniff.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "mcp/edge_budget.h"
#include "mcp/proxy.h"
#include "media/chat_images.h"
#include "media/prompt_images.h"

namespace kavrino::media {
namespace {

constexpr double kUIArtTimeoutSeconds = 330;

// Every link resolved; kind "not_found" when the target is missing.
base::Result<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    int err = errno;
    base::Error e = base::errnoError("lstat " + path, err);
    // ENOTDIR means that a part of the path is a file and not a folder, so the target can't exist
    // either.
    if (err == ENOENT || err == ENOTDIR) e.withKind("not_found");
    return base::fail(std::move(e));
  }
  return std::string(buf);
}

// The path of target below folder, when it lies strictly inside.
std::optional<std::string> relativeInside(const std::string& folder, const std::string& target) {
  // The general test below expects a slash after the folder's name, which "/" alone doesn't have.
  if (folder == "/") {
    if (target.size() > 1 && target[0] == '/') return target.substr(1);
    return std::nullopt;
  }
  // The slash check keeps out a sibling with the same prefix: for folder "/a/b", "/a/bc/x.png" has
  // 'c' at index 4 and fails, while "/a/b/x.png" gives "x.png".
  if (target.size() <= folder.size() + 1 || target.compare(0, folder.size(), folder) != 0 ||
      target[folder.size()] != '/') {
    return std::nullopt;
  }
  return target.substr(folder.size() + 1);
}

uint32_t littleEndian32(std::string_view b, size_t at) {
  // Unsigned bytes keep values above 127 from being sign-extended. The caller must make sure that
  // 4 bytes exist at this offset.
  auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::vector<std::string> uiArtReferenceRoots() {
  return {promptImageReferencesDir(), chatImagesDir(), blender::kavrinoFolder("Renders", "renders")};
}

base::Error uiArtReferenceTooLarge(int64_t size) {
  return base::Error(fmt::format("the image is too large ({:.1f} MB, max {} MB); save a smaller copy",
                                 static_cast<double>(size) / 1048576.0, kUIArtReferenceMaxBytes >> 20));
}

base::Result<std::pair<base::DirRoot, std::string>> resolveUIArtReferencePath(mcp::MCPProxy& proxy,
                                                                             const std::string& path) {
  std::string project = proxy.getWorkingDir();
  bool absolute = !path.empty() && path[0] == '/';
  // A relative path may climb out with ".." here; the containment test on the resolved path
  // refuses it.
  std::string target = absolute ? base::cleanPath(path) : base::joinPath(project, path);
  std::vector<std::string> candidates = {project};
  // The extra folders are open to absolute paths only; a relative one is tried against the project
  // alone.
  if (absolute) {
    for (auto& root : uiArtReferenceRoots()) candidates.push_back(std::move(root));
  }
  auto resolved = resolveLinks(target);
  if (!resolved) {
    if (resolved.error().hasKind("not_found")) return base::fail("the file does not exist");
    return base::fail(resolved.error());
  }
  for (const auto& candidate : candidates) {
    if (base::trimSpace(candidate).empty()) continue;
    // The folder's links are resolved too, or a project reached through a link would never match
    // its own files. A folder that can't be resolved is passed over.
    auto folder = resolveLinks(candidate);
    if (!folder) continue;
    auto rel = relativeInside(*folder, *resolved);
    if (!rel) continue;
    auto root = base::openConfinedRoot(*folder);
    if (!root) continue;
    return std::make_pair(std::move(*root), std::move(*rel));
  }
  if (absolute) {
    return base::fail(
        "only images in the project, the chat's attachments and screenshots, or Kavrino's renders folder can be used");
  }
  return base::fail("it is outside the project folder");
}

base::Result<std::string> readUIArtReference(const base::DirRoot* root, const std::string& relative) {
  if (root == nullptr || root->fd() < 0) return base::fail("its folder isn't open");
  auto fd = base::openConfinedFile(*root, relative);
  if (!fd) {
    if (fd.error().hasKind("not_found")) return base::fail("the file does not exist");
    if (fd.error().hasKind("not_regular")) return base::fail("it is not a regular file");
    return base::fail(fmt::format("it can't be opened inside its folder ({})", fd.error().text()));
  }
  base::UniqueFd closer(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return base::fail(base::errnoError("stat " + relative, errno));
  if (!S_ISREG(st.st_mode)) return base::fail("it is not a regular file");
  // Refuses a large file before the buffer is allocated; the size can still change during the
  // read.
  if (st.st_size > kUIArtReferenceMaxBytes) return base::fail(uiArtReferenceTooLarge(st.st_size));
  // One byte more than the limit: filling it all proves that the file grew past 4194304 bytes
  // after the size check.
  std::string data(static_cast<size_t>(kUIArtReferenceMaxBytes) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(*fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("read " + relative, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kUIArtReferenceMaxBytes)) return base::fail(uiArtReferenceTooLarge(got));
  data.resize(got);
  return data;
}

base::Status checkUIArtReferenceStructure(const std::string& type, std::string_view bytes) {
  if (type == "image/png" || type == "image/jpeg") {
    auto h = base::image::readHeader(bytes);
    if (!h) return base::fail(fmt::format("it isn't a valid {} image ({})", type.substr(6), h.error().text()));
    if (h->width <= 0 || h->height <= 0) return base::fail("the image has no pixels");
    return {};
  }
  if (type == "image/webp") {
    // The minimum is 12 bytes of file header plus the 8 bytes that start the first chunk.
    if (bytes.size() < 20 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP") {
      return base::fail("it isn't a valid WebP image");
    }
    // 64-bit sums: a size near 4 GiB must not wrap past the checks.
    uint64_t size = littleEndian32(bytes, 4);
    // The stored size leaves out the first 8 bytes of the file. It must cover at least "WEBP" and
    // one chunk header, 4 + 8 = 12; bytes after the end are ignored.
    uint64_t end = size + 8;
    if (size < 12 || bytes.size() < end) return base::fail("it isn't a valid WebP image (truncated)");
    std::string_view first = bytes.substr(12, 4);
    if (first != "VP8 " && first != "VP8L" && first != "VP8X") return base::fail("it isn't a valid WebP image");
    uint64_t offset = 12;
    while (offset < end) {
      if (offset + 8 > end) return base::fail("it isn't a valid WebP image (bad chunk)");
      uint64_t chunk = littleEndian32(bytes, static_cast<size_t>(offset + 4));
      // Chunks are padded to an even length: one of 5 bytes at offset 12 ends at 12 + 8 + 5 + 1 =
      // 26.
      uint64_t next = offset + 8 + chunk + (chunk % 2);
      // The last chunk may lack its padding byte: with end at 25, a next of 26 still passes. Each
      // step moves at least 8 bytes, so the walk ends.
      if (next > end + (chunk % 2)) return base::fail("it isn't a valid WebP image (chunk too large)");
      offset = next;
    }
    return {};
  }
  return {};
}

base::Result<std::string> uiArtReferenceDataURLFromData(std::string_view bytes) {
  if (bytes.empty()) return base::fail("the file is empty");
  if (bytes.size() > static_cast<size_t>(kUIArtReferenceMaxBytes)) {
    return base::fail(uiArtReferenceTooLarge(static_cast<int64_t>(bytes.size())));
  }
  // The type comes from the bytes, so a misleading file extension has no effect.
  std::string type = base::sniffContentType(bytes);
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
    return base::fail(fmt::format("it is not a PNG, JPEG or WebP image (detected {})", type));
  }
  if (auto s = checkUIArtReferenceStructure(type, bytes); !s) return base::fail(s.error());
  return "data:" + type + ";base64," + base::base64Encode(bytes);
}

base::Status prepareGenerateUIArtArguments(mcp::MCPProxy& proxy, base::Json& arguments) {
  if (!arguments.is_object()) arguments = base::Json::object();
  std::optional<double> timeout;
  if (auto it = arguments.find("timeout_seconds"); it != arguments.end()) timeout = mcp::toFloatSeconds(*it);
  // A value that can't be read as a number counts as missing: 60 or nothing becomes 330, and 600
  // stays.
  if (!timeout || *timeout < kUIArtTimeoutSeconds) arguments["timeout_seconds"] = kUIArtTimeoutSeconds;

  auto pathIt = arguments.find("reference_path");
  if (pathIt == arguments.end() || !pathIt->is_string()) return {};
  std::string path = base::trimSpaceCopy(pathIt->get<std::string>());
  if (path.empty()) return {};
  if (auto image = arguments.find("reference_image"); image != arguments.end() && !image->is_null()) {
    // A reference_image that is already there wins, and both keys stay as they are. Null or blank
    // text counts as absent and is overwritten below.
    if (!image->is_string() || !base::trimSpace(image->get<std::string>()).empty()) return {};
  }
  auto refuse = [&](const base::Error& why) {
    return base::fail(fmt::format("Error: reference_path {} can't be used: {}. Pass another image file (PNG, JPEG or "
                                  "WebP), or describe the reference's art style in style instead.",
                                  base::goQuote(path), why.text()));
  };
  auto located = resolveUIArtReferencePath(proxy, path);
  if (!located) return refuse(located.error());
  auto bytes = readUIArtReference(&located->first, located->second);
  if (!bytes) return refuse(bytes.error());
  auto url = uiArtReferenceDataURLFromData(*bytes);
  if (!url) return refuse(url.error());
  arguments["reference_image"] = *url;
  arguments.erase("reference_path");
  return {};
}

}  // namespace kavrino::media
