/*
 * Puts pictures from tool results into the user's chat: each is written to a file, then described
 * in a JSON record handed to chatImagePoster. A screenshot is picked out of the response by
 * extractImageContent and passed to postChatImage; a VFX capture is first stripped of its
 * chat-only members, and its frames, if it has them, go to postChatImage one by one. Saving comes
 * before posting because the record carries the file's path, not its bytes. Save and post failures
 * end in the proxy's log, so callers get no result to check.
 */
#include "media/chat_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/image/image.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/localapi/server_post.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "media/image_ops.h"
#include "platform/same_path.h"

namespace kavrino::media {
namespace {

// Incremented before use, so the first image is number 1. It keeps names apart when one process
// saves the same bytes twice within a millisecond.
std::atomic<int64_t> gChatImageSequence{0};

// Keeps only ASCII letters, digits, underscore and hyphen, so a session identifier can't bring a
// slash or dot into the file name: " a/b c " gives "abc", while "//!!" leaves nothing and gives
// "chat".
std::string chatImagePrefix(std::string_view sessionID) {
  std::string out;
  for (char c : base::trimSpace(sessionID)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  return out.empty() ? "chat" : out;
}

// Types not matched here, image/gif among them, fall through to .png; the bytes aren't converted.
// Each extension returned must stay in the list of isAllowedChatImagePath, or saved images would
// fail that check.
std::string chatImageExtension(std::string_view mimeType) {
  std::string m = base::toLowerAscii(base::trimSpace(mimeType));
  if (m == "image/jpeg" || m == "image/jpg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return ".png";
}

std::string stringMember(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool hasChatID(mcp::MCPProxy& proxy) { return !base::trimSpace(proxy.sessionID()).empty(); }

}  // namespace

std::function<base::Status(const base::Json& record)> chatImagePoster = [](const base::Json& record) {
  return localapi::postToServerContext(nullptr, "/chat-image", record);
};

std::string chatImagesFallbackDir() {
  std::string tmp = base::env::get("TMPDIR");
  if (tmp.empty()) return fmt::format("/tmp/kavrino-{}/kavrino-chat-images", ::geteuid());
  return base::joinPath(tmp, "kavrino-chat-images");
}

std::string chatImagesDir() {
  std::string userData = base::trimSpaceCopy(base::env::get("KAVRINO_USERDATA"));
  if (!userData.empty()) return base::joinPath(userData, "chat-images");
  return chatImagesFallbackDir();
}

bool isOwnPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails S_ISDIR even when its target is a
  // private folder. The mask 022 covers the group and other write bits: 0755 passes, 0775 doesn't.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

base::Status ensureOwnPrivateDir(const std::string& dir) {
  std::string parent = base::dirName(dir);
  if (parent != dir && ::access(parent.c_str(), F_OK) != 0) {
    if (auto s = ensureOwnPrivateDir(parent); !s) return s;
  }
  // An existing folder isn't an error at this point; it goes through the same check below as a new
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::errnoError("mkdir " + dir, errno));
  if (!isOwnPrivateDir(dir)) return base::fail(fmt::format("{} is not a private folder of this user", dir));
  return {};
}

bool isAllowedChatImagePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string ext = base::toLowerAscii(base::extName(path));
  if (ext != ".jpg" && ext != ".png" && ext != ".jpeg" && ext != ".webp") return false;
  // Cleaning first resolves "." and "..". Only the direct parent is compared, so a picture in a
  // subfolder is refused. The image file itself needn't exist.
  return platform::samePath(base::dirName(base::cleanPath(path)), chatImagesDir());
}

base::Result<std::string> saveChatImage(const std::string& sessionID, const std::string& mimeType,
                                        std::string_view bytes) {
  std::string dir = chatImagesDir();
  // Must test the variable the way chatImagesDir does: a blank value there means the fallback
  // folder, which needs the ownership check below.
  bool fallback = base::trimSpace(base::env::get("KAVRINO_USERDATA")).empty();
  if (fallback) {
    // The temporary folder may be shared: only a folder of our own is used.
    if (auto s = ensureOwnPrivateDir(dir); !s) return base::fail(s.error());
  } else if (auto s = base::makeDirs(dir, 0755); !s) {
    return base::fail(s.error());
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().wallNow().time_since_epoch()).count();
  int64_t seq = ++gChatImageSequence;
  std::string name = fmt::format("{}-{}-{}-{}{}", chatImagePrefix(sessionID), ms, seq,
                                 base::hexEncode(base::sha256(bytes).substr(0, 6)), chatImageExtension(mimeType));
  std::string path = base::joinPath(dir, name);
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.syncData = false;
  opts.tempPrefix = "." + name + ".tmp-";
  if (auto s = base::atomicWriteFile(path, bytes, opts); !s) return base::fail(s.error());
  return path;
}

std::optional<ImageContent> extractImageContent(const mcpwire::Response* response) {
  if (response == nullptr || response->Result.empty()) return std::nullopt;
  auto result = base::parseJson(response->Result);
  if (!result || !result->is_object()) return std::nullopt;
  auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return std::nullopt;
  // Checks the whole list before using any of it: one item that isn't an object, or has a number
  // as its data, rejects the result even if a good image came earlier. A null member passes and is
  // later read as empty by stringMember.
  for (const auto& item : *content) {
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"type", "data", "mimeType"}) {
      if (auto it = item.find(key); it != item.end() && !it->is_string() && !it->is_null()) return std::nullopt;
    }
  }
  for (const auto& item : *content) {
    if (stringMember(item, "type") != "image") continue;
    std::string data = base::trimSpaceCopy(stringMember(item, "data"));
    if (data.empty()) continue;
    auto bytes = base::base64Decode(data);
    if (!bytes || bytes->empty()) continue;
    std::string mime = base::trimSpaceCopy(stringMember(item, "mimeType"));
    return ImageContent{std::move(*bytes), mime.empty() ? "image/png" : mime};
  }
  return std::nullopt;
}

