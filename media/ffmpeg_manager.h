// Where the ffmpeg and ffprobe programs come from, in this order: the user's override
// (KAVRINO_FFMPEG_PATH, KAVRINO_FFPROBE_PATH), the managed pair when installed and
// verified, "ffmpeg" and "ffprobe" both on PATH (unchecked, like an override), else the
// managed install (one install at a time across all processes).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/net/http.h"
#include "blender/install_manager.h"
#include "media/ffmpeg_install.h"
#include "media/video_probe.h"

namespace kavrino::media {

struct ffmpegOverride {
  ffmpegTools tools;
  bool set = false;
  std::optional<base::Error> error;  // "KAVRINO_FFMPEG_PATH is set to %q, which does not exist", …
};
ffmpegOverride ffmpegToolsOverride();

// Both "ffmpeg" and "ffprobe" found on PATH, else nothing.
std::optional<ffmpegTools> ffmpegToolsOnPath();

// The override is set (valid or not), a PATH pair exists, or this platform's build is
// published.
bool videoToolsAvailable();

// The kind of the error that says an install is still running after the wait; its
// message tells the agent to try again in about 30 seconds.
inline constexpr const char* kFFmpegInstallingKind = "ffmpeg_installing";

// The server's install manager: one install task at a time in this process, its progress
// relayed to the desktop as "tool_install" messages, also while another process installs.
class ffmpegInstallManager : public blender::toolInstallTask {
 public:
  ffmpegInstallManager();
};

ffmpegInstallManager& ffmpegInstaller();

// {"type":"tool_install","content":{"error","received","state","tool","total","version"}}
std::string toolInstallMessage(const std::string& tool, const ffmpegInstallProgress& record);

// POST /tools/ffmpeg/install: requests an install and answers the current progress record.
void handleFFmpegInstall(base::net::ResponseWriter& w, base::net::Request& r);

// An install in this process, without a reporter, unless one runs; returns at once.
void startInlineFFmpegInstall();

// Replaceable in tests. Defaults: POST {} to the server's /tools/ffmpeg/install; the
// active desktop connection.
extern std::function<base::Status()> postFFmpegInstallRequest;
extern std::function<base::Status(const std::string&)> sendToolInstallMessage;

// Usable tools, installing and waiting up to `wait` when needed; inServer is true only in
// the server process (which installs itself; other processes ask the server first).
base::Result<ffmpegTools> ensureManagedFFmpegInstalled(std::chrono::nanoseconds wait, bool inServer);

}  // namespace kavrino::media
