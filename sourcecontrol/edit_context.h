// Lua run in Studio through kavrino_edit_ctx_run_command may change any script of the
// place. The wrapper snapshots every script's source before and after the agent's code
// and appends the changed ones behind a one-time marker; the result is then cleaned of
// the marker and one diff per changed script is posted to the chat.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "internal/mcpwire/wire.h"

namespace kavrino::sourcecontrol {

struct studioEditScriptChange {
  std::string Path;
  std::string Name;
  std::string ClassName;
  std::string OriginalContent;
  std::string EditedContent;
  bool Deleted = false;
};

// "__KAVRINO_SCRIPT_DIFFS__" + 24 random hex digits + "__".
std::string newStudioEditDiffMarker();
// (wrapped program, marker); blank code comes back unchanged with an empty marker.
std::pair<std::string, std::string> wrapStudioEditContextLua(const std::string& code);

// Cuts the first marker and the change list after it out of one string, adding the
// changes found to `changes`.
std::string stripStudioEditDiffMarkerFromString(std::string_view text, std::string_view marker,
                                                std::vector<studioEditScriptChange>& changes);
// The same for every string of a decoded value.
base::Json stripStudioEditDiffMarkers(const base::Json& value, std::string_view marker,
                                      std::vector<studioEditScriptChange>& changes);
std::string collapseEmptyStudioEditOutput(std::string_view text);
// Cleans the response's result in place and returns the changes it held.
std::vector<studioEditScriptChange> extractStudioEditScriptDiffs(mcpwire::Response* response,
                                                                 std::string_view marker);

struct EditDiffCounts {
  int emitted = 0;
  int skipped = 0;
};
// Posts one diff per changed script of the chat; `logFailure` gets (path, error text).
EditDiffCounts emitStudioEditScriptDiffs(const std::string& sessionID, int64_t messageIndex,
                                         const std::vector<studioEditScriptChange>& changes,
                                         const std::function<void(const std::string&, const std::string&)>& logFailure);

}  // namespace kavrino::sourcecontrol
