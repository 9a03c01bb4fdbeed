// Baseline records (per mirror file: the Studio path, class and Studio text it holds) and
// adoption markers (per chat and script) in <TMPDIR>/kavrino-src-baselines, shared by the
// server and every mcp process. Best effort: an unreadable or corrupt file counts as
// absent, a failed write leaves the old file. Files are replaced atomically without
// following links below the folder, which is a real folder of this user (0700).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {

struct scriptBaselineRecord {
  std::string scriptPath;
  std::string scriptType;
  std::string localPath;
  std::string baseline;
  int64_t updatedAt = 0;
};

// The baseline folder; tests swap it. Default <TMPDIR>/kavrino-src-baselines.
extern std::function<std::string()> scriptBaselineRootDir;
// Removes the temporary files that a write killed midway left in the baseline store and in
// the script mirror (older than a minute, so a write of another copy of the server in
// progress stays).
void sweepInterruptedSourceControlWrites();

std::string scriptBaselineRecordPath(const std::string& localPath);
void writeScriptBaselineRecord(const std::string& scriptPath, const std::string& scriptType,
                               const std::string& localPath, const std::string& baseline);
bool loadScriptBaseline(const std::string& localPath, scriptBaselineRecord* out);
void removeScriptBaseline(const std::string& localPath);
void moveLocalScriptBaseline(const std::string& oldLocal, const std::string& newLocal,
                             const std::vector<std::string>& acceptedPaths, const std::string& newScriptPath);

std::string scriptAdoptionSessionDir(const std::string& sessionID);
std::string scriptAdoptionMarkerPath(const std::string& sessionID, const std::string& scriptPath);
void recordScriptAdoption(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping);
bool adoptedScriptMapping(const std::string& sessionID, const std::string& scriptPath, ScriptMapping* out);
void refreshScriptAdoption(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping);
void clearScriptAdoption(const std::string& sessionID, const std::string& scriptPath);
void clearScriptAdoptions(const std::string& sessionID);

}  // namespace kavrino::sourcecontrol
