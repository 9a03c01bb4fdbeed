// Pillow (module PIL) for the managed Blender's Python: one pinned wheel per Python tag
// and platform, downloaded from the first of three package mirrors that serves it with the
// pinned digest, unpacked under a guard into a folder of its own and renamed into place.
// A launch starts it in the background; a run_python call whose code names PIL waits for
// it briefly. Nothing here ever fails a tool call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::blender {

inline constexpr const char* kPillowVersion = "12.3.0";

// The managed Blender's version; empty with KAVRINO_BLENDER_PATH or without a release.
std::string blenderExecutableVersionForPillow();
// "5.2…"/"5.3…" → "cp313"; "4.2…" to "4.5…" → "cp311"; else empty.
std::string blenderPythonTagForVersion(const std::string& version);
// "linux-x86_64", "darwin-arm64" (also an x86-64 build under Rosetta), "win-amd64", …
std::string blenderPillowPlatformKey(const std::string& system, const std::string& processor, bool rosetta);
std::optional<std::string> blenderPillowWheelPlatformTag(const std::string& tag, const std::string& platformKey);
// "pillow-12.3.0-<tag>-<tag>-<platform tag>.whl" when the table has the row.
std::optional<std::string> blenderPillowWheelName(const std::string& tag, const std::string& platformKey);

// The target folder inside {Blender data folder}/python-packages (blenderPythonPackagesDir).
std::string blenderPillowTargetDir(const std::string& tag, const std::string& platformKey);

const std::vector<std::string>& blenderPillowMirrors();
// The text after "https://" or "http://" up to the first "/".
std::string mirrorHost(const std::string& base);

base::Result<std::string> downloadBlenderPillowWheel(const std::string& path, const std::string& digest);
base::Status ensureBlenderPillowInstalled(const std::string& blenderVersion);

// At every launch: a background install unless one runs or Pillow is there.
void startBlenderPillowInstall();
// Before run_python code that names PIL: waits up to 15 s for a running install.
void ensureBlenderPillowForRunPython();
// Whole-word PIL, case-sensitive.
bool codeNamesPIL(const std::string& code);

}  // namespace kavrino::blender
