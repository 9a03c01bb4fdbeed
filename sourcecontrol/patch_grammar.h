// The freeform patch language of the Codex agent's apply_patch tool: reading a patch into
// file operations, and locating and applying an update's hunks in a file's text. Pure
// text work: nothing here reads a file or takes a lock; any task may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::sourcecontrol {

struct codexPatchHunk {
  std::string Anchor;              // text after "@@", trimmed; empty without a header
  std::vector<std::string> Lines;  // body lines as written, marker byte included
};

struct codexPatchFileOp {
  std::string Kind;  // "update", "add" or "delete"
  std::string Path;  // as written, trimmed; never empty
  std::vector<codexPatchHunk> Hunks;
  std::string AddContent;  // add only: lines joined by "\n", no final line break
  int AddedLines = 0;
  int RemovedLines = 0;  // left 0 by the parser
};

// The operations in patch order, or the first error met. Errors: "empty patch",
// "patch content before any file directive: %q", "unrecognized patch directive %q",
// "file moves are not supported here — use kavrino_sourcecontrol_movescript",
// "patch contains no file operations".
base::Result<std::vector<codexPatchFileOp>> parseCodexFreeformPatch(std::string_view text);
base::Result<std::vector<codexPatchFileOp>> finishCodexPatchOps(std::vector<codexPatchFileOp> ops);

struct codexPatchApplied {
  std::string text;
  int added = 0;
  int removed = 0;
};
// Applies an update's hunks in order, each to the text the ones before it left. The only
// error: "could not find the expected lines in %s (the file may have changed since it
// was read)".
base::Result<codexPatchApplied> applyCodexPatchHunks(std::string_view content, const std::vector<codexPatchHunk>& hunks,
                                                     std::string_view path);

// The first index at or after start where pattern occurs in lines, trying exact equality,
// then with trailing blanks and tabs removed, then with surrounding white space removed;
// -1 when no pass finds it, pattern is empty or start is negative.
int64_t findCodexPatchSequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                               int64_t start);
int64_t findCodexPatchSequence(const std::vector<std::string_view>& lines,
                               const std::vector<std::string_view>& pattern, int64_t start);

// Equal once every trailing "\n" is removed from both.
bool codexApplyPatchSameContent(std::string_view a, std::string_view b);

}  // namespace kavrino::sourcecontrol
