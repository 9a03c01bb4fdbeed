/*
 * Holds, in memory and per session, the script records keyed by canonical Studio path, and beside
 * them the trail of scripts that moved away from a path. The functions lock for the whole lookup
 * or change and hand out copies, so no pointer into a table leaves this code. Upserting or
 * ingesting a script at a path erases the moved-away record for that path. The local-to-game path
 * map and the list of clear callbacks have their own mutexes, and no two of the three are held
 * together. Clearing a session empties the tables first and then runs the callbacks with no lock
 * held.
 */
#include "sourcecontrol/mapping_store.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/studio_paths.h"

namespace kavrino::sourcecontrol {
namespace {

struct Store {
  std::mutex mu;  // scriptMappingsMu
  std::map<std::string, std::map<std::string, ScriptMapping>> scriptMappings;            // guarded by mu
  std::map<std::string, std::map<std::string, scriptMovedAwayRecord>> movedAwayRecords;  // guarded by mu

  // The record of a chat at a canonical path, or nullptr; call with mu held.
  ScriptMapping* find(const std::string& sessionID, const std::string& key) {
    // Uses find rather than operator[], so asking about an unknown session does not create an
    // empty table. The returned pointer is good only while mu is held, since another thread could
    // erase the record afterwards.
    auto it = scriptMappings.find(sessionID);
    if (it == scriptMappings.end()) return nullptr;
    auto m = it->second.find(key);
    return m == it->second.end() ? nullptr : &m->second;
  }
};

Store& store() {
  // A local static is built on first use, and the language makes that initialisation thread-safe.
  static Store s;
  return s;
}

std::mutex gGamePathsMu;                                   // localScriptGamePathsMu
std::map<std::string, std::string> gLocalScriptGamePaths;  // guarded by gGamePathsMu

std::mutex gClearsMu;
std::vector<std::function<void(const std::string&)>> gClears;  // guarded by gClearsMu

// Expects normalized, lower-case input. Equal full paths match first. If either side has no
// relative part, the full path must end in the hint; otherwise either relative path may be the
// tail of the other. The added "/" keeps matches on whole names: "door.lua" matches
// "workspace/door.lua", while "oor.lua" does not.
bool pathHintMatches(const std::string& mappingPath, const std::string& mappingRel, const std::string& hint,
                     const std::string& hintRel) {
  if (mappingPath.empty() || hint.empty()) return false;
  if (mappingPath == hint) return true;
  if (mappingRel.empty() || hintRel.empty()) return base::endsWith(mappingPath, "/" + hint);
  return mappingRel == hintRel || base::endsWith(mappingRel, "/" + hintRel) || base::endsWith(hintRel, "/" + mappingRel);
}

// Re-points the chat's moved-away records after a move and adds one per moved record;
// call with mu held.
void noteScriptsMovedAwayLocked(Store& s, const std::string& sessionID, const std::string& from,
                                const std::string& to, const std::vector<scriptPathMove>& moves) {
  auto existing = s.movedAwayRecords.find(sessionID);
  // Leaves early so that a move which touched nothing does not create an empty record table.
  if (existing == s.movedAwayRecords.end() && moves.empty()) return;
  auto& records = s.movedAwayRecords[sessionID];
  for (auto& [old, r] : records) {
    // Keeps trails one step long. If A moved to B and B now moves to C, the record for A is
    // changed to point straight at C.
    if (studioPathUnder(r.To, from)) r.To = studioPathMovedTo(r.To, from, to);
  }
  auto now = std::chrono::system_clock::now();
  for (const auto& m : moves) {
    records[m.From] = scriptMovedAwayRecord{m.To, m.Mapping.ScriptType, now};
    // A path that has just received a script is no longer one that lost it. Moving A to B and back
    // first turns the record of A into A to A, then adds B to A, and this erase removes the one
    // for A.
    records.erase(m.To);
  }
  while (records.size() > kMaxMovedAwayRecords) records.erase(records.begin());
}

}  // namespace

// True for the root itself and for anything below it. The check of the next character separates
// "game.Workspace.Door.Lock" from "game.Workspace.Doorway", which merely shares a prefix.
bool studioPathUnder(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '.' || path[root.size()] == '[';
}

// The path must lie under oldRoot, since its length is cut off unchecked. Moving "game.A.B.C" from
// "game.A.B" to "game.D" gives "game.D.C".
std::string studioPathMovedTo(std::string_view path, std::string_view oldRoot, std::string_view newRoot) {
  return canonicalizeStudioPath(std::string(newRoot) + std::string(path.substr(oldRoot.size())));
}

// Moves a script and everything below it, returning the moved records first and the conflicts
// second. Blank input or equal roots change nothing and return two empty lists.
std::pair<std::vector<scriptPathMove>, std::vector<scriptPathMove>> moveScriptMappings(const std::string& sessionID,
                                                                                      const std::string& from,
                                                                                      const std::string& to) {
  std::string session = base::trimSpaceCopy(sessionID);
  std::string oldRoot = canonicalizeStudioPath(from);
  std::string newRoot = canonicalizeStudioPath(to);
  if (session.empty() || base::trimSpace(from).empty() || base::trimSpace(to).empty() || oldRoot == newRoot) {
    return {};
  }
  Store& s = store();
  std::lock_guard lock(s.mu);
  std::vector<scriptPathMove> moves;
  auto& table = s.scriptMappings[session];
  for (const auto& [key, m] : table) {
    // Moves are collected before anything is erased, since erasing here would invalidate the loop.
    // The old entries then go before any new one is stored; otherwise moving "game.A" to
    // "game.A.A" could collide with an entry that is itself about to move.
    if (studioPathUnder(key, oldRoot)) moves.push_back({key, studioPathMovedTo(key, oldRoot, newRoot), m});
  }
  // std::map iterates keys in byte order already.
  for (const auto& m : moves) table.erase(m.From);
  // Has to run before the loop below, which moves the strings out of these entries. Conflicting
  // moves are recorded here too.
  noteScriptsMovedAwayLocked(s, session, oldRoot, newRoot, moves);
  std::vector<scriptPathMove> moved, conflicts;
  for (auto& m : moves) {
    // The record already at the destination stays. The incoming one is no longer in the table and
    // survives only in the returned conflict list, so the caller must deal with it there.
    if (table.contains(m.To)) {
      conflicts.push_back(std::move(m));
    } else {
      table[m.To] = m.Mapping;
      moved.push_back(std::move(m));
    }
  }
  return {std::move(moved), std::move(conflicts)};
}

void repointMovedScriptMapping(const std::string& sessionID, const std::string& scriptPath,
                               const std::string& oldLocal, const std::string& newLocal, const std::string& placeID) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  // The local path is compared so that a record which meanwhile points at another file is left
  // alone.
  if (ScriptMapping* m = s.find(sessionID, canonicalizeStudioPath(scriptPath)); m && m->LocalPath == oldLocal) {
    m->LocalPath = newLocal;
    m->PlaceID = placeID;
  }
}

