// The product key saved on this computer by the Studio plugin set-up.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::mcp {

// The trimmed "apiKey" of kavrino-plugin-bootstrap.json in the user data folder.
base::Result<std::string> readSavedKavrinoStudioAPIKey();

}  // namespace kavrino::mcp