std::string screenshotCaption(const base::Json& arguments) {
  return base::firstCodePoints(base::trimSpace(stringMember(arguments, "focus")), 200);
}

std::optional<double> vfxTimeSeconds(const base::Json& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    std::string text = base::trimSpaceCopy(value.get<std::string>());
    // Drops one unit letter, then trims again: "2 s" becomes "2 " and then "2". A lone "s" ends up
    // empty and is refused.
    if (!text.empty() && text.back() == 's') text.pop_back();
    text = base::trimSpaceCopy(text);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod reports a range error through errno but doesn't clear it on success, so it is cleared
    // first. The end pointer must reach the end of the text: "1.5x" stops at the x and "soon" at
    // its start.
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Written as a negated range so that NaN, which strtod accepts as "nan", is refused too: both
  // comparisons are false for it.
  if (!(seconds >= 0 && seconds <= 600)) return std::nullopt;
  return seconds;
}

std::optional<base::Json> vfxFrameFields(const base::Json& arguments) {
  std::string label = base::trimSpaceCopy(stringMember(arguments, "vfx_sheet"));
  if (label.empty()) return std::nullopt;
  base::Json fields = base::Json::object();
  fields["vfx_sheet"] = base::firstCodePoints(label, 80);
  // The contains test has to come first, since operator[] on a const object requires the key to
  // exist. An unusable time is left out without losing the label.
  if (arguments.is_object() && arguments.contains("vfx_time")) {
    if (auto t = vfxTimeSeconds(arguments["vfx_time"])) fields["vfx_time"] = *t;
  }
  if (std::string view = base::toLowerAscii(base::trimSpace(stringMember(arguments, "view"))); !view.empty()) {
    fields["view"] = view;
  }
  return fields;
}

std::optional<VFXCapture> takeVFXCaptureFrames(mcpwire::Response* response) {
  if (response == nullptr || response->Result.empty()) return std::nullopt;
  auto result = base::parseJson(response->Result);
  if (!result || !result->is_object()) return std::nullopt;
  bool hasFrames = result->contains("_vfx_frames");
  bool hasSheet = result->contains("_vfx_sheet");
  // Returning here leaves Result byte for byte as it was; only a response that had one of the two
  // members is written out again.
  if (!hasFrames && !hasSheet) return std::nullopt;
  VFXCapture capture;
  if (hasSheet) capture.label = base::trimSpaceCopy(stringMember(*result, "_vfx_sheet"));
  if (hasFrames) {
    // A reference into result, so the frames must be copied into capture before the erase below. A
    // value that isn't an array gives no frames but is still removed.
    const auto& frames = (*result)["_vfx_frames"];
    if (frames.is_array()) {
      for (const auto& f : frames) {
        if (!f.is_object()) continue;
        VFXCaptureFrame frame{stringMember(f, "data"), stringMember(f, "mimeType"), std::nullopt};
        if (auto t = f.find("time"); t != f.end() && t->is_number()) frame.time = *t;
        capture.frames.push_back(std::move(frame));
      }
    }
  }
  result->erase("_vfx_frames");
  result->erase("_vfx_sheet");
  response->Result = base::dumpJson(*result);
  return capture;
}

