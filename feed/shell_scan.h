// The working forms behind the shell command readers: fields and paths held as views of
// the command, so that a long command (a patch of 100 KB, a search over thousands of
// files) is read in a few passes without a copy or an allocation per field or per path.
// Only texts that must be rewritten (quotes and escapes removed, backslashes turned into
// slashes) are copied, into an arena that keeps them in place for the views.
//
// Internal to the feed module; the public operations in shell_analysis.h and
// shell_hints.h are thin wrappers that turn these views into strings.
#pragma once

#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::feed::scan {

using Views = std::span<const std::string_view>;

// Keeps rewritten texts at fixed addresses for the views that refer to them.
class TextArena {
 public:
  std::string_view store(std::string text) { return texts_.emplace_front(std::move(text)); }

 private:
  std::forward_list<std::string> texts_;  // nodes never move; nothing is allocated until used
};

// codexShellFields as views of the command or of rewritten.
struct Fields {
  std::string rewritten;  // the fields that lost quotes or escapes, one after another
  std::vector<std::string_view> list;
};
void shellFields(std::string_view cmd, Fields& out);

// codexNormalizePathToken; a view of the token, or of the arena when backslashes had to
// be rewritten.
std::string_view normalizePathToken(std::string_view token, TextArena& arena);

// codexExtractCommandPaths as views.
struct Paths {
  TextArena arena;
  std::vector<std::string_view> list;
};
void commandPaths(std::string_view cmd, Paths& out);

// codexNormalizeCommand.
std::string normalizeCommand(std::string_view cmd);

// codexExtractAfterFlag as a view of s (empty when the marker is absent).
std::string_view afterFlag(std::string_view s, std::string_view marker);

std::string formatPathList(Views paths, int n);
std::string formatScriptMirrorPathList(Views paths, int n);
std::string formatScriptMirrorGamePathList(Views paths, int n);
// codexDisplayScriptMirrorPath as a view of p or of the arena.
std::string_view displayScriptMirrorPath(std::string_view p, TextArena& arena);
// scriptMirrorDisplayToGamePath, appended to out; false when it gives nothing.
bool appendGamePath(std::string_view p, std::string& out);

// codexExtractLocalScriptCommandPathHints of a command already split into fields.
void localScriptCommandPathHints(std::string_view cmd, Views fields, Paths& out);

// codexCommandLikelyWritesFiles on a command already split and lower-cased.
bool writesFiles(std::string_view cmd, std::string_view lowered, Views fields);

// ASCII case-insensitive tests, for texts that are not lower-cased as a whole.
bool equalFold(std::string_view a, std::string_view lowerLiteral);
bool startsWithFold(std::string_view s, std::string_view lowerLiteral);
bool containsFold(std::string_view s, std::string_view lowerLiteral);

}  // namespace kavrino::feed::scan
