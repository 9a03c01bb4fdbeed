// Pictures that tools hand the agent, shown to the user too: the agent session's mcp
// process saves the image in the chat-images folder and posts a "chat_image" record to the
// server's "/chat-image" route, which relays it to the desktop. Best effort: nothing here
// changes a tool's answer beyond the VFX capture's two rewrites (its chat-only members
// leave the result; large PNGs become JPEG).
//
// The sequence counter of file names is the only state (atomic); safe on any task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::media {

// $KAVRINO_USERDATA/chat-images, else the per-user fallback below.
std::string chatImagesDir();
// {TMPDIR}/kavrino-chat-images; with TMPDIR empty, inside the private temporary folder
// /tmp/kavrino-<uid>. Only ever used when it is a real folder of this user.
std::string chatImagesFallbackDir();
// Makes the folder (0700 with its parents) unless it exists; a link, another user's folder
// or one that others may write is refused.
base::Status ensureOwnPrivateDir(const std::string& dir);
// True when the path is a real folder of this user that others cannot write.
bool isOwnPrivateDir(const std::string& dir);

// An absolute .jpg/.jpeg/.png/.webp path directly in the chat-images folder.
bool isAllowedChatImagePath(const std::string& path);
// "<chat>-<ms>-<seq>-<12 hex><ext>" in the chat-images folder, written to an exclusive
// temporary name and renamed into place.
base::Result<std::string> saveChatImage(const std::string& sessionID, const std::string& mimeType,
                                        std::string_view bytes);

struct ImageContent {
  std::string bytes;
  std::string mimeType;
};
// The first usable image item of a tool result.
std::optional<ImageContent> extractImageContent(const mcpwire::Response* response);
// The "focus" argument, trimmed, cut to 200 code points.
std::string screenshotCaption(const base::Json& arguments);
// vfx_sheet (80 code points), view and vfx_time from the arguments; nullopt without a label.
std::optional<base::Json> vfxFrameFields(const base::Json& arguments);
// Seconds from a number or a text such as "1.5s"; only 0..600.
std::optional<double> vfxTimeSeconds(const base::Json& value);

struct VFXCaptureFrame {
  std::string data;
  std::string mimeType;
  std::optional<base::Json> time;
};
struct VFXCapture {
  std::string label;
  std::vector<VFXCaptureFrame> frames;
};
// Takes _vfx_frames and _vfx_sheet out of the result; nullopt when neither was there.
std::optional<VFXCapture> takeVFXCaptureFrames(mcpwire::Response* response);

// Saves and posts one image; callers check that the chat identifier is not blank.
void postChatImage(mcp::MCPProxy& proxy, const std::string& source, const std::string& caption, std::string_view bytes,
                   const std::optional<base::Json>& extra, const std::string& mimeType);
void sendScreenshotToChat(mcp::MCPProxy& proxy, const std::string& source, const base::Json& arguments,
                          const mcpwire::Response* response);
void sendVFXCaptureToChat(mcp::MCPProxy& proxy, const base::Json& arguments, mcpwire::Response* response);
void finishVFXCapture(mcp::MCPProxy& proxy, const base::Json& arguments, mcpwire::Response* response);

// Delivers a record to "/chat-image"; tests replace it. Default: postToServerContext.
extern std::function<base::Status(const base::Json& record)> chatImagePoster;

}  // namespace kavrino::media
