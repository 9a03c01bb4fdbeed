// 3D previews of the shared Blender's scene: after a Blender tool changed it, the agent
// session asks the adapter for a GLB export, keeps it under its content hash in the
// preview folder and tells the desktop; the server's "/blender-preview-file" route serves
// files of that folder only.
//
// The preview folder lies in the shared temporary folder, so it counts only while it is a
// real folder of this user with mode 0700; files in it are reached through a no-follow
// handle of that folder and must be regular files.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "blender/client.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::blender {

// {TMPDIR or /tmp}/kavrino-blender-previews.
std::string blenderPreviewDir();
// An absolute .glb path (any case of the extension) directly inside the preview folder.
bool isAllowedBlenderPreviewPath(const std::string& path);

struct SavedPreview {
  std::string path;
  int64_t objects = 0;
  bool saved = false;
};
base::Result<SavedPreview> saveBlenderPreview(const BlenderClient& client, const base::Json& arguments);
// Never launches Blender; every failure is only logged.
void sendBlenderPreviewToUI(mcp::MCPProxy& proxy, const std::string& tool, const base::Json& arguments,
                            const std::string& name);
// The first of `name` and `collection` with non-blank text, trimmed.
std::string blenderImportName(const base::Json& arguments);
// Deletes files (not folders) of the folder older than 7 days.
void pruneBlenderPreviews(const std::string& folder);

void handleBlenderPreviewFile(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::blender
