// Launch copies of the managed Codex runtime: before a launch the executable (and the
// code-mode host, while the pair is judged good) is copied into
// USERDATA/codex/runtime/<label>-<16 hex>/ and started from there, so an install that
// replaces the canonical files never pulls them away from a running app-server.
//
// Staging runs under codexRuntimeCopyLock. An unchanged release copies nothing (size and
// modification time of source and copy agree). Staging never fails a launch: it falls
// back to the canonical executable, or to the copy with code mode off.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavrino::runtimes {

// The marker file of a launch-copy folder and its whole content (38 bytes).
inline constexpr std::string_view kCodexRuntimeCopyMarkerName = ".kavrino-runtime-copy";
inline constexpr std::string_view kCodexRuntimeCopyMarker = "kavrino helper engine runtime copy v1\n";

// (path to start, code mode allowed). A Codex that is not the managed one: (path, true).
std::pair<std::string, bool> prepareCodexLaunchBinaryForCodeMode(const std::string& path);

// Copies through a ".codex-runtime-<digits>" temporary (synced, source's permission bits
// and modification time) renamed onto destination; a current destination is kept.
base::Status copyCodexRuntimeFile(const std::string& source, const std::string& destination);
// Writes the marker when it is missing or different; failures are logged.
void markCodexRuntimeCopy(const std::string& folder);
// Removes a staged host copy; failures are logged.
void dropStagedCodexHost(const std::string& hostCopyPath);

// Replaceable for tests: the removal of a staged host copy (default unlink), and a step
// run between staging the host copy and checking the pair (default none).
extern std::function<base::Status(const std::string& path)> codexStagedHostRemover;
extern std::function<void()> afterCodexHostStagedForTesting;

}  // namespace kavrino::runtimes
