/*
 * Runs a render tool call in Blender and turns the adapter's answer into a manifest, a chat
 * gallery and a text for the agent. handleBlenderRender gets a ready Blender, builds the request,
 * sends it, maps paths back when a broker is on, and hands the answer to finishBlenderRender.
 * Studio imports share the start-up step through ensureRenderBlender, which for them also checks
 * the asset download channel and may restart Blender. Those restarts are limited by a time stamp
 * shared across the whole process.
 */
#include "blender/render_tool.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/clock.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/crash_check.h"
#include "blender/json_fields.h"
#include "blender/rbxmonkey.h"
#include "blender/render_manifest.h"
#include "blender/render_roots.h"
#include "blender/render_style.h"
#include "blender/restart.h"
#include "mcp/proxy.h"
#include "mcp/tool_steps.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// Only these keys pass from the agent to the adapter, so a new render argument has to be added
// here. If a style switch were missing, applyRenderStyleSettings could not see the agent's value
// and would put the user's in its place.
constexpr const char* kRenderArgumentKeys[] = {
    "items",      "suffix",  "size",     "view",     "yaw",   "pitch", "projection", "lens",
    "padding",    "background", "lighting", "outline", "engine", "samples", "exposure", "camera",
    "sparkles",   "glow",    "vivid",    "gloss",    "halo",  "style"};

constexpr std::string_view kRenderCrashText =
    "Error: Blender crashed while rendering (this computer's graphics could not draw it), so the scene since the last "
    "save was lost; Blender starts fresh on the next call. Save the .blend (bpy.ops.wm.save_as_mainfile) before "
    "rendering again. Blender screenshots are off for this session: verify models with kavrino.check_model(), import "
    "them with kavrino_blender_import, then check them in Studio with kavrino_studio_screenshot.";

std::mutex gFetchRestartMu;
// Empty until the first attempt. It records when a restart was started, not whether it worked.
std::optional<std::chrono::steady_clock::time_point> gLastFetchRestart;  // guarded by gFetchRestartMu

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

mcpwire::Response renderToolError(const std::string& id, const std::string& text) {
  return mcp::toolTextResponse(id, text, true);
}

}  // namespace

// Brings up Blender for a render, or for a Studio import when forStudioImport is set. Only the
// import needs the add-on and the download channel, so a plain render is not held up by either.
base::Result<ReadyBlender> ensureRenderBlender(mcp::MCPProxy& proxy, bool forStudioImport) {
  if (forStudioImport) {
    // A failed add-on install is only logged, and the import goes on to the Blender check.
    if (auto s = ensureRBXMonkeyAddon(); !s) {
      proxy.logf("tools/call rbxmonkey_install_failed err={}", base::goQuote(s.error().text()));
    }
  }
  auto ready = ensureCurrentBlender(proxy, "1.5.5");
  if (!ready || !forStudioImport) return ready;
  return ensureLiveFetchChannel(proxy, std::move(*ready));
}

// Returns `ready` untouched when the channel is alive or its state was not reported. Only a
// reported false leads to a restart, after which the caller must use the returned client and
// health.
base::Result<ReadyBlender> ensureLiveFetchChannel(mcp::MCPProxy& proxy, ReadyBlender ready) {
  if (!ready.health.fetch || *ready.health.fetch) return ready;
  {
    // Covers the check and the stamp but not the restart, so a second caller is told to wait at
    // once and does not block until Blender is back.
    std::lock_guard lock(gFetchRestartMu);
    auto now = base::clock().steadyNow();
    // At 59 seconds the call is refused; at exactly 60 it may restart.
    if (gLastFetchRestart && now - *gLastFetchRestart < 60s) {
      return base::fail(
          "Blender's Roblox asset download channel is not available (its Kavrino helper session ended). Kavrino just "
          "tried to restore it; try the import again in a moment");
    }
    // Set before the restart, so a failed attempt uses up the minute too and two callers cannot
    // both start one.
    gLastFetchRestart = now;
  }
  proxy.logf("tools/call blender_fetch_channel_dead restart_for_rbxmonkey pid={}", ready.health.pid);
  auto restart = restartBlenderKeepingScene(ready.client, proxy.currentAPIKey());
  if (!restart.client) {
    return base::fail(fmt::format(
        "Blender needed a restart to restore Roblox asset downloads but could not come back ({}); restart Kavrino and "
        "try again",
        restart.problem ? restart.problem->text() : "no Blender"));
  }
  // Asked again because the health in `ready` describes the Blender from before the restart.
  auto health = blenderHealth(*restart.client);
  if (!health) return base::fail(fmt::format("Blender restarted but is not answering ({}); try again", health.error().text()));
  // A client together with a problem means Blender runs again but something went wrong on the way,
  // so the import stops here and the user is told.
  if (restart.problem) {
    return base::fail(fmt::format(
        "Kavrino restarted Blender to restore Roblox asset downloads, but {}; open that file and try the import again",
        restart.problem->text()));
  }
  // The same test as at the start: a state that is not reported passes.
  if (health->fetch && !*health->fetch) {
    return base::fail(
        "Blender's Roblox asset download channel is still unavailable after a restart; restart Kavrino and try again");
  }
  return ReadyBlender{*restart.client, *health};
}

