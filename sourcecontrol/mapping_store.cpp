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
    auto it = scriptMappings.find(sessionID);
    if (it == scriptMappings.end()) return nullptr;
    auto m = it->second.find(key);
    return m == it->second.end() ? nullptr : &m->second;
  }
};

Store& store() {
  static Store s;
  return s;
}

std::mutex gClearsMu;
std::vector<std::function<void(const std::string&)>> gClears;  // guarded by gClearsMu

bool pathHintMatches(const std::string& mappingPath, const std::string& mappingRel, const std::string& hint,
                     const std::string& hintRel) {
  if (mappingPath.empty() || hint.empty()) return false;
  if (mappingPath == hint) return true;
  if (mappingRel.empty() || hintRel.empty()) return base::endsWith(mappingPath, "/" + hint);
  return mappingRel == hintRel || base::endsWith(mappingRel, "/" + hintRel) || base::endsWith(hintRel, "/" + mappingRel);
}

}  // namespace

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
  if (base::trimSpace(a).empty() || base::trimSpace(b).empty()) return false;
  return localScriptFileKey(a) == localScriptFileKey(b);
}

void upsertScriptMapping(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping) {
  if (sessionID.empty() || scriptPath.empty()) return;
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.scriptMappings[sessionID][key] = mapping;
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
  if (out) *out = m ? *m : ScriptMapping{};
  return m != nullptr;
}

bool updateScriptMappingBaseline(const std::string& sessionID, const std::string& scriptPath,
                                 const std::string& content, ScriptMapping* out) {
  std::string key = canonicalizeStudioPath(scriptPath);
  Store& s = store();
  std::lock_guard lock(s.mu);
  ScriptMapping* m = s.find(sessionID, key);
  if (m) {
    m->OriginalContent = content;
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
  if (ScriptMapping* m = s.find(sessionID, key)) m->LastLocalDiffContent = content;
}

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

std::string normalizeScriptMappingPathHint(std::string_view in) {
  std::string_view s = base::trimSpace(in);
  if (s.empty()) return "";
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  std::string t = base::replaceAll(s, "\\", "/");
  while (!t.empty() && std::string_view(")]};,").find(t.back()) != std::string_view::npos) t.pop_back();
  if (base::startsWith(t, "./")) t.erase(0, 2);
  return base::toLowerAscii(base::trimSpace(t));
}

std::string normalizeScriptMappingRelativePath(std::string_view in) {
  std::string s = normalizeScriptMappingPathHint(in);
  if (s.empty()) return s;
  if (size_t at = s.rfind("/src/"); at != std::string::npos) {
    std::string rest = s.substr(at + 5);
    if (base::startsWith(rest, "/")) rest.erase(0, 1);
    return rest;
  }
  if (base::startsWith(s, "src/")) return s.substr(4);
  if (base::startsWith(s, "src.")) return base::replaceAll(s.substr(4), ".", "/");
  return s;
}

std::vector<ScriptMappingMatch> getScriptMappingsByLocalPathHints(const std::string& sessionID,
                                                                  const std::vector<std::string>& hints) {
  std::vector<ScriptMappingMatch> out;
  if (sessionID.empty() || hints.empty()) return out;
  std::vector<std::pair<std::string, std::string>> normalized;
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
  s.movedAwayRecords[sessionID][canonicalizeStudioPath(from)] = std::move(record);
}

std::map<std::string, ScriptMapping> scriptMappingsForSession(const std::string& sessionID) {
  Store& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.scriptMappings.find(sessionID);
  return it == s.scriptMappings.end() ? std::map<std::string, ScriptMapping>() : it->second;
}

void restoreScriptMappingsForSession(const std::string& sessionID, std::map<std::string, ScriptMapping> table) {
  if (sessionID.empty()) return;
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.scriptMappings[sessionID] = std::move(table);
}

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
    clears = gClears;
  }
  for (const auto& clear : clears) clear(sessionID);
  clearScriptAdoptions(sessionID);
}

std::string scriptMappingPlaceID(const ScriptMapping& mapping) {
  std::string_view p = base::trimSpace(mapping.PlaceID);
  if (!p.empty()) return std::string(p);
  return codexMirrorPlaceOf(mapping.LocalPath);
}

}  // namespace kavrino::sourcecontrol
