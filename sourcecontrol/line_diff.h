// The one line diff of the system and the records that carry a script edit to the
// desktop application. Pure functions (the message counter aside); any task may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::sourcecontrol {

struct DiffLine {
  std::string Type;  // "unchanged", "added", "removed" or "separator"
  std::string Content;
  int64_t LineNum = 0;  // in the edited text for "unchanged" and "added"; else 0

  bool operator==(const DiffLine&) const = default;
};

struct ScriptDiff {
  std::string Type = "script_diff";
  std::string SessionID;
  std::string MessageID;
  int64_t ChatMessageIndex = 0;
  std::string Path;
  std::string LocalPath;
  std::string FileName;
  std::string ScriptType;
  bool IsFileSync = false;
  std::vector<DiffLine> Diff;
  std::string OriginalContent;
  std::string EditedContent;
  bool TurnIndexFixed = false;
};

// Above this many lines in both texts together a diff is not computed: the result is
// empty (and one line is logged), so a huge body cannot allocate a record per line.
inline constexpr size_t kMaxDiffInputLines = 400000;
// (m + 1) × (n + 1) above this takes the prefix/suffix diff.
inline constexpr uint64_t kMaxDiffTableCells = 8000000;

// Lines of a text split at every "\n" only: a trailing "\n" gives a last empty line, an
// empty text one empty line.
std::vector<std::string_view> splitDiffLines(std::string_view text);

// Full line diff of old against new (every line of both), by the longest common
// subsequence table under the size rule, else the prefix/suffix diff.
std::vector<DiffLine> generateFullDiff(const std::vector<std::string_view>& oldLines,
                                       const std::vector<std::string_view>& newLines);
// One block of removed then added lines between the common head and tail.
std::vector<DiffLine> generatePrefixSuffixDiff(const std::vector<std::string_view>& oldLines,
                                               const std::vector<std::string_view>& newLines);
// The changed entries and up to n entries around each, separators between runs.
std::vector<DiffLine> filterDiffWithContext(const std::vector<DiffLine>& diff, int n);
// Split, diff, filter; empty when nothing changed or the inputs exceed kMaxDiffInputLines.
std::vector<DiffLine> generateDiffWithContext(std::string_view oldText, std::string_view newText, int n);

// "msg_<unix seconds>_<process-wide counter>", the counter starting at 1.
std::string generateMessageID();

base::Json diffLinesToJson(const std::vector<DiffLine>& lines);  // null when empty
base::Json scriptDiffToJson(const ScriptDiff& d);
// base::dumpJson(scriptDiffToJson(d)), the same text, written without building the JSON
// value: a diff of a long script has hundreds of thousands of lines.
std::string scriptDiffJsonText(const ScriptDiff& d);
// Strict decode: a known member of the wrong type fails; unknown members are ignored.
base::Result<ScriptDiff> scriptDiffFromJson(const base::Json& j);

}  // namespace kavrino::sourcecontrol
