// POST "/attachments/upload": the desktop application uploads a video for a chat before
// sending the prompt; the server saves it in the chat's attachments folder, probes it and
// answers with the attachment record. The body streams to disk part by part.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "media/video_probe.h"

namespace kavrino::base::net {
class Request;
class ResponseWriter;
class MultipartReader;
}  // namespace kavrino::base::net

namespace kavrino::media {

inline constexpr int64_t kAttachmentBodyLimit = 201LL << 20;

struct attachmentUploadResponse {
  bool Success = false;
  std::string Type, ID, Path, Name, MimeType;
  double Duration = 0;
  int Width = 0, Height = 0;
  double FPS = 0;
  int64_t Size = 0;
  bool HasAudio = false;
  std::string Error, Code;
};
base::Json attachmentUploadResponseJSON(const attachmentUploadResponse& r);

// The error kind of a failure to get the ffmpeg tools (other than a running install).
inline constexpr const char* kFFmpegUnavailableKind = "ffmpeg_unavailable";

// How the upload probes a saved file (chat identifier, resolved path); replaceable in
// tests. The default waits up to 480 s for the tools, then runs probeVideo on the
// attachment's input.
using attachmentProbeFn = std::function<base::Result<videoProbe>(const std::string&, const std::string&)>;
attachmentProbeFn& probeAttachment();

void handleAttachmentUpload(base::net::ResponseWriter& w, base::net::Request& r);

// Saves the current part of the reader as the chat's new video.
std::pair<int, attachmentUploadResponse> saveAttachmentUpload(const std::string& chatID, const std::string& fileName,
                                                              const std::string& contentType,
                                                              base::net::MultipartReader& body);

}  // namespace kavrino::media