void resetFetchChannelRestartForTesting() {
  std::lock_guard lock(gFetchRestartMu);
  gLastFetchRestart.reset();
}

// Copies the agent's arguments, fills gaps from the user's look, then sets the fixed values last
// so that nothing before can change them. styleSummary must not be null.
base::Json buildRenderRequest(const base::Json& arguments, const std::optional<RenderStyleSettings>& style,
                              const std::string& adapterVersion, const std::string& outDir, std::string* styleSummary) {
  base::Json request = base::Json::object();
  for (const char* key : kRenderArgumentKeys) {
    // A null counts as not given, so {"style":null} does not stop the user's look from being
    // applied.
    if (auto it = arguments.find(key); it != arguments.end() && !it->is_null()) request[key] = *it;
  }
  *styleSummary = applyRenderStyleSettings(request, style, adapterVersion);
  request["out_dir"] = outDir;
  request["budget_seconds"] = 400;
  // The limits widen outwards: a budget of 400, a timeout of 460, then 470 seconds for the HTTP
  // call in handleBlenderRender. This leaves room for an answer that lists unrendered items, so
  // change them together.
  request["timeout"] = 460;
  return request;
}

mcpwire::Response handleBlenderRender(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto ready = ensureRenderBlender(proxy, false);
  if (!ready) {
    proxy.logf("tools/call blender_launch_failed err={}", base::goQuote(ready.error().text()));
    return renderToolError(call.id, "Error: " + ready.error().text());
  }
  // An empty name becomes "Renders", and characters that do not suit a folder name are replaced.
  const std::string folderName = renderFolderName(jsonString(call.arguments, "folder"));
  const std::string folder = base::joinPath(rendersFolder(), folderName);
  // A confined Blender renders into the renders mirror; the broker brings the images back.
  std::optional<BlenderBrokerCall> broker;
  if (blenderBrokerOn()) broker = newBlenderBrokerCall();
  std::string styleSummary;
  base::Json request = buildRenderRequest(call.arguments, readRenderStyleSettings(), ready->health.adapter,
                                          broker ? broker->mapArgument(folder) : folder, &styleSummary);

  // Taken before the call, because the crash check needs the process that was asked to render.
  const int64_t pid = blenderPIDBefore(ready->health);
  base::Json answer;
  if (auto s = ready->client.call("POST", "/render", &request, 470s, &answer); !s) {
    // Asked before the general error: a crash also shows up as a failed call, and the agent must
    // learn that unsaved work is gone.
    if (blenderCrashedDuring(proxy, "render", pid, &s.error())) return renderToolError(call.id, std::string(kRenderCrashText));
    proxy.logf("tools/call blender_render_failed err={}", base::goQuote(s.error().text()));
    return renderToolError(call.id, "Error: could not render in Blender: " + s.error().text());
  }
  // Has to come before finishBlenderRender, which puts these paths into the gallery and takes the
  // file names from them.
  if (broker) translateBrokerRenderAnswer(*broker, answer);
  return finishBlenderRender(proxy, call.id, folderName, folder, answer, styleSummary);
}

// Rewrites the image paths and the error text in place from the broker's view to the user's. A
// path without a counterpart stays as it is, and an answer that is not an object is left for
// finishBlenderRender to report.
void translateBrokerRenderAnswer(BlenderBrokerCall& broker, base::Json& answer) {
  (void)broker.finish();
  if (!answer.is_object()) return;
  if (auto it = answer.find("renders"); it != answer.end() && it->is_array()) {
    for (auto& r : *it) {
      if (!r.is_object()) continue;
      if (std::string user = broker.userPathFor(jsonString(r, "path")); !user.empty()) r["path"] = user;
    }
  }
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) {
    *it = broker.translateOut(it->get<std::string>());
  }
}

