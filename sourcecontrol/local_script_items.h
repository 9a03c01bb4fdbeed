// Reading Codex items for script edits: an item's key, type, command, tool name and
// failure; the file paths and Studio script paths an item, a shell command or a patch
// names; and the Studio path and class a mirror file stands for. Pure functions (the
// disk is only asked whether a path exists); any task may call them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::sourcecontrol {

std::string codexLocalScriptDiffItemKey(const base::Json& params, const base::Json& item);
std::string codexLocalScriptDiffItemType(const base::Json& item);
std::string codexCommandFromItem(const base::Json& item);
std::string codexLocalScriptDiffToolName(const base::Json& item);
bool codexLocalScriptDiffItemFailed(const base::Json& item);
bool codexLocalScriptDiffItemLikelyWrites(std::string_view type, const base::Json& item,
                                          const std::vector<std::string>& pathHints,
                                          const std::vector<std::string>& scriptPaths);

std::vector<std::string> codexExtractLocalScriptItemPathHints(const base::Json& item);
std::vector<std::string> codexExtractLocalScriptItemScriptPaths(const base::Json& item);
std::vector<std::string> codexExtractLocalScriptCommandPathHints(std::string_view command);
std::vector<std::string> codexExtractPatchFilePaths(std::string_view text);
bool codexLooksLikeLocalScriptPathHint(std::string_view text);
bool codexLooksLikeStudioScriptPath(std::string_view text);
bool codexLocalScriptDiffPathKey(std::string_view key);
bool codexLocalScriptDiffScriptPathKey(std::string_view key);
std::vector<std::string> codexDedupeLocalScriptDiffStrings(const std::vector<std::string>& list);
// Visits every string below value (depth 0 at the item) with the member name it sits
// under; strings that hold JSON are walked too. Stops below depth 6.
void codexWalkLocalScriptDiffItem(const base::Json& value, const std::string& key, int depth,
                                  const std::function<void(const std::string& key, const std::string& text)>& visit);
// The value a text holds as JSON; null when it does not parse.
base::Json codexJSONValue(std::string_view text);

bool codexPreferLocalScriptPathCandidate(const std::string& candidate, const std::string& current);

// The part of a path after its last "/src/" (or after a leading "src/"); "" when none.
std::string codexLocalScriptMirrorRelativePath(std::string_view path);
struct codexInferredScript {
  std::string studioPath;
  std::string scriptType;
  std::string fileName;
};
// The Studio path, class and file name a mirror file stands for; false when the path has
// no mirror-relative part or is not a script file (.server.lua, .client.lua, .lua).
bool codexInferLocalScriptMirror(std::string_view path, codexInferredScript* out);

}  // namespace kavrino::sourcecontrol
