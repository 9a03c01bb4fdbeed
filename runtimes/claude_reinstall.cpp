/*
 * Two stages share the install file lock. The first resolves a release, downloads it beside P and
 * compares its digest with the manifest; nothing at P has been replaced up to that point. The
 * second, installManagedClaudeCandidateLocked, writes a journal entry ahead of the moves, so a
 * later run can tell how far an interrupted swap got, and undoes the swap through
 * restorePreviousClaudeBinary when a step fails. Errors come back as a claudeReinstallResult.
 */
#include "runtimes/claude_reinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "claude/persistent_process.h"
#include "agentenv/session_manager.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_install_gate.h"

namespace kavrino::runtimes {
namespace {

constexpr int kDownloadAttempts = 3;
constexpr auto kDownloadPause = std::chrono::milliseconds(750);

claudeReinstallResult failed(std::string version, base::Error err) {
  claudeReinstallResult r;
  r.version = std::move(version);
  r.err = std::move(err);
  return r;
}

// Keeps the first error in front and adds the restore's only when that failed too: "a" with a
// failed restore "b" gives "a (previous binary restoration also failed: b)".
std::string withRestoreFailure(const std::string& text, const base::Status& restore) {
  if (restore) return text;
  return fmt::format("{} (previous binary restoration also failed: {})", text, restore.error().text());
}

}  // namespace

// Undoes a swap in an order that keeps a way back: the file at P goes to a side name, Q moves into
// P, and the rejected file is deleted last. With hadPrevious false, success means that P no longer
// exists.
base::Status restorePreviousClaudeBinary(const std::string& P, const std::string& Q, bool hadPrevious) {
  std::string aside = claudeInstallSideName(P, "rejected");
  bool setAside = true;
  if (::rename(P.c_str(), aside.c_str()) != 0) {
    // ENOENT is expected when the swap stopped after the old file had left P and before the
    // candidate arrived; there is then nothing to set aside.
    if (errno != ENOENT) {
      return base::fail(fmt::format("could not move rejected binary aside: {}", base::errnoError("rename " + P, errno).text()));
    }
    setAside = false;
  } else {
    (void)syncClaudeInstallDirectory(base::dirName(P));
  }
  if (hadPrevious) {
    if (auto st = moveClaudeInstallFile(Q, P); !st) {
      // Q could not come back, so the rejected file returns to P rather than leaving the path
      // empty. The call still reports failure.
      if (setAside) (void)moveClaudeInstallFile(aside, P);
      return base::fail(fmt::format("could not restore previous binary: {}", st.error().text()));
    }
  }
  if (setAside) (void)removeClaudeInstallArtifact(aside);
  return {};
}

// Expects C downloaded, checked and flushed. The launch lock taken here lasts until return, so the
// spell in which P is missing and the run check both fall under it.
claudeReinstallResult installManagedClaudeCandidateLocked(const base::ContextPtr& ctx, const std::string& P,
                                                          const std::string& C, const std::string& version,
                                                          const ClaudeRunCheck& check) {
  std::unique_lock launch(claude::claudeLaunchLock());
  auto removeC = [&] { (void)removeClaudeInstallArtifact(C); };
  // Waiting for the lock may have taken a while, so cancellation is looked at again before
  // anything changes. From here on ctx is not consulted until the run check receives it.
  if (ctx && ctx->done()) {
    removeC();
    return failed(version, *ctx->err());
  }
  // Gets no context, so a canceled request does not reach into this recovery.
  if (auto st = recoverInterruptedClaudeInstallUnlocked(nullptr, P, check); !st) {
    removeC();
    return failed(version, base::wrap(st.error(), "could not recover a previous interrupted Claude install"));
  }
  // Runs under the launch lock, so a launch that needs that lock cannot bring a process back
  // between this stop and the swap.
  if (int n = agentenv::sessionManager().ResetClaudeProcesses(); n > 0) {
    KLOG("[SETUP] Claude reinstall stopped {} active Claude session process(es)", n);
  }
  std::string Q = claudeInstallSideName(P, "previous");
  struct stat st;
  bool hadPrevious = false;
  // lstat looks at a symbolic link itself: a link at P, even a dangling one, counts as the
  // previous binary and is the thing moved aside.
  if (::lstat(P.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      removeC();
      return failed(version, base::Error(fmt::format("could not install over Claude binary directory {}", P)));
    }
    hadPrevious = true;
  } else if (errno != ENOENT) {
    auto err = base::errnoError("lstat " + P, errno);
    removeC();
    return failed(version, base::Error(fmt::format("could not inspect the old binary: {}", err.text())));
  }
  // Written before the first move. The phase goes from "prepared" through "previous_moved" to
  // "candidate_active"; the middle one is skipped when P did not exist.
  claudeInstallJournal j{1, version, C, Q, hadPrevious, "prepared"};
  if (auto s = writeClaudeInstallJournal(P, j); !s) {
    removeC();
    return failed(version, base::wrap(s.error(), "could not write Claude install journal"));
  }
  std::string journalPath = P + ".reinstall-state.json";
  if (hadPrevious) {
    if (auto s = moveClaudeInstallFile(P, Q); !s) {
      (void)removeClaudeInstallArtifact(journalPath);
      removeC();
      return failed(version, base::Error(fmt::format("could not move the old binary aside: {}", s.error().text())));
    }
    j.phase = "previous_moved";
    if (auto s = writeClaudeInstallJournal(P, j); !s) {
      auto restore = restorePreviousClaudeBinary(P, Q, true);
      (void)removeClaudeInstallArtifact(journalPath);
      removeC();
      return failed(version, base::Error(withRestoreFailure(
                                 fmt::format("could not update Claude install journal: {}", s.error().text()), restore)));
    }
  }
  if (auto s = moveClaudeInstallFile(C, P); !s) {
    auto restore = restorePreviousClaudeBinary(P, Q, hadPrevious);
    (void)removeClaudeInstallArtifact(journalPath);
    removeC();
    return failed(version, base::Error(withRestoreFailure(
                               fmt::format("could not install the new binary: {}", s.error().text()), restore)));
  }
  j.phase = "candidate_active";
  if (auto s = writeClaudeInstallJournal(P, j); !s) {
    // C needs no removal here: it has already been moved to P, and the restore disposes of it
    // there.
    auto restore = restorePreviousClaudeBinary(P, Q, hadPrevious);
    (void)removeClaudeInstallArtifact(journalPath);
    return failed(version, base::Error(withRestoreFailure(
                               fmt::format("could not update Claude install journal: {}", s.error().text()), restore)));
  }
  // Runs the file at its final path while Q still holds the old one, so a failed check can be
  // rolled back.
  if (auto runs = check(ctx, P); !runs) {
    auto restore = restorePreviousClaudeBinary(P, Q, hadPrevious);
    // The journal goes only once the previous state is back. After a failed restore it stays on
    // disk for the recovery that opens the next install.
    if (restore) (void)removeClaudeInstallArtifact(journalPath);
    InvalidateClaudeBinaryCache();
    claudeReinstallResult r;
    r.version = version;
    r.verificationFailed = true;
    r.verifyErr = runs.error();
    if (!restore) r.rollbackErr = restore.error();
    r.err = base::Error(withRestoreFailure(runs.error().text(), restore));
    return r;
  }
  // Not fatal, as the executable has already passed its check. installedManagedClaudeVersion reads
  // this file, so a stale one can make the next upgrade install the same release again.
  if (auto s = writeClaudeVersionInfo(P, version); !s) {
    KLOG("[SETUP] Claude reinstall: could not write version.json: {}", s.error().text());
  }
  // Must follow the run check, because until then a rollback depends on Q and the journal.
  if (auto s = finalizeClaudeInstallArtifacts(P); !s) return failed(version, s.error());
  InvalidateClaudeBinaryCache();
  clearClaudeManagedBinaryRecoveryRequired(P);
  claudeReinstallResult ok;
  ok.version = version;
  return ok;
}

claudeReinstallResult reinstallManagedClaudeBinaryWithProgress(const base::ContextPtr& ctx, const std::string& P,
                                                               const ClaudeProgressFn& progress,
                                                               const ClaudeRunCheck& runCheck) {
  // The check is called with the launch lock held, so a caller's own check must not take that
  // lock.
  ClaudeRunCheck check = runCheck ? runCheck : ClaudeRunCheck(verifyClaudeBinaryRunsUnlocked);
  auto report = [&](claudeReinstallProgress p) {
    if (progress) progress(p);
  };
  auto lock = acquireClaudeInstallFileLock(ctx, P);
  if (!lock) return failed("", lock.error());
  struct Release {
    base::FileLock& l;
    ~Release() { releaseClaudeInstallFileLock(l); }
  } release{*lock};

  {
    // This scope ends before the download; installManagedClaudeCandidateLocked takes the same lock
    // itself, so it has to be free by then.
    std::unique_lock launch(claude::claudeLaunchLock());
    if (auto st = recoverInterruptedClaudeInstallUnlocked(ctx, P, check); !st) {
      return failed("", base::wrap(st.error(), "could not recover a previous interrupted Claude install"));
    }
  }
  clearClaudeManagedBinaryRecoveryRequired(P);
  std::string C = P + ".reinstall-tmp";
  // The name is fixed, so a partial file from an interrupted run sits at this very path. The file
  // lock keeps other installers off it.
  if (auto st = removeClaudeInstallArtifact(C); !st) {
    return failed("", base::wrap(st.error(), "could not remove an orphaned Claude download"));
  }

  report({.stage = "resolving_release", .message = "Checking the latest Claude Code release"});
  std::string base = discoverClaudeGCSBase(ctx);
  auto latest = fetchTrimmedText(ctx, base + "/latest");
  // An empty answer becomes an error here, so both cases share the failure path below.
  if (latest && latest->empty()) latest = base::fail("latest Claude Code release was empty");
  if (latest) {
    if (auto st = validateClaudeReleaseVersion(*latest); !st) latest = base::fail(st.error());
  }
  if (!latest) {
    // Once the context has ended, its own error is reported in place of the fetch error it may
    // have caused.
    if (ctx && ctx->done()) return failed("", base::Error(fmt::format("could not resolve the latest Claude Code version: {}", ctx->err()->text())));
    return failed("", base::Error(fmt::format("could not resolve the latest Claude Code version: {}", latest.error().text())));
  }
  std::string version = *latest;

  report({.stage = "fetching_manifest", .version = version, .message = "Fetching release verification metadata"});
  auto manifestText = fetchTrimmedText(ctx, claudeReleaseURL(base, {version, "manifest.json"}));
  if (!manifestText) {
    return failed(version, base::Error(fmt::format("could not fetch the release manifest: {}", manifestText.error().text())));
  }
  std::string want;
  try {
    auto doc = nlohmann::json::parse(*manifestText);
    // Member names match without regard to case; platform keys exactly.
    auto member = [](const nlohmann::json& obj, std::string_view name) -> const nlohmann::json* {
      if (!obj.is_object()) return nullptr;
      for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Only the key is lowered, so name must be passed in lower case. The first match in key
        // order wins: "Checksum" sorts before "checksum".
        if (base::toLowerAscii(it.key()) == name) return &it.value();
      }
      return nullptr;
    };
    if (!doc.is_object()) throw std::runtime_error("manifest is not a JSON object");
    if (const auto* platforms = member(doc, "platforms"); platforms && platforms->is_object()) {
      auto it = platforms->find(claudePlatformKey());
      if (it != platforms->end()) {
        if (const auto* sum = member(*it, "checksum"); sum && sum->is_string()) {
          // Brings the manifest value to the form compared below: " AB12 " becomes "ab12".
          want = base::toLowerAscii(std::string(base::trimSpace(sum->get<std::string>())));
        }
      }
    }
  } catch (const std::exception& e) {
    return failed(version, base::Error(fmt::format("could not parse the release manifest: {}", e.what())));
  }
  // Reached for an unlisted platform and equally for a checksum that is absent, blank or not a
  // string. Without this stop there would be nothing to verify the download against.
  if (want.empty()) {
    return failed(version, base::Error(fmt::format("platform {} not found in the release manifest", claudePlatformKey())));
  }
  if (auto st = base::makeDirs(base::dirName(P), 0755); !st) {
    return failed(version, base::Error(fmt::format("could not create the Claude install directory: {}", st.error().text())));
  }
  // The last part is P's own file name, so P ending in "/claude" asks for "claude" under the
  // version and platform.
  std::string url = claudeReleaseURL(base, {version, claudePlatformKey(), base::baseName(P)});
  auto digest = downloadClaudeBinaryWithRetries(ctx, url, C, version, progress, kDownloadAttempts, kDownloadPause);
  if (!digest) {
    (void)removeClaudeInstallArtifact(C);
    return failed(version, base::Error(fmt::format("download failed: {}", digest.error().text())));
  }
  if (*digest != want) {
    (void)removeClaudeInstallArtifact(C);
    return failed(version, base::Error(fmt::format(
                               "checksum mismatch (got {}, want {}) — refusing to install a corrupted download", *digest, want)));
  }
  report({.stage = "installing", .version = version, .message = "Installing and verifying Claude Code"});
  ::chmod(C.c_str(), 0755);
  // The contents are flushed before any rename, so that a crash after the swap does not leave P
  // naming a file whose data never reached the disk.
  if (auto st = syncClaudeInstallFile(C); !st) {
    (void)removeClaudeInstallArtifact(C);
    return failed(version, base::wrap(st.error(), "could not flush the downloaded Claude binary"));
  }
  return installManagedClaudeCandidateLocked(ctx, P, C, version, check);
}

claudeReinstallResult reinstallManagedClaudeBinary(const base::ContextPtr& ctx, const std::string& P) {
  return reinstallManagedClaudeBinaryWithProgress(ctx, P, nullptr);
}

}  // namespace kavrino::runtimes
