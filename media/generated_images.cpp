/*
 * Takes the images out of a tool result, writes each to its own file and appends one text item
 * that tells the agent where they are. finishGeneratedImages drives this and leaves the response
 * alone when it is null, carries a tool error or holds no usable image. A failed write is logged
 * and skips just that image.
 */
#include "media/generated_images.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"

namespace kavrino::media {

std::vector<std::string> extractImageContents(const mcpwire::Response* response) {
  std::vector<std::string> out;
  if (response == nullptr) return out;
  auto result = base::parseJson(response->Result);
  if (!result || !result->is_object()) return out;
  auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return out;
  // The whole list is checked before anything is decoded: one item that is not an object, or whose
  // type or data is neither a string nor null, makes the answer empty even if the other items are
  // good images.
  for (const auto& item : *content) {
    if (!item.is_object()) return {};
    for (const char* key : {"type", "data"}) {
      if (auto it = item.find(key); it != item.end() && !it->is_string() && !it->is_null()) return {};
    }
  }
  for (const auto& item : *content) {
    auto type = item.find("type");
    auto data = item.find("data");
    // From here on a missing or null field costs just its own item.
    if (type == item.end() || !type->is_string() || *type != "image") continue;
    if (data == item.end() || !data->is_string()) continue;
    std::string text = base::trimSpaceCopy(data->get<std::string>());
    if (text.empty()) continue;
    auto bytes = base::base64Decode(text);
    if (bytes && !bytes->empty()) out.push_back(std::move(*bytes));
  }
  return out;
}

void finishGeneratedImages(mcp::MCPProxy& proxy, mcpwire::Response* response) {
  if (response == nullptr || mcp::hasToolError(response)) return;
  auto images = extractImageContents(response);
  if (images.empty()) return;
  std::string dir = blender::kavrinoFolder("Images", "images");
  // Read once, so all images of one result share the same stamp.
  std::time_t now = std::chrono::system_clock::to_time_t(base::clock().wallNow());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::vector<std::string> lines;
  for (size_t i = 0; i < images.size(); ++i) {
    size_t n = i + 1;
    // The number keeps identical images of one result apart; the hash prefix separates different
    // images saved within the same second by different results.
    std::string name = fmt::format("image-{}-{}-{}.png", stamp, n, base::hexEncode(base::sha256(images[i]).substr(0, 4)));
    std::string path = base::joinPath(dir, name);
    base::AtomicWriteOptions opts;
    opts.mode = 0644;
    opts.syncData = false;
    opts.tempPrefix = "." + name + ".tmp-";
    // A fresh exclusive name renamed into place: a link planted at the final name is
    // replaced, never written through.
    if (auto s = base::atomicWriteFile(path, images[i], opts); !s) {
      proxy.logf("generate_image save_failed err={}", base::goQuote(s.error().text()));
      continue;
    }
    // n counts failed saves too: if the first of two images fails, the list holds just "Image 2".
    lines.push_back(fmt::format("Image {}: {}", n, path));
  }
  std::string text;
  if (!lines.empty()) {
    proxy.logf("generate_image saved={} dir={}", lines.size(), base::goQuote(dir));
    text = "Saved on the user's computer (not uploaded):\n";
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    text += "\nShow them in your reply, one per line: ![Image 1](<absolute path>).";
  } else {
    // Reached when no image could be written; the item is still appended, so the agent learns that
    // there is nothing to show.
    text = "The images couldn't be saved as files, so they can't be shown in the chat; describe them instead or try "
           "again.";
  }
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = text;
  mcp::appendToolContent(response, {item});
}

}  // namespace kavrino::media
