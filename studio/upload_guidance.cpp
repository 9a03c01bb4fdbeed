/*
 * Turns a tool result in which Studio refused an asset upload into one that tells the agent what
 * to do next. The installed callback hands each result to the handler, which looks for the refusal
 * phrases, reads the beta feature's state, picks a reason from it and puts the matching guidance
 * after Studio's own text. When the reason is "beta_off" it also posts a notice to the local
 * server. A marker file in the user data folder is the state kept between calls: its modification
 * time is the value read, and a successful result deletes it.
 */
#include "studio/upload_guidance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"
#include "internal/localapi/server_post.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"
#include "platform/user_dirs.h"

namespace kavrino::studio {

// The search words must stay in lower case, because they are compared with the lower-cased copy.
bool isStudioAssetUploadUnavailable(std::string_view text) {
  std::string lower = base::toLowerAscii(text);
  return lower.find("createassetasync") != std::string::npos && lower.find("not available yet") != std::string::npos;
}

// A failed read counts as "beta_off" whatever the other fields hold, so the "already on" advice
// needs a state that was really read.
std::string studioUploadBlockedGuidanceReason(const studioAssetUploadBetaState& state,
                                              std::optional<std::chrono::system_clock::time_point>,
                                              std::chrono::system_clock::time_point) {
  // The time of the last restart request only matters where the server could switch the
  // feature itself, which it never can here.
  return state.error.empty() && state.readOnly && state.enabled ? "blocked_beta_on" : "beta_off";
}

// The reason picks the first half and the tool kind the second, so the two vary independently. Any
// reason other than the exact string "blocked_beta_on" gets the "beta_off" wording.
std::string studioAssetUploadBlockedGuidanceFor(const std::string& reason, bool images) {
  std::string guidance;
  if (reason == "blocked_beta_on") {
    guidance =
        "Studio refused the upload (\"not available yet\") even though Studio's own settings show its "
        "\"CreateAssetAsync Luau API\" beta feature is already on. Don't tell the user it is off and don't ask them "
        "to turn it on: the running Studio hasn't applied it. On a Mac, closing Studio's windows leaves the app "
        "running, so the user should quit Studio completely (Roblox Studio > Quit, or Cmd+Q, and check that it has "
        "left the Dock), reopen the place and import again. If it is still refused, they should untick the "
        "feature, quit, reopen, tick it again, quit and reopen once more. If even that fails, Roblox doesn't allow "
        "this API for this Studio or account, which Kavrino can't change: say so plainly.";
  } else {
    guidance =
        "Studio refused the upload because the running Studio doesn't have its \"CreateAssetAsync Luau API\" beta "
        "feature on, and Kavrino can't change that setting on this computer. The user should check File > Beta "
        "Features > \"CreateAssetAsync Luau API\" in Studio, tick it if needed, and then quit and reopen Studio "
        "(on a Mac: Cmd+Q, not just closing the window).";
  }
  std::string closing;
  if (images) {
    closing =
        "Nothing was uploaded and the renders are still on disk, so the same upload works after the restart. Stop "
        "now, tell the user to save their place and restart Roblox Studio, then ask you again. Don't retry the "
        "upload before they restart.";
  } else {
    closing =
        "Nothing was uploaded and the Blender scene is unchanged, so the same import works after the restart. Stop "
        "now, tell the user to save their place and restart Roblox Studio (on Windows, Kavrino's notice has a "
        "Restart Studio button), then ask you to import again. Don't retry before the restart, and don't replace "
        "the model with a Toolbox asset or rebuild it from Parts.";
  }
  return guidance + " " + closing;
}

// Returns an empty string when there is no user data folder; callers test for that before touching
// the file system.
std::string studioRestartAskedMarkerPath() {
  std::string dir = localapi::ResolveUserDataDir();
  return dir.empty() ? "" : base::joinPath(dir, "studio-upload-restart-asked");
}

// Yields no value both when the folder is unknown and when the marker cannot be examined, for
// instance because it does not exist.
std::optional<std::chrono::system_clock::time_point> lastStudioRestartAsked() {
  std::string path = studioRestartAskedMarkerPath();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The sum is in nanoseconds and converts implicitly, which needs a system_clock duration at
  // least that fine, as in libstdc++.
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

void clearStudioRestartAsked() {
  std::string path = studioRestartAskedMarkerPath();
  // The result is ignored because an absent marker is already the wanted end state.
  if (!path.empty()) (void)::unlink(path.c_str());
}

bool handleStudioAssetUploadBlockedFor(mcp::MCPProxy& proxy, mcpwire::Response* response, bool images) {
  // A protocol-level error says nothing about the upload, so it leaves both the response and the
  // marker as they were.
  if (response == nullptr || response->Error) return false;
  std::string text = mcp::extractToolResultText(response);
  // Read before the rewrite below, which sets or drops the flag according to the value passed to
  // it.
  bool isError = mcp::hasToolError(response);
  if (!isStudioAssetUploadUnavailable(text)) {
    // A tool error without the refusal phrases does not prove that uploads work again, so the
    // marker survives it.
    if (!isError) clearStudioRestartAsked();
    return false;
  }
  auto state = ensureStudioAssetUploadBetaQuietly("upload_blocked");
  std::string reason = studioUploadBlockedGuidanceReason(state, lastStudioRestartAsked(), std::chrono::system_clock::now());
  proxy.logf("tools/call studio_upload_blocked guidance={}", reason);
  if (reason == "beta_off") {
    studioRestartNotice notice;
    notice.Reason = "beta_off";
    notice.Platform = platform::osName();
    // Left unset for the Blender import, in which case the posted JSON has no "upload" key.
    if (images) notice.Upload = "images";
    notice.SessionID = proxy.sessionID();
    // A failed post is logged and otherwise ignored, so the agent still receives its guidance.
    if (auto posted = localapi::postToServerContext(nullptr, "/studio/restart-needed", toJson(notice)); !posted) {
      proxy.logf("tools/call studio_restart_notice_failed err={}", base::goQuote(posted.error().text()));
    }
  }
  // Replaces the whole content, so Studio's message is carried over, trimmed, ahead of a blank
  // line and the guidance.
  mcp::setToolResultText(response,
                         base::trimSpaceCopy(text) + "\n\n" + studioAssetUploadBlockedGuidanceFor(reason, images),
                         isError);
  return true;
}

void installStudioUploadGuidance() {
  mcp::setStudioUploadGuidance(
      [](mcp::MCPProxy& proxy, mcpwire::Response& resp, bool images) {
        // The pointer comes from a reference, so the handler's null check matters to direct
        // callers and not on this route.
        return handleStudioAssetUploadBlockedFor(proxy, &resp, images);
      });
}

}  // namespace kavrino::studio
