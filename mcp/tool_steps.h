// The seams through which the subsystems that own a tool's local work plug into the tool
// call dispatcher: local handlers, pre-steps that prepare a forwarded call's arguments,
// and post-steps that finish or report its result. Each is a module-level table filled
// at start-up; a tool whose owner is not part of this build answers an error result
// (see unavailableToolText) or, for steps that only report to the desktop application,
// leaves the result as the service gave it.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/mcpwire/wire.h"
#include "mcp/tool_results.h"

namespace kavrino::mcp {

class MCPProxy;

// One tool call as the steps see it.
struct ToolCall {
  std::string id;         // raw JSON, passed back unchanged
  std::string name;       // as called, possibly behind the agent MCP prefix
  base::Json arguments;   // always an object
  bool argumentsChanged = false;  // a pre-step changed them: the body is encoded again
  // What a pre-step hands to the post-steps of the same call (a prepared Blender client,
  // an image upload, a playtest script id); lives only for the call.
  std::any prepared;
};

// Answers the call on this computer.
using LocalToolHandler = std::function<mcpwire::Response(MCPProxy&, ToolCall&)>;
// Prepares a forwarded call; a non-empty text ends it unforwarded with that error result.
using ToolPreStep = std::function<std::string(MCPProxy&, ToolCall&)>;
// Finishes or reports a forwarded call's result, changing the response in place.
using ToolPostStep = std::function<void(MCPProxy&, ToolCall&, mcpwire::Response&)>;

struct ToolSteps {
  LocalToolHandler local{};
  ToolPreStep pre{};
  ToolPostStep post{};
  // Runs after the Studio upload guidance has seen the result (the image upload's finish,
  // which rewrites the result text).
  ToolPostStep afterGuidance{};
};

// Replaces the steps of a tool, named without the agent MCP prefix ("kavrino_blender_render").
void setToolStepsForTool(const std::string& bareName, ToolSteps steps);
ToolSteps toolStepsFor(std::string_view bareName);

// Steps that apply to every forwarded call (playtest screenshots in the result) and to
// the Lua-running tools (their command output); unset until the script tools land.
void setPlaytestScreenshotReport(ToolPostStep step);
void setCommandOutputReport(ToolPostStep step);
ToolPostStep playtestScreenshotReport();
ToolPostStep commandOutputReport();

// Restores the chat's script records from the state file an mcp process is started with
// (session, file). Default: none, the process starts with no records.
void setSourceControlStateRestorer(std::function<void(const std::string&, const std::string&)> restorer);
void restoreSourceControlStateFromFile(const std::string& sessionID, const std::string& stateFile);

// Guidance added to a Blender import or image upload result that Studio refused (images:
// the image upload tool); returns whether it changed the result. Default: none, results
// stay as the service gave them.
void setStudioUploadGuidance(std::function<bool(MCPProxy&, mcpwire::Response&, bool images)> guidance);

// Whether the video tools can run here; false until the media tools register a check.
void setVideoToolsAvailable(std::function<bool()> check);
bool videoToolsAvailable();

// The content items that report the textures a Blender run marked (the check of the VFX
// texture tool). Default: no items, the run's result stays as it is.
using VFXMarkedFilesReport = std::function<std::vector<base::Json>(MCPProxy&, const std::vector<VFXFileMarkerEntry>&)>;
void setVFXMarkedFilesReport(VFXMarkedFilesReport report);
std::vector<base::Json> vfxMarkedFilesReport(MCPProxy& proxy, const std::vector<VFXFileMarkerEntry>& entries);

// Posts the cost of a tool call to the desktop application through the local server.
void setKavrinoActionsCostPoster(std::function<void(const std::string& sessionID, double cost)> poster);
void sendKavrinoActionsCostToUI(const std::string& sessionID, double cost);

// The text of a tool whose owning subsystem is not part of this build.
std::string unavailableToolText(std::string_view bareName);
// {content: [{type "text", text}], isError when set}.
mcpwire::Response toolTextResponse(const std::string& id, const std::string& text, bool isError);

}  // namespace kavrino::mcp
