// The per-chat auto-playtest preference file: the server writes the desktop's "Auto
// Playtest" switch and whether the user asked for a playtest; the agent MCP tool server,
// a separate process of this executable, reads it to decide whether a playtest start is
// blocked. Files are the only state the two share, so both sides live here.
//
// Writes replace the whole file by rename; a reader that finds a missing or half-written
// file treats it as absent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavrino::mcp {

// Every character other than an ASCII letter, digit, '-' or '_' becomes one '_' (a
// multi-byte character counts as one).
std::string sanitizeSessionIDForPrefsPath(std::string_view chatID);
// TMPDIR (or "/tmp") joined with "kavrino-auto-playtest-<sanitised id>.json".
std::string sessionAutoPlaytestPath(std::string_view chatID);

// A chat identifier that is blank writes nothing and succeeds. The file is created with
// mode 0600, exclusively and without following links, then renamed into place.
base::Status writeSessionAutoPlaytestFile(std::string_view chatID, bool autoPlaytest, bool userRequested);

struct SessionAutoPlaytest {
  bool autoPlaytest = false;
  bool userRequested = false;
  bool read = false;  // the file existed and parsed
};
SessionAutoPlaytest readSessionAutoPlaytestFile(std::string_view chatID);

// Sets user_requested_playtest in an existing file; a chat without a file gets none.
base::Status MarkSessionPlaytestRequested(std::string_view chatID);

// The preference and its source: "kavrino_desktop_session", "kavrino_mcp_launch_fallback"
// (KAVRINO_AUTO_PLAYTEST_FALLBACK) or "kavrino_safe_default".
std::pair<bool, std::string> ResolveSessionAutoPlaytestPreference(std::string_view chatID);
bool sessionPlaytestStartBlocked(std::string_view chatID);

}  // namespace kavrino::mcp
