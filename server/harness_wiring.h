// The server's side of the harness bridge: routes, hooks and the reaction to a file that
// a harness command changed. The script mirror and the diff view belong to the source
// control subsystem; until it is present, the seams below find no mapped script and the
// reaction does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::server {

// The script that a local mirror file stands for.
struct harnessMappedScript {
  std::string sessionID;
  std::string studioPath;
  std::string localPath;
  std::string originalContent;  // the content at first sight or last commit
  std::string scriptType;
};

// One "script_diff" for the desktop application.
struct harnessScriptDiff {
  std::string sessionID;
  std::string messageID;
  int64_t chatMessageIndex = 0;
  std::string studioPath;
  std::string localPath;
  std::string fileName;
  std::string scriptType;
  bool isFileSync = false;
  std::string originalContent;
  std::string editedContent;
  base::Json diff;  // the diff lines
};

struct HarnessScriptSeams {
  // Default: no script is mapped.
  std::function<std::optional<harnessMappedScript>(const std::string& localPath)> findScriptMappingByLocalPath;
  // Line diff with the given context lines; an empty array when the texts are equal.
  std::function<base::Json(const std::string& before, const std::string& after, int context)> generateDiffWithContext;
  std::function<std::string()> generateMessageID;
  std::function<base::Status(const harnessScriptDiff&)> sendDiffToUIContext;
  std::function<void(const std::string& sessionID, const std::string& studioPath, const std::string& content)>
      markScriptMappingLocalDiffContent;
};

HarnessScriptSeams& harnessScriptSeams();

// Shows a harness write to a mirrored Studio script as a script diff; best effort.
void emitHarnessScriptWriteDiff(const std::string& path, const std::string& previousContent);

// Sets the harness hooks (desktop sender, write reaction, port) and offers the desktop
// WebSocket's frames to the bridge. Called once at start-up.
void wireHarness();

}  // namespace kavrino::server
