// The two video tools of the agent session's mcp process: "kavrino_video_info" answers the
// facts of a video the user attached to the chat; "kavrino_video_frames" answers frames of
// it as JPEGs (one contact sheet or one image per frame) and a manifest, and shows the
// same images in the chat. No state between calls; every call re-resolves the attachment.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"
#include "media/video_plan.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::media {

struct videoProbe;

// The real path of the video named by "path" (wins) or "id" in the session's chat; marks
// it used.
base::Result<std::string> resolveVideoToolPath(mcp::MCPProxy& proxy, const base::Json& arguments);

mcpwire::Response handleVideoInfo(mcp::MCPProxy& proxy, const std::string& id, const base::Json& arguments);
mcpwire::Response handleVideoFrames(mcp::MCPProxy& proxy, const std::string& id, const base::Json& arguments);

std::string videoFramesManifest(const std::string& fileName, const std::string& mode, const std::string& note,
                                const std::vector<plannedVideoFrame>& frames, const videoProbe& probe, bool sheet);
// The file name, then in modes "at" and "range" the clock time of the first frame and of
// the last when it differs ("clip.mp4 1:05-2:05"); at most 200 characters.
std::string videoFramesCaption(const std::string& fileName, const std::string& mode,
                               const std::vector<plannedVideoFrame>& frames);

// Sets the local handlers of both tools in the tool call dispatcher (and the check below).
void installVideoTools();
// Makes the tool server's video check (the tools' gate and the "video_frames_v1" client
// feature) ask whether ffmpeg and ffprobe can be had here; the server process needs it
// for the features of /health.
void installVideoToolsCheck();

}  // namespace kavrino::media
