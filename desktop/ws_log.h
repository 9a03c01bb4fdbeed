// The form under which a frame from the desktop application is logged: product keys,
// skills and MCP servers never appear in the clear, images appear by count and size,
// every text value is cut to kLoggedTextMax bytes and the whole line to kLoggedFrameMax.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace kavrino::desktop {

inline constexpr size_t kLoggedTextMax = 2048;
inline constexpr size_t kLoggedFrameMax = 16384;

// text cut to at most max bytes on a character boundary, with the full size noted.
std::string cutForLog(std::string_view text, size_t max);

std::string wsMessageForLog(std::string_view frame);
// The same for a frame already parsed (parsed null when it did not parse), so that the
// frame is parsed only once.
std::string wsMessageForLogValue(const base::Json* parsed, std::string_view frame);

// A frame from the desktop application, parsed once: its value (or the parse error) and
// its log form. The frame's text is released before this returns, so a large message is
// held as text and as a value only while it is parsed.
struct ParsedDesktopFrame {
  base::Result<base::Json> value;
  std::string forLog;
};
ParsedDesktopFrame parseDesktopFrame(std::string&& frame);

}  // namespace kavrino::desktop
