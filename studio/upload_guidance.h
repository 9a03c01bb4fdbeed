// Guidance for the agent when Studio refused an upload of the Blender import or image
// upload tools because its asset-upload beta feature is not in effect, and a notice to the
// desktop application that Studio needs attention. Runs in the agents' `mcp` process, on
// the task of the tool call it post-processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/mcpwire/wire.h"
#include "studio/beta_feature.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::studio {

// The lower-cased text holds both "createassetasync" and "not available yet".
bool isStudioAssetUploadUnavailable(std::string_view text);
// "blocked_beta_on" when the feature was read and is on; "beta_off" otherwise.
std::string studioUploadBlockedGuidanceReason(const studioAssetUploadBetaState& state,
                                              std::optional<std::chrono::system_clock::time_point> lastAsked,
                                              std::chrono::system_clock::time_point now);
// The guidance and closing text for a reason and tool kind.
std::string studioAssetUploadBlockedGuidanceFor(const std::string& reason, bool images);

// The restart-asked marker in the user data folder.
std::string studioRestartAskedMarkerPath();
std::optional<std::chrono::system_clock::time_point> lastStudioRestartAsked();
void clearStudioRestartAsked();

// Adds guidance to a refused result (one text item, the error flag kept) and, for
// "beta_off", posts a notice to the server's /studio/restart-needed; true when it did.
// A result that is neither a refusal nor a tool error removes the restart-asked marker.
bool handleStudioAssetUploadBlockedFor(mcp::MCPProxy& proxy, mcpwire::Response* response, bool images);

// The tools/call post-processing of the Blender import and image upload tools.
void installStudioUploadGuidance();

}  // namespace kavrino::studio
