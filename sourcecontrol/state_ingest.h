// A chat's script records cross process boundaries as saved state: the desktop keeps
// every change posted to /sourcecontrol-state and sends the chat's state back with its
// prompts; an mcp process starts from a state file. This takes that state in.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/net/http.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {

struct SourceControlStateEntry {
  std::string localPath;
  std::string scriptType;
  std::string originalContent;
  int64_t updatedAt = 0;
  bool adopted = false;
  std::string placeId;
  bool restored = false;
};

// Strict: a member of the wrong type fails the whole value.
std::optional<SourceControlStateEntry> sourceControlStateEntryFromJson(const base::Json& value);
std::optional<std::map<std::string, SourceControlStateEntry>> sourceControlStateFromJson(const base::Json& value);

// One record per canonical path (the newest entry; on a tie the canonically keyed one),
// each Restored, its place from the entry or the mirror of its file.
std::map<std::string, ScriptMapping> scriptMappingsFromSourceControlState(
    const std::map<std::string, SourceControlStateEntry>& state);

void ingestSourceControlStateUpsert(const std::string& sessionID, const std::string& scriptPath,
                                    const SourceControlStateEntry& entry);
// Replaces the chat's records; an empty state, or one without usable entries, keeps them.
void restoreScriptMappingsFromState(const std::string& sessionID,
                                    const std::map<std::string, SourceControlStateEntry>& state);
// Adds the records the chat does not have yet; returns how many.
int hydrateParentScriptMappingsFromChatState(const std::string& sessionID, const base::Json& state);
// The state file an mcp process is started with; a missing or malformed file does nothing.
void restoreSourceControlStateFromFile(const std::string& sessionID, const std::string& stateFile);

// Applies each posted change to this process's store, then hands the request on.
base::net::Handler handleSourceControlStatePost(base::net::Handler next);

}  // namespace kavrino::sourcecontrol