// Optional members are written only when they carry something, so a reader has to take a missing
// flag as false and a missing time as unknown. The place comes from the argument, not from the
// record's own PlaceID.
base::Json sourceControlStateEntryJson(const ScriptMapping& m, int64_t updatedAtMillis, const std::string& placeID) {
  base::Json o = base::Json::object();
  o["localPath"] = m.LocalPath;
  o["scriptType"] = m.ScriptType;
  o["originalContent"] = m.OriginalContent;
  if (updatedAtMillis != 0) o["updatedAt"] = updatedAtMillis;
  if (m.Adopted) o["adopted"] = true;
  if (!placeID.empty()) o["placeId"] = placeID;
  if (m.Restored) o["restored"] = true;
  return o;
}

std::string localScriptFileKey(std::string_view path) {
  return base::toLowerAscii(base::cleanPath(base::trimSpace(path)));
}

bool sameLocalScriptFile(std::string_view a, std::string_view b) {
  // Blank paths are never equal, not even to each other. Without this, records that have no local
  // file would count as duplicates of one another in ingestScriptMapping.
  if (base::trimSpace(a).empty() || base::trimSpace(b).empty()) return false;
  return localScriptFileKey(a) == localScriptFileKey(b);
}

void upsertScriptMapping(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping) {
  if (sessionID.empty() || scriptPath.empty()) return;
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.scriptMappings[sessionID][key] = mapping;
  // The path is occupied again, so a note that its script moved away would mislead.
  if (auto it = s.movedAwayRecords.find(sessionID); it != s.movedAwayRecords.end()) it->second.erase(key);
}

