// The managed Blender: which release belongs to this computer, where it lives in the
// Blender data folder, the mirrors it comes from, and the progress record that every
// process of the system reads while one of them installs it.
//
// The release table and the mirror list are fixed at build time; tests replace them once
// per process through KAVRINO_BLENDER_RELEASE_FOR_TESTING (a JSON row) and
// KAVRINO_BLENDER_MIRRORS_FOR_TESTING (a JSON array or comma-separated list of bases).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::blender {

struct blenderRelease {
  std::string Version;
  std::string File;
  std::string SHA256;  // 64 lower-case hex digits; a row without one is no release
  int64_t Size = 0;
  std::string Kind;  // "dmg", "zip" or "tar.xz"

  // "Blender" and the first two dotted parts of Version: "Blender5.2".
  std::string seriesDir() const;
  // {managed install folder}/{Version}
  std::string installDir() const;
  std::string executable() const;
};

// The row for "<system>/<processor>", or the text a tool call shows when there is none.
base::Result<blenderRelease> blenderReleaseFor(const std::string& system, const std::string& processor);
// The release for the running system and processor.
base::Result<blenderRelease> currentBlenderRelease();

// Six bases tried in order, the official download server last.
const std::vector<std::string>& blenderReleaseMirrors();
// A mirror list setting: the environment variable (a JSON array or a comma-separated
// list), else the defaults.
std::vector<std::string> mirrorListSetting(std::string_view envName, std::vector<std::string> defaults);

// {Blender data folder}/install and the names inside it.
std::string blenderManagedInstallDir();
std::string blenderProgressPath();
std::string blenderInstallLockPath();

struct blenderInstallProgress {
  std::string state;  // "downloading", "verifying", "extracting", "ready", "error" or empty
  std::string version;
  int64_t received = 0;
  int64_t total = 0;
  std::string error;
  std::string updatedAt;  // RFC 3339 with fractional seconds, set when written

  // The one-line status: "41% · 145 MB of 346 MB", "unpacking", "starting", …
  std::string describe() const;
};

// "145 MB": whole megabytes, rounded half up.
std::string megabytes(int64_t bytes);

// Stamps updatedAt and replaces progress.json through a uniquely named temporary file;
// failures are ignored.
void writeBlenderProgress(blenderInstallProgress record);
// The record, or nothing when the file is missing, unreadable or malformed.
std::optional<blenderInstallProgress> readBlenderProgress();
// The same for the progress file of any managed tool install.
void writeInstallProgressAt(const std::string& path, blenderInstallProgress record);
std::optional<blenderInstallProgress> readInstallProgressAt(const std::string& path);
// The record's JSON: state, version, received, total, error (when set), updatedAt.
std::string blenderProgressJSON(const blenderInstallProgress& record);

// Time limits of the install, read once; KAVRINO_BLENDER_INSTALL_TIMINGS_FOR_TESTING
// ({"headerMs","stallMs","pillowMs","waitMs","pollMs"}) shortens them in tests.
struct BlenderInstallTimings {
  std::chrono::milliseconds header{30000};
  std::chrono::milliseconds stall{60000};
  std::chrono::milliseconds pillow{12000};
  std::chrono::milliseconds wait{0};  // 0: the budget from MCP_TOOL_TIMEOUT
  std::chrono::milliseconds poll{1000};
};
const BlenderInstallTimings& blenderInstallTimings();

}  // namespace kavrino::blender
