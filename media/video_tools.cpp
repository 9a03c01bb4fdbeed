/*
 * Answers two video tool calls, one with a video's facts and one with pictures of chosen frames.
 * Both go through findAndProbe, which turns the arguments into a path, gets the ffmpeg pair and
 * probes the file. The frames handler then plans times from the probe and the scene cuts, extracts
 * the frames, encodes them as one sheet or as single JPEGs, and answers with the images followed
 * by a text manifest. Failures become error answers, except a failed scene scan, which is only
 * logged. installVideoTools connects the handlers to their tool names.
 */
#include "media/video_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/hash.h"
#include "base/json_go.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/install_manager.h"
#include "feed/tool_hints.h"
#include "mcp/proxy.h"
#include "mcp/tool_steps.h"
#include "media/attachments_store.h"
#include "media/chat_images.h"
#include "media/ffmpeg_manager.h"
#include "media/frame_extract.h"
#include "media/scene_cuts.h"
#include "media/video_args.h"
#include "media/video_probe.h"
#include "media/video_sheet.h"
#include "media/video_text.h"

namespace kavrino::media {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAudioNote =
    "\nAudio isn't available to the agent; only frames can be watched (kavrino_video_frames).";
constexpr std::string_view kZoomHint =
    "Zoom in with mode \"at\" (timestamps, at most 8, full frames) or \"range\" (start, end, count). The user sees "
    "these frames too.";
// Counted in code points, not bytes.
constexpr size_t kCaptionChars = 200;

mcpwire::Response errorAnswer(const std::string& id, const std::string& text) {
  return mcp::toolTextResponse(id, "Error: " + text, true);
}

// Gives "" alike for arguments that aren't an object, a missing key and a value that isn't a
// string, so callers can't tell these apart.
std::string stringArg(const base::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

base::Result<ffmpegTools> videoTools() {
  // Waits at least 45 s for the tools, and longer when the Blender install budget is larger.
  auto wait = std::max<std::chrono::nanoseconds>(45s, blender::blenderInstallWaitBudget());
  return ensureManagedFFmpegInstalled(wait, false);
}

// The steps both tools share: the video, the tools, the probe.
struct FoundVideo {
  std::string path;
  ffmpegTools tools;
  videoInput input;
  videoProbe probe;
};

// The path is resolved first, so a wrong path or id is answered without waiting for the tools. The
// first failing step ends the call, and only its text is passed on.
base::Result<FoundVideo> findAndProbe(mcp::MCPProxy& proxy, const base::Json& args) {
  FoundVideo v;
  auto path = resolveVideoToolPath(proxy, args);
  if (!path) return base::fail(path.error().text());
  v.path = *path;
  auto tools = videoTools();
  if (!tools) return base::fail(tools.error().text());
  v.tools = *tools;
  // Carries the session as well as the path, so the same input serves the probe, the scene scan
  // and the extraction.
  v.input = attachmentVideoInput(proxy.sessionID(), v.path);
  auto probe = probeVideo(proxy.lifetime(), v.tools, v.input);
  // Only probe errors get the file's name in front, as in "clip.mp4: it has no video stream".
  if (!probe) return base::fail(fmt::format("{}: {}", base::baseName(v.path), probe.error().text()));
  v.probe = *probe;
  return v;
}

base::Json imageItem(const std::string& jpeg) {
  base::Json item = base::Json::object();
  item["type"] = "image";
  // JSON can't hold raw JPEG bytes, so they travel as base64.
  item["data"] = base::base64Encode(jpeg);
  item["mimeType"] = "image/jpeg";
  return item;
}

}  // namespace

base::Result<std::string> resolveVideoToolPath(mcp::MCPProxy& proxy, const base::Json& args) {
  auto path = resolveChatAttachment(proxy.sessionID(), stringArg(args, "path"), stringArg(args, "id"));
  if (!path) return path;
  // Reached only for a path that resolved; a failed lookup touches nothing.
  touchAttachment(*path);
  return path;
}

mcpwire::Response handleVideoInfo(mcp::MCPProxy& proxy, const std::string& id, const base::Json& args) {
  auto v = findAndProbe(proxy, args);
  if (!v) return errorAnswer(id, v.error().text());
  base::Json info = base::Json::object();
  info["codec"] = v->probe.Codec;
  info["duration"] = v->probe.Duration;
  info["fps"] = v->probe.FPS;
  info["has_audio"] = v->probe.HasAudio;
  info["height"] = v->probe.Height;
  info["path"] = v->path;
  info["size"] = v->probe.Size;
  info["width"] = v->probe.Width;
  // The note follows the JSON on a new line whatever has_audio says, so the text as a whole isn't
  // plain JSON.
  return mcp::toolTextResponse(id, base::dumpJsonGo(info) + std::string(kAudioNote), false);
}

mcpwire::Response handleVideoFrames(mcp::MCPProxy& proxy, const std::string& id, const base::Json& args) {
  // The arguments are checked before the file is looked up or a child is started, so a bad mode or
  // time costs nothing.
  auto parsed = parseVideoFramesArgs(args);
  if (!parsed) return errorAnswer(id, parsed.error().text());
  auto v = findAndProbe(proxy, args);
  if (!v) return errorAnswer(id, v.error().text());
  const videoProbe& probe = v->probe;

  std::vector<double> cuts;
  // Tells a scan that found no cuts from one that failed; cuts is empty in both cases.
  bool detected = false;
  // The other modes name their times themselves and skip the scan.
  if (parsed->Mode == "overview" || parsed->Mode == "scene") {
    auto found = detectVideoSceneCuts(proxy.lifetime(), v->tools, v->input);
    if (found) {
      cuts = std::move(*found);
      detected = true;
    } else {
      // The call goes on without cuts; planVideoFrames learns of it through detected.
      proxy.logf("video_frames scene_detect_failed err={}", base::goQuote(found.error().text()));
    }
  }
  auto plan = planVideoFrames(probe.Duration, probe.FPS, *parsed, cuts, detected);
  if (!plan) return errorAnswer(id, plan.error().text());
  // A note from the planner is kept; this one only fills an empty place.
  if (plan->mode == "overview" && !detected && plan->note.empty()) {
    plan->note = "Scene detection didn't finish, so only evenly spaced frames are shown.";
  }
  std::string fileName = base::baseName(v->path);
  const auto& frames = plan->frames;

  std::vector<std::string> jpegs;
  // A lone frame goes out as a full single image even when a sheet was asked for.
  bool sheet = parsed->Sheet && frames.size() > 1;
  if (sheet) {
    auto layout = layoutVideoSheet(static_cast<int>(frames.size()), probe.Width, probe.Height);
    auto raster = newVideoSheet(layout);
    // Frames are extracted at the size that fits a tile, so drawVideoTile only has to centre them.
    auto size = fitVideoSize(probe.Width, probe.Height, layout.TileW, layout.TileH);
    auto extracted = extractVideoFrames(proxy.lifetime(), v->tools, v->input, frames, size,
                                        [&](size_t i, base::image::Raster image) {
                                          // The index picks the tile and the time, so frames may
                                          // arrive in any order. raster and layout are held by
                                          // reference and must outlive the extraction.
                                          drawVideoTile(raster, layout, static_cast<int>(i), frames[i].Time, image);
                                        });
    if (!extracted) return errorAnswer(id, extracted.error().text());
    auto jpeg = encodeVideoImage(raster);
    if (!jpeg) return errorAnswer(id, jpeg.error().text());
    jpegs.push_back(std::move(*jpeg));
  } else {
    // Sized in advance so that each frame lands in its own slot and the images keep the plan's
    // order.
    jpegs.resize(frames.size());
    std::optional<base::Error> encodeError;  // the first in the order frames finished
    auto size = fitVideoSize(probe.Width, probe.Height, kVideoSingleSide, kVideoSingleSide);
    auto extracted = extractVideoFrames(proxy.lifetime(), v->tools, v->input, frames, size,
                                        [&](size_t i, base::image::Raster image) {
                                          labelVideoFrame(image, frames[i].Time);
                                          auto jpeg = encodeVideoImage(image);
                                          if (jpeg) {
                                            jpegs[i] = std::move(*jpeg);
                                          } else if (!encodeError) {
                                            // The callback returns nothing, so an encoding error
                                            // is kept here and answered once the extraction is
                                            // over.
                                            encodeError = jpeg.error();
                                          }
                                        });
    if (!extracted) return errorAnswer(id, extracted.error().text());
    if (encodeError) return errorAnswer(id, encodeError->text());
  }

  base::Json content = base::Json::array();
  // Images come first and in frame order, so the manifest's #1, #2 and so on match them.
  for (const auto& jpeg : jpegs) content.push_back(imageItem(jpeg));
  base::Json text = base::Json::object();
  text["type"] = "text";
  text["text"] = videoFramesManifest(fileName, plan->mode, plan->note, frames, probe, sheet);
  content.push_back(std::move(text));
  base::Json result = base::Json::object();
  result["content"] = std::move(content);
  mcpwire::Response response = mcpwire::resultResponse(id, base::dumpJson(result));

  // Without a session there is no chat to show the pictures in, and the answer alone is returned.
  // Every image of one call gets the same caption.
  if (!base::trimSpace(proxy.sessionID()).empty()) {
    std::string caption = videoFramesCaption(fileName, plan->mode, frames);
    for (const auto& jpeg : jpegs) postChatImage(proxy, "video", caption, jpeg, std::nullopt, "image/jpeg");
  }
  return response;
}

std::string videoFramesManifest(const std::string& fileName, const std::string& mode, const std::string& note,
                                const std::vector<plannedVideoFrame>& frames, const videoProbe& probe, bool sheet) {
  std::string out = fmt::format("{}: {}.\n", fileName, describeVideoProbe(probe));
  // Counting the marked frames gives at most frames.size(), so the subtraction in the overview
  // text can't wrap: 12 frames with 4 cuts read as 8 evenly spaced and 4 at scene cuts.
  size_t cutFrames = static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& f) {
    return f.SceneCut;
  }));
  if (mode == "at") {
    out += "Frames at the requested times";
  } else if (mode == "range") {
    out += fmt::format("{} frames from {} to {}", frames.size(),
                       formatVideoSeconds(frames.empty() ? 0 : frames.front().Time),
                       formatVideoSeconds(frames.empty() ? 0 : frames.back().Time));
  } else if (mode == "scene") {
    // The opening frame isn't a cut, hence one less than the frames. The empty check keeps the
    // unsigned 0 - 1 from wrapping to a huge number.
    out += fmt::format("Scenes: the opening frame and {} scene cut(s)", frames.empty() ? 0 : frames.size() - 1);
  } else {
    out += fmt::format("Overview: {} frames ({} evenly spaced, {} at scene cuts)", frames.size(),
                       frames.size() - cutFrames, cutFrames);
  }
  out += sheet ? ", as one contact sheet numbered left to right, top to bottom:\n" : ", one image each, in this order:\n";
  for (size_t i = 0; i < frames.size(); ++i) {
    // Numbers start at 1, like the labels drawVideoTile stamps on a sheet; single images carry
    // only their time.
    out += fmt::format("#{} -> t={}{}\n", i + 1, formatVideoSeconds(frames[i].Time),
                       frames[i].SceneCut ? " (scene cut)" : "");
  }
  if (!note.empty()) out += note + "\n";
  out += kZoomHint;
  return out;
}

