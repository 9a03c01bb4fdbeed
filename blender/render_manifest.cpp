/*
 * Keeps a render folder's renders.json, builds folder names and gallery ids, and hands images to
 * the desktop gallery. A change to a manifest runs as readRenderManifest, then upsertRender or
 * setAssetID, then writeRenderManifest, and the caller must hold renderManifestLock across the
 * three because none of them takes it. The last folder per session is separate state with its own
 * mutex, taken inside its two accessors. galleryPath supplies a path the gallery can show, and
 * sendRenderGallery posts the image list as JSON.
 */
#include "blender/render_manifest.h"

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "blender/json_fields.h"
#include "blender/render_roots.h"
#include "blender/safe_files.h"
#include "internal/localapi/server_post.h"
#include "mcp/proxy.h"

namespace kavrino::blender {
namespace {

constexpr size_t kMaxFolderNameRunes = 80;

// The cast matters where char is signed: the bytes of a non-ASCII letter would be negative there,
// compare below 0x20 and be folded away.
bool forbiddenInFolderName(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*#%").find(c) != std::string_view::npos;
}

std::string trimChars(std::string s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Only the part before the first dot counts, in any letter case: "COM1.txt" is reserved, while
// "com0" and "com10" are not.
bool isReservedDeviceName(const std::string& name) {
  std::string stem = base::toLowerAscii(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// The values are positional, so they must follow the field order of RenderImage; two swapped
// strings would still compile.
RenderImage decodeImage(const base::Json& e) {
  return RenderImage{jsonString(e, "name"),       jsonString(e, "file"),       jsonString(e, "batch"),   jsonInt(e, "width"),
                     jsonInt(e, "height"), jsonString(e, "studioPath"), jsonString(e, "assetId"), jsonString(e, "uploadedAt")};
}

std::string nowRFC3339() {
  return base::rfc3339UTC(std::chrono::floor<std::chrono::seconds>(base::clock().wallNow()));
}

std::mutex gLastFolderMu;
std::map<std::string, std::string, std::less<>> gLastFolder;  // guarded by gLastFolderMu

}  // namespace

void RenderManifest::upsertRender(const RenderImage& image) {
  if (!images) images.emplace();
  for (auto& e : *images) {
    if (base::equalFoldAscii(e.file, image.file)) {
      // The whole entry is replaced, so empty asset fields in the new image also clear those of
      // the earlier render.
      e = image;
      return;
    }
  }
  images->push_back(image);
}

bool RenderManifest::setAssetID(const std::string& file, const std::string& assetId, const std::string& uploadedAt) {
  if (!images) return false;
  for (auto& e : *images) {
    if (base::equalFoldAscii(e.file, file)) {
      e.assetId = assetId;
      e.uploadedAt = uploadedAt;
      return true;
    }
  }
  return false;
}

std::string renderFolderName(const std::string& requested) {
  // Trim white space, fold forbidden runs into one "_".
  std::string in = base::trimSpaceCopy(requested);
  std::string folded;
  bool inRun = false;
  // One "_" stands for a whole run: "a<>:b" becomes "a_b".
  for (char c : in) {
    if (forbiddenInFolderName(c)) {
      if (!inRun) folded += '_';
      inRun = true;
      continue;
    }
    inRun = false;
    folded += c;
  }
  // Trimming after folding also removes leading dots, so ".." ends up empty and becomes "Renders".
  std::string name = trimChars(folded, " .");
  // Cut to 80 code points (bytes that do not decode count as one each).
  size_t runes = 0, i = 0;
  // Counting decoded characters keeps the cut out of the middle of a multi-byte one, and stepping
  // one byte over undecodable input keeps the loop moving.
  while (i < name.size() && runes < kMaxFolderNameRunes) {
    auto [len, cp] = base::decodeUTF8(name, i);
    i += len == 0 ? 1 : len;
    ++runes;
  }
  // The cut can expose a space or dot at the new end, so the trim runs again.
  if (i < name.size()) name = trimChars(name.substr(0, i), " .");
  if (name.empty()) return "Renders";
  if (isReservedDeviceName(name)) return "_" + name;
  return name;
}

bool isAllowedRenderImagePath(const std::string& path) {
  std::string p = base::cleanPath(base::trimSpace(path));
  if (!p.starts_with("/")) return false;
  std::string ext = base::toLowerAscii(base::extName(p));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp") return false;
  // isInsideAny resolves links first, so a link placed in the Renders folder that leads elsewhere
  // is refused.
  return isInsideAny(p, {rendersFolder()});
}

RenderManifest readRenderManifest(const std::string& folder) {
  RenderManifest m;
  if (auto data = readBlenderRegular(base::joinPath(folder, "renders.json"))) {
    if (auto doc = base::parseJson(*data); doc && doc->is_object()) {
      m.title = jsonString(*doc, "title");
      m.sessionId = jsonString(*doc, "sessionId");
      m.galleryId = jsonString(*doc, "galleryId");
      m.updated = jsonString(*doc, "updated");
      if (auto it = doc->find("images"); it != doc->end() && it->is_array()) {
        // The list exists as soon as the member is an array, even an empty one. With null or no
        // member it stays nullopt, and encodeRenderManifest writes null again.
        m.images.emplace();
        for (const auto& e : *it) {
          if (e.is_object()) m.images->push_back(decodeImage(e));
        }
      }
    }
  }
  if (m.title.empty()) m.title = base::baseName(base::cleanPath(folder));
  return m;
}

std::string encodeRenderManifest(const RenderManifest& m) {
  base::Json doc = base::Json::object();
  doc["title"] = m.title;
  if (!m.sessionId.empty()) doc["sessionId"] = m.sessionId;
  if (!m.galleryId.empty()) doc["galleryId"] = m.galleryId;
  doc["updated"] = m.updated;
  if (!m.images) {
    doc["images"] = nullptr;
  } else {
    doc["images"] = base::Json::array();
    for (const auto& e : *m.images) {
      base::Json j = base::Json::object();
      j["name"] = e.name;
      j["file"] = e.file;
      if (!e.batch.empty()) j["batch"] = e.batch;
      if (e.width != 0) j["width"] = e.width;
      if (e.height != 0) j["height"] = e.height;
      if (!e.studioPath.empty()) j["studioPath"] = e.studioPath;
      if (!e.assetId.empty()) j["assetId"] = e.assetId;
      if (!e.uploadedAt.empty()) j["uploadedAt"] = e.uploadedAt;
      doc["images"].push_back(std::move(j));
    }
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here.
  return doc.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
}

base::Status writeRenderManifest(const std::string& folder, RenderManifest& manifest) {
  // The stamp goes into the caller's manifest, also when the write then fails.
  manifest.updated = nowRFC3339();
  std::string data = encodeRenderManifest(manifest);
  return writeBlenderFileAtomic(base::joinPath(folder, "renders.json"), 0600, false, [&](int fd) -> base::Status {
    size_t off = 0;
    while (off < data.size()) {
      // write may take fewer bytes than offered, so off advances by what was taken; a call
      // interrupted by a signal is repeated.
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::errnoError("write renders.json", errno));
      off += static_cast<size_t>(n);
    }
    return {};
  });
}

std::mutex& renderManifestLock() {
  static std::mutex mu;
  return mu;
}

void setLastRenderFolder(const std::string& sessionID, const std::string& folderName) {
  std::lock_guard lock(gLastFolderMu);
  gLastFolder[sessionID] = folderName;
}

std::optional<std::string> lastRenderFolder(const std::string& sessionID) {
  std::lock_guard lock(gLastFolderMu);
  auto it = gLastFolder.find(sessionID);
  if (it == gLastFolder.end()) return std::nullopt;
  return it->second;
}

std::string newGalleryID(const std::string& name) {
  std::string safe;
  bool inRun = false;
  // "My Tree (2)" becomes "My_Tree_2_": the space and the bracket form one run, and the bytes of a
  // non-ASCII letter fold the same way.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) {
      if (!inRun) safe += '_';
      inRun = true;
      continue;
    }
    inRun = false;
    safe += c;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().wallNow().time_since_epoch()).count();
  return fmt::format("render-{}-{}", safe, ms);
}

void sendRenderGallery(mcp::MCPProxy& proxy, const std::string& galleryID, const std::string& title,
                       const std::string& folder, const std::vector<GalleryImage>& images) {
  if (base::trimSpace(proxy.sessionID()).empty() || images.empty()) return;
  base::Json list = base::Json::array();
  for (const auto& img : images) {
    base::Json j = base::Json::object();
    j["name"] = img.name;
    j["path"] = img.path;
    if (img.width != 0) j["width"] = img.width;
    if (img.height != 0) j["height"] = img.height;
    if (!img.assetId.empty()) j["asset_id"] = img.assetId;
    if (!img.uploadError.empty()) j["upload_error"] = img.uploadError;
    list.push_back(std::move(j));
  }
  base::Json body = base::Json::object();
  body["type"] = "render_gallery";
  body["session_id"] = proxy.sessionID();
  body["gallery_id"] = galleryID;
  body["title"] = title;
  body["dir"] = folder;
  body["images"] = std::move(list);
  if (auto s = localapi::postToServerContext(nullptr, "/render-gallery", body); !s) {
    proxy.logf("render_gallery post_failed err={}", base::goQuote(s.error().text()));
  }
}

std::string galleryPath(const std::string& file) {
  const std::string& p = file;
  std::string renders = rendersFolder();
  if (isInsideAny(p, {renders})) return p;
  std::string uploads = base::joinPath(renders, "Uploads");
  std::string copy = base::joinPath(uploads, base::baseName(p));
  // Plain file calls serve only when neither the copies' folder nor the source lies where Blender
  // can write; otherwise the functions below do the copy.
  if (!blenderPathInWritableRoot(uploads) && !blenderPathInWritableRoot(p)) {
    if (!base::makeDirs(uploads, 0755)) return p;
    auto data = base::readFile(p);
    if (!data) return p;
    if (!base::atomicWriteFile(copy, *data, {.mode = 0644})) return p;
    return copy;
  }
  if (!ensureBlenderDir(uploads, 0755)) return p;
  auto src = openBlenderRegular(p);
  // A source that can't be opened is answered by place: empty where Blender can write, else the
  // path itself.
  if (!src) return blenderPathInWritableRoot(p) ? "" : p;
  // from is only a number, so src has to stay in scope until the write has returned.
  int from = src->get();
  auto s = writeBlenderFileAtomic(copy, 0644, false, [from](int fd) -> base::Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::errnoError("read", errno));
      // A read of 0 bytes is the end of the file and the only successful way out of the loop.
      if (n == 0) return {};
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::fail(base::errnoError("write", errno));
        off += w;
      }
    }
  });
  return s ? copy : p;
}

}  // namespace kavrino::blender
