// kavrino_blender_import_model: the prepare step gives the forwarded Studio call the
// adapter's address and fetch token; the finish step has the adapter build the models
// Studio exported, five at a time within a 150 s budget, and rewrites Studio's reply into a
// summary for the agent. Also the lookup of Studio's local content cache.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "blender/client.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
struct ToolCall;
}  // namespace kavrino::mcp

namespace kavrino::blender {

// Passes the Studio-import gate and completes the call's arguments (source_url, fetch_token,
// timeout 240; timeout_seconds and timeoutSeconds removed); the client rides in
// call.prepared. A non-empty text ("Error: …") ends the call unforwarded.
std::string prepareBlenderModelImport(mcp::MCPProxy& proxy, mcp::ToolCall& call);
// Rewrites a forwarded call's successful response into the import summary.
void finishBlenderModelImport(mcp::MCPProxy& proxy, const BlenderClient& client, mcpwire::Response& response);

// ~/Library/Roblox/rbx-storage.db when it exists and is not a folder; else empty.
std::string studioContentCachePath();
// The payload folders beside a cache file and in the temporary folder; none for "".
std::vector<std::string> studioCachePayloadDirs(const std::string& cachePath);
// Without repeats, in ascending byte order.
std::vector<std::string> uniqueSorted(std::vector<std::string> texts);

}  // namespace kavrino::blender
