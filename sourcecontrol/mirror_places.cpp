/*
 * Remembers per chat which place ids its agent's work touched, in one process-wide map under
 * placesMu. Ids come from finished items, by matching path hints against the mirror pattern, or
 * from a single local path. Both routes end in codexNoteMirrorPlaces, and readers receive copies,
 * so the lock is held only for map work.
 */
#include "sourcecontrol/mirror_places.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "feed/codex_items.h"
#include "sourcecontrol/local_script_items.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

std::mutex placesMu;
std::map<std::string, std::set<std::string>> sessionPlaces;  // guarded by placesMu

const RE2& mirrorPlacePattern() {
  // The digits must end at a separator, quote, white space or the end of the text:
  // kavrino-src/42/src gives 42, kavrino-src/42abc gives nothing.
  static const RE2 re(R"(kavrino-src[\\/]+([0-9]+)(?:[/\\"'\s]|$))");
  return re;
}

}  // namespace

std::vector<std::string> codexMirrorPlaceIDsIn(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string id;
  while (RE2::FindAndConsume(&in, mirrorPlacePattern(), &id)) out.push_back(id);
  return out;
}

void codexNoteMirrorPlaces(const std::string& sessionID, const std::set<std::string>& placeIDs) {
  // Leaving early keeps the map from gaining an empty set, so codexSessionsWithMirrorPlaces lists
  // only chats with a place.
  if (placeIDs.empty()) return;
  std::lock_guard lock(placesMu);
  sessionPlaces[sessionID].insert(placeIDs.begin(), placeIDs.end());
}

void codexNoteMirrorPlacesInItem(const std::string& sessionID, const base::Json& item) {
  if (base::trimSpace(sessionID).empty() || !item.is_object() || item.empty()) return;
  std::string type = codexLocalScriptDiffItemType(item);
  std::vector<std::string> hints = codexExtractLocalScriptItemPathHints(item);
  if (type == "command_execution") {
    for (auto& h : codexExtractLocalScriptCommandPathHints(codexCommandFromItem(item))) hints.push_back(std::move(h));
  }
  // Items that probably only read are ignored; for commands the hints from the command text count
  // in this decision too.
  if (!codexLocalScriptDiffItemLikelyWrites(type, item, hints, codexExtractLocalScriptItemScriptPaths(item))) return;
  std::set<std::string> places;
  bool searchCwd = false;
  for (const auto& h : hints) {
    auto ids = codexMirrorPlaceIDsIn(h);
    places.insert(ids.begin(), ids.end());
    // A relative hint inside the mirror, but without a place id, can only be placed through the
    // working directory. With cwd ending in kavrino-src/42, the id becomes 42.
    if (ids.empty() && !codexLocalScriptMirrorRelativePath(h).empty() && !base::startsWith(h, "/")) searchCwd = true;
  }
  if (searchCwd) {
    base::Json cwd = feed::codexField(item, {"cwd", "workdir", "working_directory"});
    if (cwd.is_string()) {
      auto ids = codexMirrorPlaceIDsIn(base::trimSpace(cwd.get_ref<const std::string&>()));
      places.insert(ids.begin(), ids.end());
    }
  }
  codexNoteMirrorPlaces(sessionID, places);
}

void codexNoteMirrorPlaceOfLocalPath(const std::string& sessionID, const std::string& localPath) {
  if (base::trimSpace(sessionID).empty()) return;
  std::string root = codexMirrorRootOfLocalPath(localPath);
  if (root.empty()) return;
  // The last component of the mirror root is the place id.
  codexNoteMirrorPlaces(sessionID, {base::baseName(root)});
}

void codexClearMirrorPlacesForSession(const std::string& sessionID) {
  std::lock_guard lock(placesMu);
  sessionPlaces.erase(sessionID);
}

std::set<std::string> codexMirrorPlacesForSession(const std::string& sessionID) {
  std::lock_guard lock(placesMu);
  auto it = sessionPlaces.find(sessionID);
  return it == sessionPlaces.end() ? std::set<std::string>{} : it->second;
}

std::vector<std::string> codexSessionsWithMirrorPlaces() {
  std::lock_guard lock(placesMu);
  std::vector<std::string> out;
  for (const auto& [id, places] : sessionPlaces) out.push_back(id);
  return out;
}

}  // namespace kavrino::sourcecontrol