void removeScriptMapping(const std::string& sessionID, const std::string& scriptPath) {
  if (sessionID.empty() || scriptPath.empty()) return;
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  if (auto it = s.scriptMappings.find(sessionID); it != s.scriptMappings.end()) it->second.erase(key);
}

bool getScriptMapping(const std::string& sessionID, const std::string& scriptPath, ScriptMapping* out) {
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  ScriptMapping* m = s.find(sessionID, key);
  // On a miss the output is reset to an empty record, so no value from an earlier call remains in
  // it.
  if (out) *out = m ? *m : ScriptMapping{};
  return m != nullptr;
}

// Returns the record as it stands after the change, copied under the same lock.
bool updateScriptMappingBaseline(const std::string& sessionID, const std::string& scriptPath,
                                 const std::string& content, ScriptMapping* out) {
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  ScriptMapping* m = s.find(sessionID, key);
  if (m) {
    m->OriginalContent = content;
    // The text shown last was compared with the old baseline; forgetting it lets the same text
    // count as new against this one.
    m->LastLocalDiffContent.clear();
  }
  if (out) *out = m ? *m : ScriptMapping{};
  return m != nullptr;
}

void markScriptMappingLocalDiffContent(const std::string& sessionID, const std::string& scriptPath,
                                       const std::string& content) {
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  // A script without a record is ignored; this never creates one.
  if (ScriptMapping* m = s.find(sessionID, key)) m->LastLocalDiffContent = content;
}

// Searches the tables of all sessions and stops at the first match, in order of session and then
// of path. The comparison ignores ASCII case, and records without a local path are passed over.
bool findScriptMappingByLocalPath(const std::string& localPath, FoundScriptMapping* out) {
  std::string want = base::toLowerAscii(base::cleanPath(localPath));
  Store& s = store();
  std::lock_guard lock(s.mu);
  for (const auto& [session, table] : s.scriptMappings) {
    for (const auto& [path, m] : table) {
      if (m.LocalPath.empty() || base::toLowerAscii(base::cleanPath(m.LocalPath)) != want) continue;
      if (out) *out = {session, path, m};
      return true;
    }
  }
  return false;
}

// Cleans a path taken from text: outer quotes go, backslashes become slashes, and closing
// punctuation at the end is cut, so "src/A.lua)," becomes "src/A.lua".
std::string trimScriptPathHint(std::string_view in) {
  std::string_view s = base::trimSpace(in);
  if (s.empty()) return "";
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  std::string t = base::replaceAll(s, "\\", "/");
  while (!t.empty() && std::string_view(")]};,").find(t.back()) != std::string_view::npos) t.pop_back();
  // Comes after the slash conversion so that a leading ".\" is removed as well.
  if (base::startsWith(t, "./")) t.erase(0, 2);
  return base::trimSpaceCopy(t);
}

std::string normalizeScriptMappingPathHint(std::string_view in) { return base::toLowerAscii(trimScriptPathHint(in)); }