std::string videoFramesCaption(const std::string& fileName, const std::string& mode,
                               const std::vector<plannedVideoFrame>& frames) {
  std::string caption = fileName;
  // Only these modes cover a chosen stretch, so only they show times; the others are captioned
  // with the file name alone.
  if ((mode == "range" || mode == "at") && !frames.empty()) {
    caption += " " + feed::formatVideoClock(frames.front().Time);
    // One frame, or equal first and last times, shows a single clock instead of a span.
    if (frames.back().Time != frames.front().Time) caption += "-" + feed::formatVideoClock(frames.back().Time);
  }
  // Cutting at a code point keeps a long non-ASCII file name from ending in half a character.
  return base::firstCodePoints(caption, kCaptionChars);
}

// Sets the availability check without registering the handlers.
void installVideoToolsCheck() {
  mcp::setVideoToolsAvailable([] { return videoToolsAvailable(); });
}

// Both handlers run as local steps and take the call's id and arguments from the ToolCall. A tool
// name changed here must also change in kAudioNote, which names the frames tool to the agent.
void installVideoTools() {
  installVideoToolsCheck();
  mcp::ToolSteps info;
  info.local = [](mcp::MCPProxy& p, mcp::ToolCall& c) { return handleVideoInfo(p, c.id, c.arguments); };
  mcp::setToolStepsForTool("kavrino_video_info", std::move(info));
  mcp::ToolSteps frames;
  frames.local = [](mcp::MCPProxy& p, mcp::ToolCall& c) { return handleVideoFrames(p, c.id, c.arguments); };
  mcp::setToolStepsForTool("kavrino_video_frames", std::move(frames));
}

}  // namespace kavrino::media
