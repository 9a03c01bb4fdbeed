// Reading shell command lines as the agent engines report them: what a command does
// (reads, searches, lists, writes) and on which files or mirror scripts, for the
// activity line of the desktop application. Also the command-line tools the rest of the
// system builds on: unwrapping shell wrappers, quote-aware field splitting, path and
// flag extraction, short path lists and byte-bounded cuts.
//
// Every function is pure and may run on any task; the regular expressions are compiled
// once and only read afterwards. Lengths are in bytes; a cut never splits a UTF-8
// character. Lower-casing is ASCII, so positions in the lower-cased text are positions
// in the original.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrino::feed {

// A status line for the desktop: label and detail; present tells whether there is one.
struct StatusHint {
  std::string label;
  std::string detail;
  bool present = false;
};

StatusHint codexHumanCommandHint(std::string_view cmd, bool completed);
std::string codexCommandSummary(std::string_view cmd);
std::string codexNormalizeCommand(std::string_view cmd);
std::vector<std::string> codexShellFields(std::string_view cmd);
std::string codexExtractAfterFlag(std::string_view s, std::string_view marker);
std::string codexStripOuterQuotes(std::string_view s);
std::string codexTruncate(std::string_view s, int n);
std::string codexNormalizePathToken(std::string_view token);
std::vector<std::string> codexExtractCommandPaths(std::string_view cmd);
std::vector<std::string> codexExtractQuotedPaths(std::string_view cmd);
std::vector<std::string> codexExtractFlagValues(std::string_view cmd, const std::vector<std::string>& flags);
std::vector<std::string> codexDisplayPaths(const std::vector<std::string>& paths);
std::string codexFormatPathList(const std::vector<std::string>& paths, int n);
bool codexPathListHasMultipleItems(std::string_view s);
bool codexIsScriptMirrorPath(std::string_view p);
std::string codexDisplayScriptMirrorPath(std::string_view p);
std::string scriptMirrorDisplayToGamePath(std::string_view p);
std::string codexFormatScriptMirrorPathList(const std::vector<std::string>& paths, int n);
std::string codexFormatScriptMirrorGamePathList(const std::vector<std::string>& paths, int n);
bool codexCommandLikelyWritesFiles(std::string_view cmd);
bool codexCommandListsFiles(std::string_view cmd);
bool codexSearchTargetsScriptMirror(std::string_view cmd);
std::string codexExtractSearchTerm(std::string_view cmd);
std::string codexSummarizeFileReads(std::string_view normalizedCmd);
std::string codexSummarizeFileListing(std::string_view cmd);
std::string codexSummarizeScriptListing(std::string_view cmd);

// The options of rg and grep that take the next field as their value.
bool isSearchValueFlag(std::string_view field);

std::string lowerAscii(std::string_view s);

// The path matches of a command, as codexExtractCommandPaths finds them before
// normalising (exposed for the test that holds them to the pattern's definition).
std::vector<std::string> codexCommandPathMatches(std::string_view cmd);

}  // namespace kavrino::feed
