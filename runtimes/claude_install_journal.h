// The managed Claude Code executable P (KAVRINO_USERDATA/claude/claude), the files an
// install leaves beside it, its journal, and the recovery that finishes or rolls back an
// install cut short by a crash, a kill or a power loss.
//
// Beside P: P.reinstall-state.json (the journal, 0600), P.reinstall-tmp (the staged
// download), P.reinstall-previous-<ns> (the executable active when the install began),
// P.reinstall-rejected-<ns> (moved out of P), .claude-install-state-* (half-written
// records), version.json ({downloadedAt, version}) and .claude-install.lock.
//
// Every move is followed by a flush of its folder and every record reaches the disk
// before it replaces the old one, so what is on disk after a crash is a completed step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::runtimes {

// Decides whether an executable works; every caller passes verifyClaudeBinaryRunsUnlocked.
using ClaudeRunCheck = std::function<base::Status(const base::ContextPtr&, const std::string&)>;

std::optional<std::string> managedClaudeBinaryPath();

struct claudeInstallJournal {
  int journalVersion = 1;
  std::string version;
  std::string candidatePath;
  std::string previousPath;
  bool hadPrevious = false;
  std::string phase;
};

// Temporary file in the same folder, synced, renamed over the target, folder synced.
base::Status writeClaudeInstallFile(const std::string& path, std::string_view bytes, mode_t mode);
base::Status writeClaudeInstallJournal(const std::string& P, const claudeInstallJournal& j);
// A missing journal fails with kind "not_found".
base::Result<claudeInstallJournal> readClaudeInstallJournal(const std::string& P);
base::Result<std::vector<std::string>> claudePreviousBinaryPaths(const std::string& P);
bool claudeBinaryExistsAndNonEmpty(const std::string& path);
base::Status removeClaudeInstallArtifact(const std::string& path);
void cleanupClaudeInstallArtifacts(const std::string& P);
base::Status finalizeClaudeInstallArtifacts(const std::string& P);
base::Status verifyClaudeInstallBinary(const base::ContextPtr& ctx, const std::string& path, const ClaudeRunCheck& check);
base::Status syncClaudeInstallFile(const std::string& path);
base::Status writeClaudeVersionInfo(const std::string& P, const std::string& version);
// P.reinstall-<kind>-<now in ns>.
std::string claudeInstallSideName(const std::string& P, const char* kind);

// Takes the install file lock and claudeLaunchLock() for writing, then recovers.
base::Status recoverInterruptedClaudeInstall(const base::ContextPtr& ctx, const std::string& P, const ClaudeRunCheck& check);
// The caller holds both locks.
base::Status recoverInterruptedClaudeInstallUnlocked(const base::ContextPtr& ctx, const std::string& P,
                                                     const ClaudeRunCheck& check);

}  // namespace kavrino::runtimes
