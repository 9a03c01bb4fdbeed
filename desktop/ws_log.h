// The form under which a frame from the desktop application is logged: product keys,
// skills and MCP servers never appear in the clear, images appear by count and size,
// every text value is cut to kLoggedTextMax bytes and the whole line to kLoggedFrameMax.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::desktop {

inline constexpr size_t kLoggedTextMax = 2048;
inline constexpr size_t kLoggedFrameMax = 16384;

// text cut to at most max bytes on a character boundary, with the full size noted.
std::string cutForLog(std::string_view text, size_t max);

std::string wsMessageForLog(std::string_view frame);

}  // namespace kavrino::desktop
