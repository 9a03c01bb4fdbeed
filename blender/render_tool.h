// The gate of the Blender tools that render or carry assets to Studio, and the render tool
// "kavrino_blender_render": renders into a folder under the Renders folder, records the
// batch in its renders.json, shows the gallery in the chat and hands the agent a summary
// with the contact sheet.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "blender/broker.h"
#include "blender/render_style.h"
#include "blender/tools.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
struct ToolCall;
}  // namespace kavrino::mcp

namespace kavrino::blender {

// A usable Blender whose adapter is at least 1.5.5; for a Studio import its fetch channel
// must also be alive.
base::Result<ReadyBlender> ensureRenderBlender(mcp::MCPProxy& proxy, bool forStudioImport);
// Restarts Blender (at most once a minute per process) when the health answer says the
// confined Blender's asset fetch channel is dead.
base::Result<ReadyBlender> ensureLiveFetchChannel(mcp::MCPProxy& proxy, ReadyBlender ready);
void resetFetchChannelRestartForTesting();

mcpwire::Response handleBlenderRender(mcp::MCPProxy& proxy, mcp::ToolCall& call);
// The adapter request: the 22 render keys the agent gave (non-null), the user's style for
// what it left out (the summary goes to *styleSummary), then out_dir and the budgets.
base::Json buildRenderRequest(const base::Json& arguments, const std::optional<RenderStyleSettings>& style,
                              const std::string& adapterVersion, const std::string& outDir, std::string* styleSummary);
// A confined render's answer: Blender's files published, image paths and the error text in
// the user's folders.
void translateBrokerRenderAnswer(BlenderBrokerCall& broker, base::Json& answer);
// Everything done with the adapter's answer: manifest, last folder, gallery, result.
mcpwire::Response finishBlenderRender(mcp::MCPProxy& proxy, const std::string& callID, const std::string& folderName,
                                      const std::string& folder, base::Json answer, const std::string& styleSummary);

}  // namespace kavrino::blender
