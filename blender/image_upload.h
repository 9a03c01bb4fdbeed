// kavrino_blender_upload_images: chooses image files (the session's latest render batch, or
// names and paths inside the upload roots), loads them into the shared Blender's adapter
// for Studio to fetch, and after the forwarded call gives each file the asset id of its
// image, records the ids in renders.json and shows the result in the chat.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "blender/client.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
struct ToolCall;
}  // namespace kavrino::mcp

namespace kavrino::blender {

inline constexpr size_t kMaxUploadFiles = 200;

struct UploadFile {
  std::string name;
  std::string path;
  std::string studioPath;
  bool fromManifest = false;
};

struct UploadChoice {
  std::string dir;     // render folder, empty when none applies
  std::string folder;  // its name
  std::vector<UploadFile> files;
};
base::Result<UploadChoice> resolveUploadFiles(const std::string& sessionID, const base::Json& arguments);
// The Renders child folder whose renders.json names the session and was modified last.
std::string latestRenderFolderForSession(const std::string& sessionID);

// Held from the prepare step to the finish step of one call.
struct BlenderImageUpload {
  BlenderClient client;
  std::string dir;
  std::string folder;
  std::string galleryID;
  std::vector<std::pair<std::string, std::vector<UploadFile>>> byHash;  // load order
  std::vector<std::string> failures;

  // Lets the adapter drop the loaded images; nothing to do without hashes.
  void release() const;
};

// Loads the chosen files into the adapter and completes the call's arguments; an error text
// ("Error: …") ends the call unforwarded.
base::Result<std::shared_ptr<BlenderImageUpload>> loadUploadImages(mcp::MCPProxy& proxy, const BlenderClient& client,
                                                                    const UploadChoice& choice, mcp::ToolCall& call);
std::string prepareBlenderImageUpload(mcp::MCPProxy& proxy, mcp::ToolCall& call);
void finishBlenderImageUpload(mcp::MCPProxy& proxy, const BlenderImageUpload& upload, mcpwire::Response& response);

}  // namespace kavrino::blender
