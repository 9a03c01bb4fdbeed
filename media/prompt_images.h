// Images kept as files for the Blender tools: the images attached to a prompt (saved by
// the server when the desktop request arrives) and the reference sheets of the
// reference-sheet tool (saved by the agent session's mcp process). Both live in one
// references folder below the Blender files folder, named by their content, so two
// writers of one name write the same bytes. Nothing here is ever removed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/desktopwire/messages.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::media {

// {Blender files folder}/references.
std::string promptImageReferencesDir();
// The images with File set where "attachment-<16 hex><ext>" was written or already held
// the same number of bytes. Types other than PNG, JPEG and WebP get no file.
std::vector<desktopwire::PromptImage> savePromptImageFiles(std::vector<desktopwire::PromptImage> images);
// Writes "sheet-<16 hex>.png" (every time) and answers its path.
base::Result<std::string> saveReferenceSheet(std::string_view bytes);
// After kavrino_reference_sheet: saves the sheet, tells the agent how to load it, and
// shows it in the chat.
void finishReferenceSheet(mcp::MCPProxy& proxy, const base::Json& arguments, mcpwire::Response* response);

}  // namespace kavrino::media
