// Replaces the managed Claude Code executable with the latest release: takes the install
// locks, settles an earlier interrupted install, downloads the release and checks it
// against the manifest's SHA-256, stops the chats' Claude Code processes, swaps the file in
// journaled steps, runs it once, and rolls back to the previous executable when it fails.
//
// The install file lock is held throughout (download included); claudeLaunchLock() is held
// for writing only around the first recovery and the swap, so launches go on during the
// download.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtimes/claude_download.h"
#include "runtimes/claude_install_journal.h"

namespace kavrino::runtimes {

struct claudeReinstallResult {
  // The release worked on; empty when the failure came before it was known.
  std::string version;
  std::optional<base::Error> err;
  // The new executable failed its run check: verifyErr is the check's error, rollbackErr
  // the restore's (none when the previous state was restored).
  bool verificationFailed = false;
  std::optional<base::Error> verifyErr;
  std::optional<base::Error> rollbackErr;
};

// An empty run check means verifyClaudeBinaryRunsUnlocked.
claudeReinstallResult reinstallManagedClaudeBinaryWithProgress(const base::ContextPtr& ctx, const std::string& P,
                                                               const ClaudeProgressFn& progress,
                                                               const ClaudeRunCheck& check = {});
claudeReinstallResult reinstallManagedClaudeBinary(const base::ContextPtr& ctx, const std::string& P);

// The journaled swap of C into P. The caller holds the install file lock.
claudeReinstallResult installManagedClaudeCandidateLocked(const base::ContextPtr& ctx, const std::string& P,
                                                          const std::string& C, const std::string& version,
                                                          const ClaudeRunCheck& check);
base::Status restorePreviousClaudeBinary(const std::string& P, const std::string& Q, bool hadPrevious);

}  // namespace kavrino::runtimes
