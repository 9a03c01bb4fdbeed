// Studio instance paths (game.Workspace['My Part'].Script): splitting, the one canonical
// key form, the class guess, and the file layout of the local script mirror
// (<TMPDIR>/kavrino-src/<place>/src/<segments><suffix>). Pure functions except where the
// temporary folder or the environment is read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrino::sourcecontrol {

struct ScriptMapping;

std::vector<std::string> splitStudioPath(std::string_view path);
std::string decodeStudioPathSegment(std::string_view segment);
std::string formatCanonicalStudioPathSegment(std::string_view name);
// game.A.B form; a path with no segment is returned unchanged. Not idempotent for names
// holding a backslash (stored keys depend on this form, so it stays).
std::string canonicalizeStudioPath(std::string_view path);
// "Script", "LocalScript", "ModuleScript" or "file".
std::string inferScriptType(std::string_view path, std::string_view name);

// ".server.lua", ".client.lua" or ".lua".
std::string scriptFileSuffix(std::string_view scriptType);
// The file relative to a place mirror root, always beginning "src".
std::string studioPathToLocalPath(std::string_view path, std::string_view scriptType);
std::string encodeMirrorPathSegment(std::string_view name);
std::string capMirrorPathSegment(std::string_view segment);
std::string decodeMirrorPathSegment(std::string_view segment);

// <TMPDIR>/kavrino-src, read on every use.
std::string mirrorBaseDir();
std::string codexMirrorRootOfLocalPath(std::string_view path);
std::string codexMirrorPlaceOf(std::string_view path);
std::string codexMirrorRootOf(std::string_view scriptPath, const ScriptMapping& mapping);

bool useKavrinoHarnessPathFormat();
std::string sourceControlAgentLocalPath(const std::string& path);

}  // namespace kavrino::sourcecontrol