// Text without a "src" part comes back whole, unlike in codexLocalScriptMirrorRelativePath, which
// returns "" for it. That is how a bare file name can still match a mapping.
std::string normalizeScriptMappingRelativePath(std::string_view in) {
  std::string s = normalizeScriptMappingPathHint(in);
  if (s.empty()) return s;
  if (size_t at = s.rfind("/src/"); at != std::string::npos) {
    std::string rest = s.substr(at + 5);
    if (base::startsWith(rest, "/")) rest.erase(0, 1);
    return rest;
  }
  if (base::startsWith(s, "src/")) return s.substr(4);
  // Reads the dotted form as folders: "src.workspace.door" becomes "workspace/door".
  if (base::startsWith(s, "src.")) return base::replaceAll(s.substr(4), ".", "/");
  return s;
}

std::vector<ScriptMappingMatch> getScriptMappingsByLocalPathHints(const std::string& sessionID,
                                                                  const std::vector<std::string>& hints) {
  std::vector<ScriptMappingMatch> out;
  if (sessionID.empty() || hints.empty()) return out;
  std::vector<std::pair<std::string, std::string>> normalized;
  // Hints are normalized before the lock is taken, which keeps string work on them out of the
  // locked part. Hints that come out empty are dropped.
  for (const auto& h : hints) {
    std::string n = normalizeScriptMappingPathHint(h);
    if (!n.empty()) normalized.emplace_back(n, normalizeScriptMappingRelativePath(h));
  }
  if (normalized.empty()) return out;
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.scriptMappings.find(sessionID);
  if (it == s.scriptMappings.end()) return out;
  std::set<std::string> seen;
  for (const auto& [path, m] : it->second) {
    std::string mp = normalizeScriptMappingPathHint(m.LocalPath);
    std::string mr = normalizeScriptMappingRelativePath(m.LocalPath);
    for (const auto& [hint, rel] : normalized) {
      if (!pathHintMatches(mp, mr, hint, rel)) continue;
      std::string key = canonicalizeStudioPath(path);
      // Guards against two stored keys with one canonical form, which is possible because restored
      // tables keep their keys as given. The break below stops at the first matching hint.
      if (seen.insert(key).second) out.push_back({key, m});
      break;
    }
  }
  return out;
}

std::map<std::string, scriptMovedAwayRecord> scriptsMovedAway(const std::string& sessionID) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.movedAwayRecords.find(sessionID);
  return it == s.movedAwayRecords.end() ? std::map<std::string, scriptMovedAwayRecord>() : it->second;
}

void recordScriptMovedAway(const std::string& sessionID, const std::string& from, scriptMovedAwayRecord record) {
  if (sessionID.empty() || from.empty()) return;
  Store& s = store();
  std::lock_guard lock(s.mu);
  // The old path is canonicalized for the key, while the destination inside the record is stored
  // exactly as the caller gave it.
  s.movedAwayRecords[sessionID][canonicalizeStudioPath(from)] = std::move(record);
}

std::map<std::string, ScriptMapping> scriptMappingsForSession(const std::string& sessionID) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.scriptMappings.find(sessionID);
  return it == s.scriptMappings.end() ? std::map<std::string, ScriptMapping>() : it->second;
}

std::map<std::string, std::map<std::string, ScriptMapping>> scriptMappingsOfOtherSessions(const std::string& sessionID) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  // Copies the whole store and then drops the caller's own session, so the result stays valid
  // after the lock is released.
  std::map<std::string, std::map<std::string, ScriptMapping>> out = s.scriptMappings;
  out.erase(sessionID);
  return out;
}

void restoreScriptMappingsForSession(const std::string& sessionID, std::map<std::string, ScriptMapping> table) {
  if (sessionID.empty()) return;
  Store& s = store();
  std::lock_guard lock(s.mu);
  // Replaces the whole table without canonicalizing its keys. They must be canonical already, or
  // getScriptMapping will not find them. Moved-away records are left as they are.
  s.scriptMappings[sessionID] = std::move(table);
}

