// The process-wide table from a local mirror file path (the exact text with which the
// file was written) to the game path of its Studio script, such as
// game.ServerScriptService.Main. Script source control fills it when it writes or moves
// mirror files; the status hints only read it, one lookup at a time under its lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::feed {

void setLocalScriptGamePath(const std::string& localPath, const std::string& gamePath);
void removeLocalScriptGamePath(const std::string& localPath);
void clearLocalScriptGamePaths();
// The game path of the exact key, empty when unknown.
std::string localScriptGamePath(std::string_view localPath);
// The game path of the first key of the list that the table holds, all looked up under
// one hold of the lock; empty when none.
std::string firstLocalScriptGamePath(const std::vector<std::string>& localPaths);

// The game path of the first of: the path itself, the given drive forms of it, the path
// with every "/" turned into a backslash, the path with every backslash turned into "/";
// all under one hold of the lock. Empty when none is known.
std::string localScriptGamePathAnyForm(std::string_view path, const std::vector<std::string>& wslForms);

// localScriptGamePathAnyForm of each trimmed, non-empty path in turn (with its drive
// forms from wslMountLocalPathAlternates); the first game path found. One hold of the
// lock for all of them: a search names thousands of files.
std::string firstLocalScriptGamePathAnyForm(std::span<const std::string_view> paths);

// A mirror path segment percent-decoded as a URL path segment when it contains "%";
// unchanged without "%" or when the escapes are invalid.
std::string decodeMirrorPathSegment(std::string_view segment);

// The paths in a command that may name mirror scripts: the command's paths first, then
// every field whose lower-cased form contains "/kavrino-src/" or "/src/" or begins with
// "src/". The groups are not merged.
std::vector<std::string> codexExtractLocalScriptCommandPathHints(std::string_view cmd);

}  // namespace kavrino::feed
