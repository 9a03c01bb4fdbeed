/*
 * Receives a video as a multipart POST and turns it into a stored, probed attachment or an error
 * with a status and code. handleAttachmentUpload reads the form in order, remembers the chat
 * identifier and hands the first file part to saveAttachmentUpload, which streams it to a .part
 * file, renames it, probes it and then runs a sweep. The sweep lock is held only until the part
 * exists; later steps run without it, and the closing sweep takes it itself. Once the part exists,
 * a failed step tries to delete the file before returning its error.
 */
#include "media/attachments_upload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/net/http.h"
#include "base/net/multipart.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "media/attachments_store.h"
#include "media/attachments_sweep.h"
#include "media/ffmpeg_manager.h"

namespace kavrino::media {

namespace {

constexpr double kMaxDuration = 600.0;
constexpr size_t kChatIDRead = 512;
constexpr auto kToolsWait = std::chrono::seconds(480);

double round3(double v) { return std::round(v * 1000) / 1000; }

std::pair<int, attachmentUploadResponse> failure(int status, std::string code, std::string error) {
  attachmentUploadResponse r;
  r.Code = std::move(code);
  r.Error = std::move(error);
  return {status, r};
}

std::pair<int, attachmentUploadResponse> tooLarge() {
  return failure(413, "ATTACHMENT_TOO_LARGE", fmt::format("Videos can be at most {} MB.", kAttachmentMaxBytes >> 20));
}

void answer(base::net::ResponseWriter& w, const std::pair<int, attachmentUploadResponse>& res) {
  base::net::writeJSON(w, res.first, attachmentUploadResponseJSON(res.second));
}

void writeAttachmentUploadReadError(base::net::ResponseWriter& w, const base::Error& err, bool limitHit) {
  if (limitHit || err.hasKind("too_large")) return answer(w, tooLarge());
  answer(w, failure(400, "ATTACHMENT_UPLOAD_FAILED", "the upload was interrupted: " + err.text()));
}

// The chat's folder, opened below the attachments handle without following a link.
base::Result<base::DirRoot> openChatFolder(const base::DirRoot& root, const std::string& folder) {
  int fd = ::openat(root.fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errnoError("open " + folder, errno));
  return base::DirRoot(fd);
}

}  // namespace

// Zero, false and empty values are left out, apart from success, so a silent video has no
// has_audio key and a failure carries just success, error and code.
base::Json attachmentUploadResponseJSON(const attachmentUploadResponse& r) {
  base::Json j = base::Json::object();
  j["success"] = r.Success;
  if (!r.Type.empty()) j["type"] = r.Type;
  if (!r.ID.empty()) j["id"] = r.ID;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (!r.Name.empty()) j["name"] = r.Name;
  if (!r.MimeType.empty()) j["mime_type"] = r.MimeType;
  if (r.Duration != 0) j["duration"] = r.Duration;
  if (r.Width != 0) j["width"] = r.Width;
  if (r.Height != 0) j["height"] = r.Height;
  if (r.FPS != 0) j["fps"] = r.FPS;
  if (r.Size != 0) j["size"] = r.Size;
  if (r.HasAudio) j["has_audio"] = r.HasAudio;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Code.empty()) j["code"] = r.Code;
  return j;
}

// Returns a reference to one process-wide function, so assigning through it changes the probe for
// later uploads.
attachmentProbeFn& probeAttachment() {
  static attachmentProbeFn fn = [](const std::string& chatID, const std::string& path) -> base::Result<videoProbe> {
    auto tools = ensureManagedFFmpegInstalled(kToolsWait, true);
    if (!tools) {
      // The installing kind passes through unchanged and other tool failures get the unavailable
      // kind. saveAttachmentUpload tells the two apart by kind and would answer 422, as for a bad
      // video, if neither were set.
      if (tools.error().hasKind(kFFmpegInstallingKind)) return base::fail(tools.error());
      return base::fail(base::Error(tools.error().text(), kFFmpegUnavailableKind));
    }
    return probeVideo(nullptr, *tools, attachmentVideoInput(chatID, path));
  };
  return fn;
}

