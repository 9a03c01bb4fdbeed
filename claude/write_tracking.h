// Script diffs of the agent's own file writes. In a file-synced project (a Rojo project or
// external file sync) the agent edits Lua scripts as local files; the desktop shows each
// change as a script diff. A Write- or Edit-like tool use of a project script records the
// file's content before the change (FileSyncDiffTracker in session_members.h); a
// successful result for the same tool use reads the file again and sends the diff. The CLI
// writes the file without waiting for us, so when that copy already holds the new text,
// the original the CLI reports with the result ("tool_use_result") takes its place.
//
// Failures are logged and never reach the agent or the turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::session {
class ClaudeSession;
}  // namespace kavrino::session

namespace kavrino::claude {

// A path in a temporary folder ("/tmp/", "/temp/", "/var/folders/", "appdata/local/temp/",
// any case, backslashes read as slashes).
bool isTempPath(std::string_view path);
// The path from its first "/src/" on without the leading slash ("src/A/b.lua"); empty
// when it has no "/src/".
std::string getRelativePathFromSrc(std::string_view path);
// An entry of the folder whose name ends in ".project.json".
bool hasRojoProject(const std::string& folder);
// The folder's ".kavrino.json" holds "hasFileSync": true.
bool hasExternalFileSync(const std::string& folder);

// The fields of one script diff as the desktop's diff route takes them.
struct ScriptDiffFields {
  std::string path;       // shown path
  std::string localPath;  // the file as written
  std::string fileName;
  std::string scriptType;
  bool isFileSync = true;
  std::string diff;  // JSON text of the diff lines
  std::string originalContent;
  std::string editedContent;
};

// What the tracker needs of script source control. Installed at start-up; until then no
// diff can be built or sent, and each finished write is logged as not sent.
struct ScriptDiffHooks {
  // JSON text of the line diff with that many context lines.
  std::function<std::string(const std::string& before, const std::string& after, int contextLines)>
      generateDiffWithContext;
  std::function<std::string()> generateMessageID;
  std::function<std::string(const std::string& projectDir, const std::string& path)> GetScriptTypeFromRojo;
  // Posts the diff to the server's diff route (no deadline of its own).
  std::function<base::Status(const std::string& sessionID, const std::string& messageID, int64_t chatMessageIndex,
                             const ScriptDiffFields& diff)>
      sendDiffToUIContext;
};
void setScriptDiffHooks(ScriptDiffHooks hooks);

// --- A session's project file writes.
bool isFileInProjectDir(session::ClaudeSession& s, const std::string& path);
void trackWriteToolUse(session::ClaudeSession& s, const std::string& toolUseID, const std::string& toolName,
                       const base::Json& input);
// toolUseResult: the raw "tool_use_result" record the CLI sent with the result, if any.
void processToolResult(session::ClaudeSession& s, const std::string& toolUseID, bool success,
                       std::string_view toolUseResult = {});

}  // namespace kavrino::claude
