// The chat's auto-playtest preference as the desktop side last wrote it for this session,
// read anew on every use.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kavrino::mcp {

// "kavrino-auto-playtest-<sanitised id>.json" in the temporary folder; empty for a blank
// session id.
std::string sessionAutoPlaytestPath(std::string_view sessionID);
// (enabled, source): the session file ("kavrino_desktop_session"), else
// KAVRINO_AUTO_PLAYTEST_FALLBACK ("kavrino_mcp_launch_fallback"), else (false,
// "kavrino_safe_default"). Never fails.
std::pair<bool, std::string> ResolveSessionAutoPlaytestPreference(std::string_view sessionID);
// Whether a playtest start must be refused because the user turned auto-playtest off and
// did not ask for one.
bool sessionPlaytestStartBlocked(std::string_view sessionID);

}  // namespace kavrino::mcp