// Expects body to be positioned on the file part and returns the HTTP status together with the
// record. The stored name is a new identifier plus the extension, so the client's file name only
// serves to choose the extension and to label the answer.
std::pair<int, attachmentUploadResponse> saveAttachmentUpload(const std::string& chatID, const std::string& fileName,
                                                              const std::string& contentType,
                                                              base::net::MultipartReader& body) {
  auto folder = attachmentChatFolder(chatID);
  if (!folder) return failure(400, "ATTACHMENT_INVALID_REQUEST", "a valid chat_id is required");
  auto ext = attachmentExtension(fileName, contentType);
  if (!ext)
    return failure(415, "ATTACHMENT_UNSUPPORTED_TYPE", "Only MP4, MOV, WebM and MKV videos can be attached.");
  std::string dir = attachmentsDir();
  if (dir.empty()) return failure(503, "ATTACHMENT_UNAVAILABLE", "Kavrino's data folder could not be found");
  auto folderHeld = holdAttachmentFolders();
  auto root = openAttachmentChatRoot(*folder);
  if (!root) return failure(500, "ATTACHMENT_SAVE_FAILED", root.error().text());
  auto chat = openChatFolder(*root, *folder);
  if (!chat) return failure(500, "ATTACHMENT_SAVE_FAILED", chat.error().text());

  std::string id = newAttachmentID();
  std::string name = id + *ext;
  std::string partName = name + ".part";
  int fd = ::openat(chat->fd(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(500, "ATTACHMENT_SAVE_FAILED", base::errnoError("create " + partName, errno).text());
  folderHeld.unlock();  // the folder holds the part now: no sweep takes it
  auto removePart = [&] { (void)::unlinkat(chat->fd(), partName.c_str(), 0); };

  // Copy at most one byte past the limit, so "too large" is known without reading on.
  int64_t written = 0;
  std::optional<base::Error> copyErr;
  bool over = false;
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t want = buf.size();
    // When written equals the limit, room is 1: one more byte makes written exceed the limit, the
    // next round finds room 0 and stops, and over becomes true. A file of exactly the limit reads
    // 0 bytes there and is accepted.
    int64_t room = kAttachmentMaxBytes + 1 - written;
    if (room <= 0) break;
    if (int64_t(want) > room) want = size_t(room);
    auto n = body.read(buf.data(), want);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    auto [put, werr] = base::writeAllFd(fd, std::string_view(buf.data(), *n));
    written += int64_t(put);
    if (werr) {
      copyErr = *werr;
      break;
    }
  }
  over = written > kAttachmentMaxBytes;
  // Closed before the rename and checked, because a file system may report a delayed write error
  // only at close.
  bool closeFailed = ::close(fd) != 0;
  if (copyErr || closeFailed || over || written == 0) {
    removePart();
    // Tested before copyErr, since reaching the body limit can surface as a read error and should
    // still be answered as too large.
    if (over || body.limitHit()) return tooLarge();
    if (copyErr) return failure(400, "ATTACHMENT_UPLOAD_FAILED", "the upload was interrupted: " + copyErr->text());
    if (closeFailed) return failure(500, "ATTACHMENT_SAVE_FAILED", base::errnoError("close " + partName, errno).text());
    return failure(400, "ATTACHMENT_EMPTY", "The file is empty.");
  }
  if (auto ok = checkAttachmentChatFolder(*root, *folder); !ok) {
    removePart();
    return failure(500, "ATTACHMENT_SAVE_FAILED", ok.error().text());
  }
  // Renaming inside one folder is atomic, so the final name appears only with the complete file
  // behind it, and the one-hour rule for parts no longer applies to it.
  if (::renameat(chat->fd(), partName.c_str(), chat->fd(), name.c_str()) != 0) {
    // Built before removePart, whose unlinkat may overwrite errno.
    auto err = base::errnoError("rename " + partName, errno);
    removePart();
    return failure(500, "ATTACHMENT_SAVE_FAILED", err.text());
  }
  std::string plainPath = base::joinPath(base::joinPath(dir, *folder), name);
  auto removeSaved = [&] { (void)::unlinkat(chat->fd(), name.c_str(), 0); };
  struct stat st {};
  if (::fstatat(chat->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !checkAttachmentChatFolder(*root, *folder)) {
    removeSaved();
    // The descriptor still refers to the original folder if that was moved, while the path may now
    // lead to another one. The file is therefore looked for under the path as well.
    struct stat plain {};
    if (::lstat(plainPath.c_str(), &plain) == 0 && S_ISREG(plain.st_mode)) (void)::unlink(plainPath.c_str());
    return failure(500, "ATTACHMENT_SAVE_FAILED", "the chat's attachments folder changed during the upload");
  }
  auto resolved = resolveChatAttachment(chatID, plainPath, "");
  if (!resolved) {
    removeSaved();
    return failure(500, "ATTACHMENT_SAVE_FAILED", resolved.error().text());
  }
  auto probe = probeAttachment()(chatID, *resolved);
  if (!probe) {
    removeSaved();
    const base::Error& e = probe.error();
    if (e.hasKind(kFFmpegInstallingKind)) return failure(503, "FFMPEG_INSTALLING", e.text());
    if (e.hasKind(kFFmpegUnavailableKind)) return failure(503, "FFMPEG_UNAVAILABLE", e.text());
    return failure(422, "ATTACHMENT_UNREADABLE", "Kavrino couldn't read this video: " + e.text());
  }
  if (probe->Duration > kMaxDuration) {
    removeSaved();
    return failure(413, "ATTACHMENT_TOO_LONG", fmt::format("Videos can be at most {} minutes long.", 10));
  }
  // Runs only after the video is accepted, so a rejected one does not push out older files. The
  // new file is passed as keep so that it is spared even when the total is over the limit.
  sweepAttachments(std::chrono::system_clock::now(), *resolved);

  attachmentUploadResponse r;
  r.Success = true;
  r.Type = "video";
  r.ID = id;
  r.Path = *resolved;
  r.Name = cleanAttachmentName(fileName);
  r.MimeType = attachmentMimeType(*ext);
  r.Duration = round3(probe->Duration);
  r.Width = probe->Width;
  r.Height = probe->Height;
  r.FPS = round3(probe->FPS);
  r.Size = written;
  r.HasAudio = probe->HasAudio;
  return {200, r};
}

void handleAttachmentUpload(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  if (!videoToolsAvailable())
    return answer(w, failure(501, "VIDEO_UNSUPPORTED", "Video attachments aren't available on this computer yet."));
  // Lets an oversized upload be refused before its body is read. A missing or non-numeric length
  // passes on, and the reader's own limit applies then.
  if (std::string declared = r.headers.get("Content-Length"); !declared.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > kAttachmentBodyLimit)) {
      // Nothing of the body will be read: the connection closes after the answer rather
      // than drain what the client is still sending.
      w.header().set("Connection", "close");
      return answer(w, tooLarge());
    }
  }
  auto reader = base::net::MultipartReader::open(r.body, r.headers.get("Content-Type"), kAttachmentBodyLimit);
  if (!reader)
    return answer(w, failure(400, "ATTACHMENT_INVALID_REQUEST", "expected a multipart upload with a file part"));
  std::string chatID = base::trimSpaceCopy(r.queryValue("chat_id"));
  for (;;) {
    auto part = (*reader)->nextPart();
    if (!part) return writeAttachmentUploadReadError(w, part.error(), (*reader)->limitHit());
    if (!*part) break;
    // The file is saved straight from the stream, so a chat_id field has to come before it; parts
    // after the file are not looked at.
    if ((*part)->name == "file") {
      return answer(w, saveAttachmentUpload(chatID, (*part)->fileName, (*part)->contentType(), **reader));
    }
    if ((*part)->name == "chat_id") {
      std::string value(kChatIDRead, '\0');
      size_t got = 0;
      // One read may return less than asked, so reading goes on until the part ends or 512 bytes
      // are in. A longer value is cut there.
      while (got < kChatIDRead) {
        auto n = (*reader)->read(value.data() + got, kChatIDRead - got);
        if (!n) return writeAttachmentUploadReadError(w, n.error(), (*reader)->limitHit());
        if (*n == 0) break;
        got += *n;
      }
      value.resize(got);
      // The query parameter wins, then the first chat_id field that is not blank.
      if (chatID.empty()) chatID = base::trimSpaceCopy(value);
    }
  }
  answer(w, failure(400, "ATTACHMENT_INVALID_REQUEST", "no file part in the upload"));
}

}  // namespace kavrino::media
