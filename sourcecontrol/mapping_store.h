// The script mapping store of one process: per chat, canonical Studio path → the mirror
// file and baseline of that script. Every operation takes scriptMappingsMu for in-memory
// work only (no file work, no other lock of this module under it) and copies records in
// and out.
//
// Local file keys are compared case-insensitively on every system, so on Linux two
// scripts whose names differ only in letter case share one key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kavrino::sourcecontrol {

struct ScriptMapping {
  std::string LocalPath;
  std::string OriginalContent;  // the baseline: last read from or committed to Studio
  std::string ScriptType;
  std::string LastLocalDiffContent;
  bool Adopted = false;
  std::string PlaceID;
  bool Restored = false;

  bool operator==(const ScriptMapping&) const = default;
};

struct ScriptMappingMatch {
  std::string ScriptPath;
  ScriptMapping Mapping;
};

struct scriptMovedAwayRecord {
  std::string To;
  std::string ScriptType;
  std::chrono::system_clock::time_point MovedAt;
};

// The JSON exchange form; updatedAtMillis 0 is omitted.
base::Json sourceControlStateEntryJson(const ScriptMapping& m, int64_t updatedAtMillis, const std::string& placeID);

// Trimmed, cleaned, lower-cased.
std::string localScriptFileKey(std::string_view path);
bool sameLocalScriptFile(std::string_view a, std::string_view b);

void upsertScriptMapping(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping);
void removeScriptMapping(const std::string& sessionID, const std::string& scriptPath);
bool getScriptMapping(const std::string& sessionID, const std::string& scriptPath, ScriptMapping* out);
bool updateScriptMappingBaseline(const std::string& sessionID, const std::string& scriptPath,
                                 const std::string& content, ScriptMapping* out);
void markScriptMappingLocalDiffContent(const std::string& sessionID, const std::string& scriptPath,
                                       const std::string& content);

struct FoundScriptMapping {
  std::string sessionID;
  std::string scriptPath;
  ScriptMapping mapping;
};
bool findScriptMappingByLocalPath(const std::string& localPath, FoundScriptMapping* out);

// A path as an agent wrote it: quotes, a leading "./" and trailing brackets or punctuation
// removed, backslashes turned into "/", case kept.
std::string trimScriptPathHint(std::string_view s);
std::string normalizeScriptMappingPathHint(std::string_view s);
std::string normalizeScriptMappingRelativePath(std::string_view s);
std::vector<ScriptMappingMatch> getScriptMappingsByLocalPathHints(const std::string& sessionID,
                                                                  const std::vector<std::string>& hints);

std::map<std::string, scriptMovedAwayRecord> scriptsMovedAway(const std::string& sessionID);
// For the moves of later changes: records that the script at from now lives at to.
void recordScriptMovedAway(const std::string& sessionID, const std::string& from, scriptMovedAwayRecord record);

// One record moved by a Studio move: canonical old and new path, the record.
struct scriptPathMove {
  std::string From;
  std::string To;
  ScriptMapping Mapping;
};
// Whether a canonical path is root or lies below it; the path below root moved to newRoot.
bool studioPathUnder(std::string_view path, std::string_view root);
std::string studioPathMovedTo(std::string_view path, std::string_view oldRoot, std::string_view newRoot);
// Re-keys the chat's records under from to the same places under to, in one step with
// the moved-away records. A record whose new path is taken is a conflict: it is dropped
// and the record at the new path stays. Both lists are sorted by From.
std::pair<std::vector<scriptPathMove>, std::vector<scriptPathMove>> moveScriptMappings(const std::string& sessionID,
                                                                                      const std::string& from,
                                                                                      const std::string& to);
// When the chat's record at scriptPath still names oldLocal, points it at newLocal.
void repointMovedScriptMapping(const std::string& sessionID, const std::string& scriptPath,
                               const std::string& oldLocal, const std::string& newLocal, const std::string& placeID);
inline constexpr size_t kMaxMovedAwayRecords = 500;

// Every mapping of a chat, keyed by canonical path (a copy).
std::map<std::string, ScriptMapping> scriptMappingsForSession(const std::string& sessionID);
// Every other chat's mappings (a copy), by chat id.
std::map<std::string, std::map<std::string, ScriptMapping>> scriptMappingsOfOtherSessions(const std::string& sessionID);
// Replaces the chat's whole table.
void restoreScriptMappingsForSession(const std::string& sessionID, std::map<std::string, ScriptMapping> table);
// Stores a record taken from saved state in one step: it keeps the stored record's last
// diffed content when the baselines agree, drops the chat's other records of the same
// file and the moved-away record at the path.
void ingestScriptMapping(const std::string& sessionID, const std::string& scriptPath, ScriptMapping record);
// Stores the records whose canonical paths the chat has none at; returns how many.
int addMissingScriptMappings(const std::string& sessionID, const std::map<std::string, ScriptMapping>& table);

// Drops the chat's records and moved-away records, then runs every registered clear
// function (in registration order) and deletes the chat's adoption markers. Baseline
// records, mirror files and the local game paths stay.
void removeScriptMappingsForSession(const std::string& sessionID);
// Later parts register what they remember per chat.
void registerSessionScriptClear(std::function<void(const std::string& sessionID)> clear);

// Local file (exactly as written) → the Studio path shown for it, for all chats; never
// cleared for a chat. Written when a script is placed on disk or its file is renamed.
void recordLocalScriptGamePath(const std::string& localPath, const std::string& scriptPath);
void moveLocalScriptGamePath(const std::string& oldLocal, const std::string& newLocal, const std::string& scriptPath);
std::string localScriptGamePath(const std::string& localPath);

// PlaceID trimmed, else the mirror place of LocalPath.
std::string scriptMappingPlaceID(const ScriptMapping& mapping);

}  // namespace kavrino::sourcecontrol
