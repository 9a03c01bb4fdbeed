/*
 * Picks the pinned ffmpeg build for the running platform, or explains why there is none. The rows
 * are built once per process, and a row given through the environment takes the place of the
 * table's. Whichever row is chosen then has to pass published(), so callers get either a row with
 * a size and an archive digest or an error text meant for the user.
 */
#include "media/ffmpeg_release.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/env.h"
#include "base/json.h"
#include "platform/user_dirs.h"

#ifndef KAVRINO_FFMPEG_LINUX_X64_SHA256
#define KAVRINO_FFMPEG_LINUX_X64_SHA256 ""
#endif
#ifndef KAVRINO_FFMPEG_LINUX_X64_FFMPEG_SHA256
#define KAVRINO_FFMPEG_LINUX_X64_FFMPEG_SHA256 ""
#endif
#ifndef KAVRINO_FFMPEG_LINUX_X64_FFPROBE_SHA256
#define KAVRINO_FFMPEG_LINUX_X64_FFPROBE_SHA256 ""
#endif

namespace kavrino::media {

namespace {

// Marks a row without real digests; it is as long as a SHA-256 in hexadecimal but is compared as
// plain text.
const std::string kUnpublished(64, '0');

bool isDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The Linux row is published only when the build supplies all three digests.
ffmpegRelease linuxRow() {
  ffmpegRelease r{"ffmpeg-9.0.2-1-linux-x64.zip", KAVRINO_FFMPEG_LINUX_X64_SHA256, 7943271,
                  KAVRINO_FFMPEG_LINUX_X64_FFMPEG_SHA256, KAVRINO_FFMPEG_LINUX_X64_FFPROBE_SHA256};
  // All or nothing: published() looks only at the archive digest, so one malformed program digest
  // has to blank that one too. Otherwise the archive would be downloaded and its programs could
  // never be verified.
  if (!isDigest(r.SHA256) || !isDigest(r.FFmpegSHA256) || !isDigest(r.FFprobeSHA256))
    r.SHA256 = r.FFmpegSHA256 = r.FFprobeSHA256 = kUnpublished;
  return r;
}

// Keys have the form that ffmpegPlatform() returns. An unpublished row is still worth listing,
// because it gives "isn't available yet" where a missing one gives "can't install ffmpeg on".
std::map<std::string, ffmpegRelease> releaseTable() {
  std::map<std::string, ffmpegRelease> t;
  // Only this system's rows can carry digests here; the others stay unpublished.
  t["windows/amd64"] = {"ffmpeg-9.0.2-1-win-x64.zip", kUnpublished, 8130309, kUnpublished, kUnpublished};
  t["windows/arm64"] = {"ffmpeg-9.0.2-1-win-arm64.zip", kUnpublished, 6312890, kUnpublished, kUnpublished};
  t["darwin/arm64"] = {"ffmpeg-9.0.2-1-mac-arm64.zip", kUnpublished, 6016203, kUnpublished, kUnpublished};
  t["darwin/amd64"] = {"ffmpeg-9.0.2-1-mac-x64.zip", kUnpublished, 7421157, kUnpublished, kUnpublished};
  t["linux/amd64"] = linuxRow();
  return t;
}

// Returns nothing for text that is not a JSON object, which leaves the table in charge. Absent
// fields take defaults, so a row without "size" gets 0 and counts as unpublished; a field of the
// wrong type makes value() throw.
std::optional<ffmpegRelease> testingRow() {
  auto text = base::env::lookup("KAVRINO_FFMPEG_RELEASE_FOR_TESTING");
  if (!text || text->empty()) return std::nullopt;
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ffmpegRelease r;
  r.File = doc->value("file", "");
  r.SHA256 = doc->value("sha256", "");
  r.Size = doc->value("size", int64_t(0));
  r.FFmpegSHA256 = doc->value("ffmpeg_sha256", "");
  r.FFprobeSHA256 = doc->value("ffprobe_sha256", "");
  return r;
}

}  // namespace

bool ffmpegRelease::published() const { return Size > 0 && SHA256 != kUnpublished; }

std::string ffmpegPlatform() { return platform::osName() + "/" + platform::archName(); }

base::Result<ffmpegRelease> currentFFmpegRelease() {
  // Evaluated on the first call only, so the variable must be set before that. Catching here turns
  // a badly typed field into "no testing row"; an exception let through would reach the caller and
  // the initialiser would run again on the next call.
  static const std::optional<ffmpegRelease> forTesting = [] {
    try {
      return testingRow();
    } catch (const std::exception&) {
      return std::optional<ffmpegRelease>();
    }
  }();
  static const std::map<std::string, ffmpegRelease> table = releaseTable();
  std::string key = ffmpegPlatform();
  std::optional<ffmpegRelease> row = forTesting;
  // A testing row wins on any platform, including one the table does not know.
  if (!row) {
    auto it = table.find(key);
    if (it != table.end()) row = it->second;
  }
  if (!row)
    return base::fail(fmt::format("Kavrino can't install ffmpeg on {} yet; set KAVRINO_FFMPEG_PATH to an ffmpeg "
                                  "executable (ffprobe must be next to it)",
                                  key));
  if (!row->published())
    return base::fail(
        "Kavrino's ffmpeg download isn't available yet; set KAVRINO_FFMPEG_PATH to an ffmpeg executable (ffprobe "
        "must be next to it)");
  return *row;
}

}  // namespace kavrino::media
