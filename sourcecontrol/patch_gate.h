// The patch gate: before a Codex patch writes a mirror file of a script this chat never
// opened, the script is adopted into the chat when the file still holds the text last
// read from Studio, and the patch is refused otherwise. The store lock is taken only for
// in-memory reads and writes; files are read by the caller without following links.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "sourcecontrol/mapping_store.h"

namespace kavrino::sourcecontrol {

struct codexMirrorAdoption {
  std::string scriptPath;
  ScriptMapping mapping;
};

// Records the adopted script in the chat after its file was written; a mapping that
// another task stored meanwhile stays.
void applyMirrorAdoption(const std::optional<codexMirrorAdoption>& adoption, const std::string& sessionID);

struct codexMirrorGateResult {
  std::optional<codexMirrorAdoption> adoption;
  std::string note;  // appended to the write's summary line
};
base::Result<codexMirrorGateResult> codexMirrorPatchGate(const std::string& sessionID, const std::string& file,
                                                         const std::string& patchPath, const std::string& currentText,
                                                         bool exists);

base::Error codexApplyPatchUnopenedScriptFailure(const std::string& patchPath, const std::string& scriptPath,
                                                 const std::string& why);

}  // namespace kavrino::sourcecontrol
