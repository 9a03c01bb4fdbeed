// GET/HEAD "/chat-media?path=": image files handed to the desktop by absolute path, only
// from the folders that hold this system's own images (or what the playtest image check
// allows), only regular files of 1 byte to 20 MiB whose first bytes are the type their
// extension names. Every refusal is the same 404 "Image not found". Stateless; the roots
// are worked out afresh for every request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::media {

inline constexpr int64_t kChatMediaMaxBytes = 20 << 20;

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the first bytes match the
// extension; empty otherwise.
std::string chatMediaImageType(const std::string& path, std::string_view firstBytes);
bool chatMediaExtensionAllowed(const std::string& path);
std::vector<std::string> chatMediaRoots();
bool isAllowedChatMediaPath(const std::string& path);
void handleChatMedia(base::net::ResponseWriter& w, base::net::Request& r);

// The server's own image path check, consulted before the roots. Default: refuses.
void setPlaytestImagePathCheck(std::function<bool(const std::string&)> check);

}  // namespace kavrino::media
