/*
 * Keeps one small JSON document per chat in the temporary folder and derives from it whether a
 * playtest start is refused. Writer and reader meet through sessionAutoPlaytestPath, and the read
 * flag tells a usable document from none. Resolution tries the document, then an environment
 * variable, then plain false; the block decision depends on which of these answered, not only on
 * the value.
 */
#include "mcp/auto_playtest.h"

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace kavrino::mcp {
namespace {

// Go's strconv.ParseBool spellings.
std::optional<bool> parseBoolText(std::string_view s) {
  // Matched exactly and by case: "tRUE" or "yes" is in neither list and gives nullopt, which
  // callers treat as unset.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

std::string sanitizeSessionIDForPrefsPath(std::string_view chatID) {
  std::string out;
  out.reserve(chatID.size());
  for (size_t i = 0; i < chatID.size();) {
    unsigned char c = static_cast<unsigned char>(chatID[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(plain ? static_cast<char>(c) : '_');
    // One '_' per character: skip the continuation bytes of a UTF-8 sequence.
    size_t len = 1;
    // The lead byte gives the expected length: "é" is C3 A9, so len is 2 and both bytes become one
    // '_'.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // Only bytes of the form 10xxxxxx are skipped, so a cut-off sequence does not swallow what
    // follows: C3 then 'a' gives "_a".
    size_t j = i + 1;
    while (j < chatID.size() && j < i + len && (static_cast<unsigned char>(chatID[j]) & 0xC0) == 0x80) j++;
    i = j;
  }
  return out;
}

std::string sessionAutoPlaytestPath(std::string_view chatID) {
  return base::joinPath(base::tempDir(), "kavrino-auto-playtest-" + sanitizeSessionIDForPrefsPath(chatID) + ".json");
}

base::Status writeSessionAutoPlaytestFile(std::string_view chatID, bool autoPlaytest, bool userRequested) {
  if (base::trimSpace(chatID).empty()) return {};
  base::Json doc = base::Json::object();
  doc["auto_playtest"] = autoPlaytest;
  // Left out when false, which the reader's default restores. As the document is replaced whole,
  // writing false also drops an earlier request.
  if (userRequested) doc["user_requested_playtest"] = true;
  // Rewritten for every prompt and lost with the temporary folder anyway: readers need a
  // whole file, not a durable one.
  return base::atomicWriteFile(sessionAutoPlaytestPath(chatID), base::dumpJson(doc), {.mode = 0600, .syncData = false});
}

SessionAutoPlaytest readSessionAutoPlaytestFile(std::string_view chatID) {
  if (base::trimSpace(chatID).empty()) return {};
  auto data = base::readFile(sessionAutoPlaytestPath(chatID), 1 << 16);
  if (!data) return {};
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return {};
  SessionAutoPlaytest out;
  // Set before the fields are looked at: an object with missing or wrongly typed keys still counts
  // as read and keeps the false defaults.
  out.read = true;
  if (auto it = doc->find("auto_playtest"); it != doc->end() && it->is_boolean()) out.autoPlaytest = it->get<bool>();
  if (auto it = doc->find("user_requested_playtest"); it != doc->end() && it->is_boolean())
    out.userRequested = it->get<bool>();
  return out;
}

base::Status MarkSessionPlaytestRequested(std::string_view chatID) {
  auto cur = readSessionAutoPlaytestFile(chatID);
  if (!cur.read || cur.userRequested) return {};
  // The current switch value is carried over because the write replaces both fields.
  return writeSessionAutoPlaytestFile(chatID, cur.autoPlaytest, true);
}

std::pair<bool, std::string> ResolveSessionAutoPlaytestPreference(std::string_view chatID) {
  if (auto f = readSessionAutoPlaytestFile(chatID); f.read) return {f.autoPlaytest, "kavrino_desktop_session"};
  if (auto v = parseBoolText(base::env::trimmed("KAVRINO_AUTO_PLAYTEST_FALLBACK")))
    return {*v, "kavrino_mcp_launch_fallback"};
  return {false, "kavrino_safe_default"};
}

bool sessionPlaytestStartBlocked(std::string_view chatID) {
  auto [on, source] = ResolveSessionAutoPlaytestPreference(chatID);
  if (on) return false;
  // The resolution returns no request flag, hence the second read. If the file is gone by then,
  // the flag is false and the start is blocked.
  if (source == "kavrino_desktop_session") return !readSessionAutoPlaytestFile(chatID).userRequested;
  // An explicit false from the variable blocks; the built-in default, also false, does not.
  return source == "kavrino_mcp_launch_fallback";
}

}  // namespace kavrino::mcp