void ingestScriptMapping(const std::string& sessionID, const std::string& scriptPath, ScriptMapping record) {
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto& table = s.scriptMappings[sessionID];
  auto same = table.find(key);
  // Decides whether the last shown text is still valid: it carries over only if the baseline is
  // unchanged, and whatever the incoming record held is overwritten. This has to be read before
  // the table entry is replaced below.
  record.LastLocalDiffContent = same != table.end() && same->second.OriginalContent == record.OriginalContent
                                    ? same->second.LastLocalDiffContent
                                    : "";
  for (auto it = table.begin(); it != table.end();) {
    // Within a session a local file belongs to one script, so other paths claiming the same file
    // are removed. The entry at the key itself is spared here and overwritten afterwards.
    if (it->first != key && sameLocalScriptFile(it->second.LocalPath, record.LocalPath)) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  table[key] = std::move(record);
  if (auto it = s.movedAwayRecords.find(sessionID); it != s.movedAwayRecords.end()) it->second.erase(key);
}

int addMissingScriptMappings(const std::string& sessionID, const std::map<std::string, ScriptMapping>& table) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto& mine = s.scriptMappings[sessionID];
  int added = 0;
  // emplace leaves an existing record untouched, so the session's own records win over the
  // incoming table and only real additions are counted.
  for (const auto& [path, m] : table) added += mine.emplace(path, m).second ? 1 : 0;
  return added;
}

// Callbacks cannot be unregistered and run in order of registration, so whatever one captures has
// to live as long as sessions can be cleared.
void registerSessionScriptClear(std::function<void(const std::string&)> clear) {
  std::lock_guard lock(gClearsMu);
  gClears.push_back(std::move(clear));
}

void removeScriptMappingsForSession(const std::string& sessionID) {
  if (sessionID.empty()) return;
  {
    Store& s = store();
    std::lock_guard lock(s.mu);
    s.scriptMappings.erase(sessionID);
    s.movedAwayRecords.erase(sessionID);
  }
  std::vector<std::function<void(const std::string&)>> clears;
  {
    std::lock_guard lock(gClearsMu);
    // The list is copied so that the callbacks run without the lock; one that registers another
    // callback or uses the store then cannot deadlock.
    clears = gClears;
  }
  for (const auto& clear : clears) clear(sessionID);
  clearScriptAdoptions(sessionID);
}

// A stored place wins; a blank one falls back to what the local path reveals.
std::string scriptMappingPlaceID(const ScriptMapping& mapping) {
  std::string_view p = base::trimSpace(mapping.PlaceID);
  if (!p.empty()) return std::string(p);
  return codexMirrorPlaceOf(mapping.LocalPath);
}

void recordLocalScriptGamePath(const std::string& localPath, const std::string& scriptPath) {
  if (localPath.empty()) return;
  std::lock_guard lock(gGamePathsMu);
  // The key is the path exactly as given, with no cleaning or lowering, so a lookup has to use the
  // same spelling. A later entry for that path replaces the earlier one.
  gLocalScriptGamePaths[localPath] = scriptPath;
}

void moveLocalScriptGamePath(const std::string& oldLocal, const std::string& newLocal, const std::string& scriptPath) {
  std::lock_guard lock(gGamePathsMu);
  // Erasing first keeps the entry when both paths are the same. An empty new path just forgets the
  // old one.
  gLocalScriptGamePaths.erase(oldLocal);
  if (!newLocal.empty()) gLocalScriptGamePaths[newLocal] = scriptPath;
}

std::string localScriptGamePath(const std::string& localPath) {
  std::lock_guard lock(gGamePathsMu);
  auto it = gLocalScriptGamePaths.find(localPath);
  // An unknown path gives "", the same answer as a path recorded with an empty script path.
  return it == gLocalScriptGamePaths.end() ? "" : it->second;
}

}  // namespace kavrino::sourcecontrol
