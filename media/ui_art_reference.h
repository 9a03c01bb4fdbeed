// A local image named as a style reference of the UI-art and icon tools travels with the
// call as a data URL. Only images inside the agent's project folder or three folders of
// this system (prompt attachments and reference sheets, chat images, renders) qualify; the
// file is read through a handle on the folder that matched, so a link swapped in after
// the check leads nowhere outside it. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dir_root.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::mcp {
class MCPProxy;
}

namespace kavrino::media {

inline constexpr int64_t kUIArtReferenceMaxBytes = 4 << 20;

// Raises timeout_seconds to 330 and swaps reference_path for reference_image; a refusal is
// the full error text for the agent.
base::Status prepareGenerateUIArtArguments(mcp::MCPProxy& proxy, base::Json& arguments);
std::vector<std::string> uiArtReferenceRoots();
base::Result<std::pair<base::DirRoot, std::string>> resolveUIArtReferencePath(mcp::MCPProxy& proxy,
                                                                             const std::string& path);
base::Result<std::string> readUIArtReference(const base::DirRoot* root, const std::string& relative);
base::Error uiArtReferenceTooLarge(int64_t size);
base::Result<std::string> uiArtReferenceDataURLFromData(std::string_view bytes);
base::Status checkUIArtReferenceStructure(const std::string& type, std::string_view bytes);

}  // namespace kavrino::media
