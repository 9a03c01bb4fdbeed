// The form under which a frame from the desktop application is logged: product keys,
// skills and MCP servers never appear in the clear.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::desktop {

std::string wsMessageForLog(std::string_view frame);

}  // namespace kavrino::desktop
