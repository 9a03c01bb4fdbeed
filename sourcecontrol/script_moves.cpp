/*
 * Carries a script's move in Studio over to the chat's records and local files. applyScriptMove
 * first moves the mappings, then for each moved record tries to rename the mirror file, and last
 * moves the baseline and adoption marker to the path that resulted. movedScriptLocalFileHint later
 * uses the remembered old paths to direct an agent that still patches the old file.
 */
#include "sourcecontrol/script_moves.h"

#include <sys/stat.h>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mirror_write.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

// Whether the cleaned path ends with the relative mirror name, compared as file keys,
// right after a "/"; the text before that "/" is returned as the root.
bool endsWithMirrorName(const std::string& cleaned, const std::string& rel, std::string* root) {
  // At least one character must precede the name, or the look at cleaned[at - 1] would run off the
  // front. With rel "x/a.lua", "/m/x/a.lua" gives the root "/m", while "/mx/a.lua" fails the slash
  // test.
  if (cleaned.size() <= rel.size()) return false;
  size_t at = cleaned.size() - rel.size();
  if (cleaned[at - 1] != '/') return false;
  if (base::toLowerAscii(cleaned.substr(at)) != base::toLowerAscii(rel)) return false;
  if (root) *root = cleaned.substr(0, at - 1);
  return true;
}

}  // namespace

// Returns the new path and true after a rename. Each refusal or failure gives an empty path and
// false, and the file and its records stay as they were.
std::pair<std::string, bool> relocateMovedScriptFile(const std::string& sessionID, const std::string& from,
                                                     const std::string& to, const ScriptMapping& mapping) {
  std::string local = base::trimSpaceCopy(mapping.LocalPath);
  if (local.empty()) return {"", false};
  std::string cleaned = base::cleanPath(local);
  std::string root;
  // The file must sit exactly where the old Studio path would place it. A file kept under another
  // name was not laid out by that rule, so no new name can be derived for it.
  if (!endsWithMirrorName(cleaned, studioPathToLocalPath(from, mapping.ScriptType), &root)) return {"", false};
  std::string mirrorRoot = codexMirrorRootOfLocalPath(cleaned);
  // A matching ending is not enough, as a user's project may use the same folder layout. The text
  // before it must also be the mirror's root.
  if (mirrorRoot.empty() || localScriptFileKey(mirrorRoot) != localScriptFileKey(root)) return {"", false};
  struct stat st{};
  // lstat does not follow links, so a link at this path is left alone, as are folders and missing
  // files.
  if (::lstat(cleaned.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {"", false};

  std::string dest = base::joinPath(root, studioPathToLocalPath(to, mapping.ScriptType));
  auto moved = relocateLocalScriptFile(cleaned, dest, mapping.ScriptType);
  if (!moved) {
    KLOG("[SOURCECONTROL] could not move local file of moved script from={} to={} err={}", base::goQuote(from),
         base::goQuote(to), moved.error().text());
    return {"", false};
  }
  // Records change after the rename has succeeded, so a failed rename leaves them naming the file
  // that still exists.
  repointMovedScriptMapping(sessionID, to, mapping.LocalPath, *moved, codexMirrorPlaceOf(*moved));
  moveLocalScriptGamePath(mapping.LocalPath, *moved, canonicalizeStudioPath(to));
  return {*moved, true};
}

std::pair<std::vector<scriptPathMove>, std::vector<scriptPathMove>> applyScriptMove(const std::string& sessionID,
                                                                                   const std::string& from,
                                                                                   const std::string& to) {
  auto [moved, conflicts] = moveScriptMappings(sessionID, from, to);
  std::string session = base::trimSpaceCopy(sessionID);
  // A conflict means the new path already had a record. The old path is gone from Studio all the
  // same, so its adoption marker is dropped.
  for (const auto& c : conflicts) clearScriptAdoption(session, c.From);
  for (auto& m : moved) {
    clearScriptAdoption(session, m.From);
    // Copied before the relocation overwrites it, because the baseline is looked up by the old
    // file.
    std::string oldLocal = m.Mapping.LocalPath;
    if (auto [file, ok] = relocateMovedScriptFile(session, m.From, m.To, m.Mapping); ok) {
      m.Mapping.LocalPath = file;
      m.Mapping.PlaceID = codexMirrorPlaceOf(file);
    }
    // Runs for files that stayed put too. Both file paths are then equal, but the script's game
    // path has still changed.
    moveLocalScriptBaseline(oldLocal, m.Mapping.LocalPath, {m.From, m.To}, m.To);
    // Comes after the relocation so that the marker is made from the record with its final file
    // and place.
    if (m.Mapping.Adopted) recordScriptAdoption(session, m.To, m.Mapping);
  }
  return {std::move(moved), std::move(conflicts)};
}

std::string movedScriptLocalFileHint(const std::string& sessionID, const std::string& localPath) {
  std::string session = base::trimSpaceCopy(sessionID);
  if (session.empty()) return "";
  std::string cleaned = base::cleanPath(localPath);
  for (const auto& [old, record] : scriptsMovedAway(session)) {
    std::string rel = studioPathToLocalPath(old, record.ScriptType);
    // Compared without regard to ASCII case and from the end, since the old record gives the
    // mirror name without the root in front of it.
    if (cleaned.size() <= rel.size() ||
        base::toLowerAscii(cleaned.substr(cleaned.size() - rel.size())) != base::toLowerAscii(rel)) {
      continue;
    }
    ScriptMapping now;
    // Names the new file when the chat has one for the new path. Otherwise the agent is told to
    // request the script, which gives it a file to patch.
    if (getScriptMapping(session, record.To, &now) && !base::trimSpace(now.LocalPath).empty()) {
      return "this script was moved to " + record.To + "; its Local file is now " +
             sourceControlAgentLocalPath(now.LocalPath) + ": patch that file instead";
    }
    return "this script was moved to " + record.To + "; call kavrino_sourcecontrol_requestscript with path=" +
           base::goQuote(record.To) + " and patch the Local file it returns";
  }
  return "";
}

}  // namespace kavrino::sourcecontrol