void postChatImage(mcp::MCPProxy& proxy, const std::string& source, const std::string& caption, std::string_view bytes,
                   const std::optional<base::Json>& extra, const std::string& mimeType) {
  auto path = saveChatImage(proxy.sessionID(), mimeType, bytes);
  if (!path) {
    proxy.logf("chat_image save_failed source={} err={}", base::goQuote(source), base::goQuote(path.error().text()));
    return;
  }
  base::Json record = base::Json::object();
  record["type"] = "chat_image";
  record["session_id"] = proxy.sessionID();
  record["path"] = *path;
  record["caption"] = caption;
  record["source"] = source;
  if (auto h = base::image::readHeader(bytes); h && h->width > 0 && h->height > 0) {
    record["width"] = h->width;
    record["height"] = h->height;
  }
  if (extra && extra->is_object()) {
    // Copied last, so an extra field replaces a record field of the same name.
    for (const auto& [k, v] : extra->items()) record[k] = v;
  }
  if (auto s = chatImagePoster(record); !s) {
    proxy.logf("chat_image post_failed source={} err={}", base::goQuote(source), base::goQuote(s.error().text()));
    return;
  }
  proxy.logf("chat_image shown source={} bytes={} path={}", base::goQuote(source), bytes.size(), base::goQuote(*path));
}

void sendScreenshotToChat(mcp::MCPProxy& proxy, const std::string& source, const base::Json& arguments,
                          const mcpwire::Response* response) {
  if (!hasChatID(proxy) || response == nullptr || mcp::hasToolError(response)) return;
  auto image = extractImageContent(response);
  if (!image) {
    proxy.logf("chat_image skipped source={} reason=no_image", base::goQuote(source));
    return;
  }
  std::optional<base::Json> extra = source == "studio" ? vfxFrameFields(arguments) : std::nullopt;
  postChatImage(proxy, source, screenshotCaption(arguments), image->bytes, extra, image->mimeType);
}

void sendVFXCaptureToChat(mcp::MCPProxy& proxy, const base::Json& arguments, mcpwire::Response* response) {
  // Runs before the checks below, so the chat-only members leave the response even when there is
  // no chat or the tool reported an error.
  auto capture = takeVFXCaptureFrames(response);
  if (!hasChatID(proxy) || response == nullptr || mcp::hasToolError(response)) return;
  std::string label = capture ? capture->label : "";
  if (label.empty()) label = base::trimSpaceCopy(stringMember(arguments, "effect"));
  label = base::firstCodePoints(label, 80);
  // Once there are frames, the main image isn't sent as well, even if none of them decodes.
  if (capture && !capture->frames.empty()) {
    std::string view = base::toLowerAscii(base::trimSpace(stringMember(arguments, "view")));
    if (view.empty()) view = "iso";
    for (const auto& frame : capture->frames) {
      std::string data = base::trimSpaceCopy(frame.data);
      auto bytes = base::base64Decode(data);
      if (data.empty() || !bytes || bytes->empty()) continue;
      base::Json extra = base::Json::object();
      extra["vfx_sheet"] = label;
      extra["view"] = view;
      if (frame.time) {
        // takeVFXCaptureFrames kept only numeric times; one outside 0 to 600 is dropped here while
        // its frame is still sent.
        if (auto t = vfxTimeSeconds(*frame.time)) extra["vfx_time"] = *t;
      }
      std::string mime = base::trimSpaceCopy(frame.mimeType);
      postChatImage(proxy, "studio", "", *bytes, extra, mime.empty() ? "image/png" : mime);
    }
    return;
  }
  // The empty arguments give this picture no caption and no VFX fields.
  sendScreenshotToChat(proxy, "studio", base::Json::object(), response);
}

void finishVFXCapture(mcp::MCPProxy& proxy, const base::Json& arguments, mcpwire::Response* response) {
  // The chat comes first so that it gets the picture as the tool returned it; transcoding then
  // rewrites the response whether or not anything was posted.
  sendVFXCaptureToChat(proxy, arguments, response);
  if (int n = transcodeLargeResultImages(response); n > 0) proxy.logf("vfx_capture transcoded_images={}", n);
}

}  // namespace kavrino::media
