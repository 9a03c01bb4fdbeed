// The VFX texture check: the "kavrino_vfx_textures" tool answered in the agent session's
// mcp process, and the same check of the textures a Blender run marked. Both report one
// text and one contact sheet, which the chat shows too.
//
// Nothing is kept between calls; safe on any task.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"
#include "mcp/tool_results.h"
#include "media/vfx_inputs.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::media {

struct VFXTexturesReport {
  std::string text;
  std::string png;  // the contact sheet
};

// Loads, measures and analyses every input in order (unreadable ones become "Skipped"
// lines) and draws the sheet. Fails with "no texture could be read. %s" when none loaded.
base::Result<VFXTexturesReport> buildVFXTexturesReport(const std::vector<VFXTextureInput>& inputs, bool preview);
// The tool: the sheet image and the report text, or an error result.
mcpwire::Response handleVFXTextures(mcp::MCPProxy& proxy, const std::string& id, const std::string& name,
                                    const base::Json& arguments);
// The content items that report the textures a Blender run marked; none when nothing
// marked needed a word.
std::vector<base::Json> vfxMarkedFilesReport(mcp::MCPProxy& proxy, const std::vector<mcp::VFXFileMarkerEntry>& entries);

}  // namespace kavrino::media
