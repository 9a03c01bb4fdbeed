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
// The same for a text of which only a prefix is at hand (at least max + 1 bytes of it
// when size is over max).
std::string cutTextForLog(std::string_view prefix, size_t size, size_t max);

// Read straight from the frame's text; what it builds is bounded whatever the frame's
// shape (past a budget, a container's further values are counted in a note).
std::string wsMessageForLog(std::string_view frame);

}  // namespace kavrino::desktop
