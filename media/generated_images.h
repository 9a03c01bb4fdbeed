// The images of kavrino_generate_image saved as PNG files in the product's Images folder,
// and the agent told where they are and how to show them in its reply.
#pragma once

#include <string>
#include <vector>

#include "internal/mcpwire/wire.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::media {

// Every decodable image item of a tool result, in order.
std::vector<std::string> extractImageContents(const mcpwire::Response* response);
// "image-YYYYMMDD-HHMMSS-<n>-<8 hex>.png" (0644) per image, then one text item listing them.
void finishGeneratedImages(mcp::MCPProxy& proxy, mcpwire::Response* response);

}  // namespace kavrino::media
