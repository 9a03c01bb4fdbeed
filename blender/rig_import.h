// kavrino_blender_import_rig and kavrino_blender_import_animation: the gate that makes sure
// an animation-capable Blender runs, the prepare steps that give the forwarded Studio calls
// the adapter's address and fetch token (and, for an animation, the exported animation),
// and the rig's finish step that has the adapter build the rig Studio sent.
#pragma once

#include <string>

#include "base/error.h"
#include "blender/client.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
struct ToolCall;
}  // namespace kavrino::mcp

namespace kavrino::blender {

struct AnimationBlender {
  BlenderClient client;
  std::string fetchToken;
};
// The add-on installed, an adapter of at least 1.4.1, a live fetch channel and a fetch token.
base::Result<AnimationBlender> ensureAnimationBlender(mcp::MCPProxy& proxy);

// Completes the rig call's arguments; the client rides in call.prepared. A non-empty text
// ("Error: …") ends the call unforwarded.
std::string prepareBlenderRigImport(mcp::MCPProxy& proxy, mcp::ToolCall& call);
void finishBlenderRigImport(mcp::MCPProxy& proxy, const BlenderClient& client, mcpwire::Response& response);
// Exports the armature's animation and completes the call's arguments.
std::string prepareBlenderAnimationImport(mcp::MCPProxy& proxy, mcp::ToolCall& call);

// The `name` of the JSON object in the result's first text item; empty when absent.
std::string studioRigNameFromResponse(const mcpwire::Response& response);

}  // namespace kavrino::blender
