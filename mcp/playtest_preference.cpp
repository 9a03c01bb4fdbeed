/*
 * Decides whether a playtest may start in a session, from a small JSON file in the temporary
 * folder or, failing that, an environment variable. The session id is turned into a file name, the
 * file is parsed strictly, and the source of the answer travels with it, because the block
 * decision depends on both.
 */
#include "mcp/playtest_preference.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::mcp {
namespace {

struct SessionFile {
  bool autoPlaytest = false;
  bool userRequested = false;
};

// One bad part rejects the whole file, so that the caller moves on to the fallback. A missing
// member is no error: {} reads as both false, which still counts as a session file.
std::optional<SessionFile> readSessionFile(std::string_view sessionID) {
  std::string path = sessionAutoPlaytestPath(sessionID);
  if (path.empty()) return std::nullopt;
  auto data = base::readFile(path, 1 << 16);
  if (!data) return std::nullopt;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  SessionFile f;
  if (auto it = doc->find("auto_playtest"); it != doc->end()) {
    if (!it->is_boolean()) return std::nullopt;
    f.autoPlaytest = it->get<bool>();
  }
  if (auto it = doc->find("user_requested_playtest"); it != doc->end()) {
    if (!it->is_boolean()) return std::nullopt;
    f.userRequested = it->get<bool>();
  }
  return f;
}

std::optional<bool> parseBool(std::string_view s) {
  // The spellings a boolean flag accepts: 1, t, T, TRUE, true, True and their opposites.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string sessionAutoPlaytestPath(std::string_view sessionID) {
  std::string_view trimmed = base::trimSpace(sessionID);
  if (trimmed.empty()) return "";
  std::string name;
  // Built from the untrimmed id, so " a/1" becomes "_a_1"; trimming only serves the blank test
  // above.
  for (size_t i = 0; i < sessionID.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(sessionID[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else if (c < 0x80 || c >= 0xC0) {
      name += '_';  // one '_' per character: continuation bytes of UTF-8 add none
    }
  }
  std::string tmp = base::env::get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return base::joinPath(tmp, "kavrino-auto-playtest-" + name + ".json");
}

std::pair<bool, std::string> ResolveSessionAutoPlaytestPreference(std::string_view sessionID) {
  if (auto f = readSessionFile(sessionID)) return {f->autoPlaytest, "kavrino_desktop_session"};
  if (auto b = parseBool(base::env::trimmed("KAVRINO_AUTO_PLAYTEST_FALLBACK"))) {
    return {*b, "kavrino_mcp_launch_fallback"};
  }
  return {false, "kavrino_safe_default"};
}

// A false from the session file blocks unless the user asked for a playtest, and a false from the
// fallback variable blocks outright. A false that is merely the default does not block. The file
// is read a second time here; if it has become unreadable by then, the start is blocked.
bool sessionPlaytestStartBlocked(std::string_view sessionID) {
  auto [enabled, source] = ResolveSessionAutoPlaytestPreference(sessionID);
  if (enabled) return false;
  if (source == "kavrino_desktop_session") {
    auto f = readSessionFile(sessionID);
    return !(f && f->userRequested);
  }
  return source == "kavrino_mcp_launch_fallback";
}

}  // namespace kavrino::mcp
