// Installs a Codex release as the managed runtime beside a main executable path P, and
// decides when to: never a downgrade, never the pinned release over a runtime whose
// version cannot be told, the pinned release when the chosen one cannot be downloaded.
//
// An install stages proven downloads in the download cache first (the installed runtime
// is untouched and launches go on), then publishes under codexRuntimeCopyLock and an
// install marker: executables replaced by rename, version record written, marker removed.
// A failure after the marker is written keeps the marker (the runtime reads incomplete)
// and carries kind "publish"; no pinned fallback follows it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtimes/codex_release.h"

namespace kavrino::runtimes {

// USERDATA/codex/codex-x86_64-apple-darwin.tar.gz.tmp: where the desktop's older updater
// downloaded.
std::string codexLegacyUpdateTempPath(const std::string& P);
// Until that file is gone; a file older than 10 minutes is removed.
base::Status waitForLegacyElectronCodexUpdate(const base::ContextPtr& ctx, const std::string& P);

base::Status installCodexRelease(const base::ContextPtr& ctx, const codexRelease& release, const std::string& P,
                                 bool includeMain = true);
base::Result<codexRelease> installCodexReleaseWithPinnedFallbackForce(const base::ContextPtr& ctx,
                                                                      const std::optional<codexRelease>& release,
                                                                      const std::string& P, bool force);

struct CodexUpdateReport {
  bool updated = false;
  std::optional<base::Error> lookupError;
  std::optional<base::Error> error;
};
CodexUpdateReport updateManagedCodexBinaryReport(const base::ContextPtr& ctx, const std::string& P, bool force);

// (normalised version, restored). Proves both installed files against the release by
// streaming its archives (from the cache, else downloaded and proven) and comparing the
// executables' SHA-256 with the installed files; size or time is no proof.
std::pair<std::string, bool> repairCodexRuntimeMetadataFromRelease(const base::ContextPtr& ctx, const std::string& P,
                                                                   const codexRelease& release);

}  // namespace kavrino::runtimes
