/*
 * Turns image bytes into files under names derived from a hash of those bytes, so saving the same
 * picture again lands on the same path. Prompt images are decoded from base64 one by one, and one
 * that fails is passed over while the rest go on. A sheet takes its bytes from a finished tool
 * response instead, and its path goes back to the agent as text appended to that response. Both
 * ways hand a saved path to the prompt scratch before they report it.
 */
#include "media/prompt_images.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "blender/prompt_scratch.h"
#include "blender/safe_files.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "media/chat_images.h"

namespace kavrino::media {
namespace {

// Exact, case-sensitive keys: what the desktop sends after its own clean-up.
std::string promptImageExtension(std::string_view mimeType) {
  if (mimeType == "image/png") return ".png";
  if (mimeType == "image/jpeg" || mimeType == "image/jpg") return ".jpg";
  if (mimeType == "image/webp") return ".webp";
  return "";
}

// Keeps 8 of the 32 hash bytes, which make the 16 hex digits of the names.
std::string contentDigest(std::string_view bytes) { return base::hexEncode(base::sha256(bytes).substr(0, 8)); }

base::Json textItem(std::string text) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

}  // namespace

std::string promptImageReferencesDir() {
  return base::joinPath(blender::kavrinoFolder("Blender", "files"), "references");
}

std::vector<desktopwire::PromptImage> savePromptImageFiles(std::vector<desktopwire::PromptImage> images) {
  std::string dir;
  bool dirReady = false;
  for (auto& img : images) {
    std::string ext = promptImageExtension(img.MimeType);
    if (ext.empty()) continue;
    auto bytes = base::base64Decode(img.Data);
    if (!bytes || bytes->empty()) continue;
    // The folder is made when the first image has decoded, so a request with nothing to save
    // creates none.
    if (!dirReady) {
      dir = promptImageReferencesDir();
      // No folder: no image of the request gets a file.
      if (!blender::ensureBlenderDir(dir, 0755)) break;
      dirReady = true;
    }
    std::string path = base::joinPath(dir, "attachment-" + contentDigest(*bytes) + ext);
    // An equal size under the same digest counts as the same content and saves a write. A file cut
    // short differs in size and is written again.
    if (blender::blenderRegularSize(path) != static_cast<int64_t>(bytes->size())) {
      if (!blender::writeBlenderBytes(path, *bytes, 0644)) continue;
    }
    blender::seedPromptImageIntoScratch(path);
    // File is set last, so an image skipped by an earlier step goes back unchanged.
    img.File = path;
  }
  return images;
}

base::Result<std::string> saveReferenceSheet(std::string_view bytes) {
  std::string dir = promptImageReferencesDir();
  if (auto s = blender::ensureBlenderDir(dir, 0755); !s) return base::fail(s.error());
  std::string path = base::joinPath(dir, "sheet-" + contentDigest(bytes) + ".png");
  if (auto s = blender::writeBlenderBytes(path, bytes, 0644); !s) return base::fail(s.error());
  blender::seedPromptImageIntoScratch(path);
  return path;
}

void finishReferenceSheet(mcp::MCPProxy& proxy, const base::Json& arguments, mcpwire::Response* response) {
  if (response == nullptr || mcp::hasToolError(response)) return;
  auto image = extractImageContent(response);
  if (!image) return;
  auto path = saveReferenceSheet(image->bytes);
  if (!path) {
    // A failed save is told to the agent as added text, and the return skips the chat post too.
    proxy.logf("reference_sheet save_failed err={}", base::goQuote(path.error().text()));
    mcp::appendToolContent(response, {textItem("The sheet couldn't be saved as a file (" + path.error().text() +
                                               "), so m.reference() can't load it; call kavrino_reference_sheet again.")});
    return;
  }
  bool effect = arguments.is_object() && arguments.contains("kind") && arguments["kind"] == "effect";
  mcp::appendToolContent(response, {textItem(effect ? "Saved as " + *path + "."
                                                    : "Saved as " + *path + "; load it with m.reference(r\"" + *path +
                                                          "\").")});
  std::string subject;
  if (arguments.is_object()) {
    if (auto it = arguments.find("subject"); it != arguments.end() && it->is_string()) subject = it->get<std::string>();
  }
  // Without a session there is no chat to post to, but the file and the agent's text are already
  // in place.
  if (base::trimSpace(proxy.sessionID()).empty()) return;
  postChatImage(proxy, "reference", base::firstCodePoints(base::trimSpace(subject), 200), image->bytes, std::nullopt,
                image->mimeType);
}

}  // namespace kavrino::media