mcpwire::Response finishBlenderRender(mcp::MCPProxy& proxy, const std::string& callID, const std::string& folderName,
                                      const std::string& folder, base::Json answer, const std::string& styleSummary) {
  if (!answer.is_object()) answer = base::Json::object();
  // Only a boolean true is success; a missing "ok" or the string "true" is an error. Returning
  // here leaves the manifest and gallery untouched.
  if (!(answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
    return renderToolError(callID, "Error: " + base::trimSpaceCopy(jsonString(answer, "error")));
  }

  base::Json renders = answer.contains("renders") && answer["renders"].is_array() ? answer["renders"] : base::Json::array();
  std::vector<GalleryImage> gallery;
  std::vector<std::string> lines;
  std::string galleryID;
  {
    // Held over read, change and write, so two batches for one folder cannot drop each other's
    // entries. It is released before the gallery is posted.
    std::lock_guard lock(renderManifestLock());
    RenderManifest manifest = readRenderManifest(folder);
    manifest.sessionId = proxy.sessionID();
    // One ID marks the manifest, each image of this batch and the chat post, which ties them
    // together.
    galleryID = newGalleryID(folderName);
    manifest.galleryId = galleryID;
    int n = 0;
    for (const auto& r : renders) {
      // A malformed entry is skipped before ++n, so the numbers in the text have no gaps.
      if (!r.is_object()) continue;
      const std::string name = jsonString(r, "name"), path = jsonString(r, "path"), studioPath = jsonString(r, "studioPath");
      const int64_t width = jsonInt(r, "width"), height = jsonInt(r, "height");
      const std::string file = base::baseName(path);
      // The last two fields are empty because a new image has not been uploaded; an asset ID from
      // an earlier render of the file is cleared with them.
      manifest.upsertRender(RenderImage{name, file, galleryID, width, height, studioPath, "", ""});
      gallery.push_back(GalleryImage{name, path, width, height, "", ""});
      std::string line = fmt::format("{}. {} -> {}", ++n, name, file);
      if (!studioPath.empty()) line += " (" + studioPath + ")";
      lines.push_back(std::move(line));
    }
    // Only logged: the render itself succeeded, so the user still gets the gallery and the agent
    // its summary.
    if (auto s = writeRenderManifest(folder, manifest); !s) {
      proxy.logf("tools/call render_manifest_write_failed dir={} err={}", base::goQuote(folder),
                 base::goQuote(s.error().text()));
    }
  }
  setLastRenderFolder(proxy.sessionID(), folderName);
  sendRenderGallery(proxy, galleryID, folderName, folder, gallery);

  // The text gives the size of the first image for the whole batch, or 0x0 when there is none.
  const int64_t width = gallery.empty() ? 0 : gallery.front().width;
  const int64_t height = gallery.empty() ? 0 : gallery.front().height;
  std::string summary = fmt::format(
      "Rendered {} image(s), {}x{} with {}, into {} (folder {}). The user sees them in the chat.\n{}", gallery.size(),
      width, height, jsonString(answer, "engine"), folder, base::goQuote(folderName), joined(lines, "\n"));
  if (int64_t count = jsonInt(answer, "sheetCount"); count >= 1) {
    summary += fmt::format(
        "\nThe contact sheet shows the first {} in this order, {} per row, on a checkerboard where the background is "
        "transparent.",
        count, jsonInt(answer, "sheetColumns"));
  }
  if (auto empty = jsonStrings(answer, "empty"); !empty.empty()) summary += "\nSkipped (no visible meshes): " + joined(empty, ", ");
  for (const auto& w : jsonStrings(answer, "warnings")) summary += "\nNote: " + w;
  if (auto unrendered = jsonStrings(answer, "unrendered"); !unrendered.empty()) {
    // Written as a JSON list, such as items=["a","b"], so the agent can pass it straight into the
    // next call.
    base::Json list = base::Json::array();
    for (const auto& u : unrendered) list.push_back(u);
    summary += fmt::format(
        "\nRan out of time before {} item(s): render them with another call, same folder and style, items={}.",
        unrendered.size(), base::dumpJson(list));
  }
  if (!styleSummary.empty()) {
    summary += "\nStyle from the user's Kavrino settings: " + styleSummary +
               ". Anything you pass overrides it for this call; pass `style` to start from another style.";
  }
  summary += "\nUpload this batch with kavrino_blender_upload_images(folder=" + base::goQuote(folderName) +
             ") when they look right.";

  base::Json content = base::Json::array();
  // The sheet goes ahead of the text that explains it, and is left out when the adapter sent none.
  if (std::string sheet = jsonString(answer, "sheet"); !sheet.empty()) {
    content.push_back({{"type", "image"}, {"data", sheet}, {"mimeType", "image/png"}});
  }
  content.push_back({{"type", "text"}, {"text", summary}});
  base::Json result = base::Json::object();
  result["content"] = std::move(content);
  return mcpwire::resultResponse(callID, base::dumpJson(result));
}

}  // namespace kavrino::blender
