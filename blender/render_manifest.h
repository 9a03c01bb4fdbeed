// The render folders' record "renders.json", the naming of render folders, the gallery
// record posted to the desktop and the copies that let the gallery show images from
// outside the Renders folder.
//
// renderManifestLock() serialises the read-modify-write of a manifest within this process;
// another process writing the same folder replaces the file atomically, last writer wins.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::blender {

struct RenderImage {
  std::string name;
  std::string file;
  std::string batch;
  int64_t width = 0;
  int64_t height = 0;
  std::string studioPath;
  std::string assetId;
  std::string uploadedAt;
};

struct RenderManifest {
  std::string title;
  std::string sessionId;
  std::string galleryId;
  std::string updated;
  std::optional<std::vector<RenderImage>> images;  // nullopt is written as null

  // Overwrites the first entry whose file matches in any letter case, else appends.
  void upsertRender(const RenderImage& image);
  // Sets the asset id of the first entry whose file matches in any letter case.
  bool setAssetID(const std::string& file, const std::string& assetId, const std::string& uploadedAt);
};

// A folder name any file system takes: forbidden characters folded to "_", at most 80
// code points, "Renders" when nothing remains, Windows device names prefixed with "_".
std::string renderFolderName(const std::string& requested);
// An absolute .png/.jpg/.jpeg/.webp path strictly inside the Renders folder.
bool isAllowedRenderImagePath(const std::string& path);

// Never fails: a missing, unreadable, linked or invalid file reads as an empty manifest;
// members of the wrong type are skipped. The title defaults to the folder's name.
RenderManifest readRenderManifest(const std::string& folder);
// Stamps `updated` and replaces "renders.json" atomically (0600); the folder must exist.
base::Status writeRenderManifest(const std::string& folder, RenderManifest& manifest);
std::string encodeRenderManifest(const RenderManifest& manifest);

std::mutex& renderManifestLock();
// The folder name of each session's last successful render in this process.
void setLastRenderFolder(const std::string& sessionID, const std::string& folderName);
std::optional<std::string> lastRenderFolder(const std::string& sessionID);

// "render-<name with runs of other than [A-Za-z0-9_-] as one _>-<Unix ms>".
std::string newGalleryID(const std::string& name);

struct GalleryImage {
  std::string name;
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  std::string assetId;
  std::string uploadError;
};
// Posts a "render_gallery" record to the server; nothing without a session or images. A
// failed post is only logged.
void sendRenderGallery(mcp::MCPProxy& proxy, const std::string& galleryID, const std::string& title,
                       const std::string& folder, const std::vector<GalleryImage>& images);
// The path the desktop can show for an image chosen for upload: itself inside the Renders
// folder, else a copy in Renders/Uploads; the path itself when copying fails, empty for an
// unreadable file where Blender can write (a planted link is never followed).
std::string galleryPath(const std::string& file);

}  // namespace kavrino::blender
