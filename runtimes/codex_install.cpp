/*
 * Brings the runtime at P to a chosen release in three layers. updateManagedCodexBinaryReport
 * looks up a candidate, installCodexReleaseWithPinnedFallbackForce checks it against the installed
 * version and makes up to two attempts, and installCodexRelease downloads, extracts and records
 * one release. Error kinds steer the layers: a publish error or an ended context stops the second
 * attempt. Before an update, repairCodexRuntimeMetadataFromRelease may rewrite the version record
 * alone when the installed files already match the pinned release. Install and repair share the
 * marker file beside P, which the repair takes as a reason to keep out.
 */
#include "runtimes/codex_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/release_version.h"
#include "base/strings.h"
#include "runtimes/codex_archive.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_download.h"
#include "runtimes/codex_install_progress.h"
#include "runtimes/codex_integrity.h"
#include "runtimes/codex_runtime_lock.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(30);
constexpr auto kLegacyUpdateMaxAge = std::chrono::minutes(10);
// Publishing waits this long for a launch-copy staging to let go of the lock.
constexpr auto kCopyLockWait = std::chrono::minutes(5);

std::string markerPath(const std::string& P) { return P + ".update-in-progress"; }
std::string cacheDirOf(const std::string& P) { return base::joinPath(base::dirName(P), ".download-cache"); }

// A null context, or one without a deadline, gets one hour from now, so version lookups receive a
// finite limit in each case.
std::chrono::steady_clock::time_point deadlineOf(const base::ContextPtr& ctx) {
  auto d = ctx ? ctx->deadline() : std::nullopt;
  return d ? *d : std::chrono::steady_clock::now() + std::chrono::hours(1);
}

// Every failure after the marker is written: the runtime is half published.
base::Error publishError(base::Error err) { return base::wrap(std::move(err), "").withKind("publish"); }

// The error's kind counts as well as the context: a cancellation or deadline reported from below
// stops the fallback even while ctx itself is still live.
bool contextEnded(const base::ContextPtr& ctx, const base::Error& err) {
  return (ctx && ctx->done()) || err.hasKind("canceled") || err.hasKind("deadline");
}

// Whole runtime, unless it is an unforced install of the installed version over a
// present main executable.
bool includeMainFor(const std::string& installed, const std::string& tag, const std::string& P, bool force) {
  // Unforced, with main present and installed equal to tag, the result is false and the host alone
  // is replaced. A version that cannot be compared counts as different, so main is replaced too
  // rather than paired with a host of another release.
  if (force || !codexMainBinaryAvailable(P)) return true;
  auto [order, ok] = base::compareCodexReleaseVersions(installed, tag);
  return !ok || order != 0;
}

}  // namespace

std::string codexLegacyUpdateTempPath(const std::string& P) {
  return base::joinPath(base::dirName(P), "codex-x86_64-apple-darwin.tar.gz.tmp");
}

base::Status waitForLegacyElectronCodexUpdate(const base::ContextPtr& ctx, const std::string& P) {
  const std::string path = codexLegacyUpdateTempPath(P);
  for (;;) {
    if (ctx && ctx->done()) return base::fail(*ctx->err());
    struct stat st {};
    // lstat looks at the entry itself, so a dangling symlink still counts as present. Only ENOENT
    // ends the wait with success; another error is returned, not taken as absence.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return base::fail(base::errnoError("stat " + path, errno));
    }
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // Age runs from the last write: a file written 9 minutes ago is waited for, one written 11
    // minutes ago is unlinked. After an unlink the loop goes round again so that lstat confirms
    // the file is gone; a failed unlink falls through to the wait and is tried again.
    if (base::clock().wallNow() - modified > kLegacyUpdateMaxAge && ::unlink(path.c_str()) == 0) continue;
    // Without a context the comma expression sleeps 100 ms and yields false, so ctx->err() is not
    // reached through a null pointer.
    if (ctx ? ctx->waitFor(std::chrono::milliseconds(100)) : (::usleep(100000), false)) return base::fail(*ctx->err());
  }
}

// Errors before the runtime lock is requested keep their own kind, which lets the caller try the
// pinned release. From the lock onward each error passes through publishError, which rules that
// out. Extraction into P and the host path starts only once all wanted archives are staged.
base::Status installCodexRelease(const base::ContextPtr& ctx, const codexRelease& release, const std::string& P,
                                 bool includeMain) {
  auto assets = resolveCodexReleaseRuntimeAssets(release);
  if (!assets) return base::fail(withCodexInstallStage("lookup", assets.error()));
  const std::string cacheDir = cacheDirOf(P);
  if (auto st = base::makeDirs(cacheDir, 0755); !st) return st;
  // Index 0 is the main executable's asset and index 1 the host's; the repair function relies on
  // the same order.
  const codexReleaseAsset& mainAsset = (*assets)[0];
  const codexReleaseAsset& hostAsset = (*assets)[1];
  std::vector<const codexReleaseAsset*> fetch;
  if (includeMain) fetch.push_back(&mainAsset);
  // The host is fetched in both cases. The pointers refer into assets, which must stay unmodified
  // while fetch is in use.
  fetch.push_back(&hostAsset);

  auto& progress = codexInstallProgress();
  std::vector<int64_t> sizes;
  for (const auto* a : fetch) sizes.push_back(a->Size);
  progress.begin(sizes);
  // Ends the tracker on every return path, so a failed install does not go on being reported as
  // active.
  struct EndProgress {
    codexInstallProgressTracker& p;
    ~EndProgress() { p.end(); }
  } endProgress{progress};

  std::vector<std::string> staged;
  for (size_t i = 0; i < fetch.size(); ++i) {
    progress.startAsset(static_cast<int>(i));
    auto path = fetchVerifiedCodexAsset(ctx, &release, *fetch[i], cacheDir);
    // The stage comes from the asset's address, not its index: without main, the host sits at
    // index 0.
    if (!path) return base::fail(withCodexInstallStage(fetch[i] == &hostAsset ? "host_asset" : "main_asset", path.error()));
    staged.push_back(*path);
    progress.finishAsset();
  }
  progress.setStatus("installing");
  // The downloads can take long enough for the older updater to start in the meantime, so its file
  // is looked for just before publishing.
  if (auto st = waitForLegacyElectronCodexUpdate(ctx, P); !st) return st;

  auto lock = codexRuntimeCopyLock(ctx, P, kCopyLockWait);
  if (!lock) return base::fail(publishError(lock.error()));
  // Must be on disk before the first extraction, because from there main and host can belong to
  // different releases. The returns between here and the unlink below leave it in place.
  if (auto st = base::atomicWriteFile(markerPath(P), release.TagName + "\n", {.mode = 0600}); !st) {
    return base::fail(publishError(base::wrap(st.error(), "mark Codex runtime update in progress")));
  }
  const std::string hostPath = codexCodeModeHostPath(P);
  std::string mainDigest;
  // Main stays, so its digest is carried over only if the record names this same version, holds a
  // SHA-256, and the file hashes to that value now. Otherwise mainDigest stays empty and the
  // install still goes on.
  if (!includeMain) {
    codexVersionInfo info = readCodexVersionInfo(P);
    auto [order, ok] = base::compareCodexReleaseVersions(info.Version, release.TagName);
    if (!info.SHA256.empty() && ok && order == 0) {
      auto present = codexFileSHA256(P);
      if (present && *present == base::toLowerAscii(info.SHA256)) mainDigest = *present;
    }
  }
  // With main, staged[0] is main and staged[1] the host; without it, staged[0] is the host.
  size_t next = 0;
  if (includeMain) {
    if (auto st = extractCodexArchive(staged[next++], P, mainAsset.Name); !st) return base::fail(publishError(st.error()));
  }
  if (auto st = extractCodexArchive(staged[next], hostPath, hostAsset.Name); !st) {
    return base::fail(publishError(st.error()));
  }
  std::vector<std::string> paths{P, hostPath};
  // Taken before the files are hashed, so a replacement during the hashing shows up in the
  // comparison below.
  std::vector<CodexFileIdentity> ids{codexStatIdentity(P), codexStatIdentity(hostPath)};
  if (includeMain) {
    auto d = codexInstalledAssetSHA256(mainAsset, P);
    mainDigest = d ? *d : "";
  }
  // A digest that cannot be had becomes an empty string and does not fail the install.
  auto hd = codexInstalledAssetSHA256(hostAsset, hostPath);
  std::string hostDigest = hd ? *hd : "";
  std::vector<std::string> listed{mainAsset.Name, hostAsset.Name};
  // The digests may describe files that are no longer there, so both are dropped and the record
  // lists the main asset alone.
  if (!codexFileIdentitiesUnchanged(paths, ids)) {
    listed = {mainAsset.Name};
    mainDigest.clear();
    hostDigest.clear();
  }
  if (auto st = writeCodexVersionInfoWithDigests(P, release.TagName, mainAsset.Name, listed, mainDigest, hostDigest);
      !st) {
    return base::fail(publishError(st.error()));
  }
  // The same identities are checked once more, since a file can also be replaced between the
  // comparison above and the writing of the record.
  clearCodexDigestsIfFilesChanged(P, paths, ids);
  // Removed only after the record is written, so an interruption before this point still reads as
  // an unfinished update. A marker that is already gone is fine.
  if (::unlink(markerPath(P).c_str()) != 0 && errno != ENOENT) {
    return base::fail(publishError(base::errnoError("finish Codex runtime update", errno)));
  }
  if (includeMain && !mainDigest.empty()) noteCodexRuntimeVerified(P);
  // Reached only on success: none of the failure returns above clears the staged archives from the
  // cache.
  removeCodexReleaseCacheEntries(cacheDir, &release);
  setCodexBinaryPathCache(P);
  return {};
}

// Returns the release that was really installed, which can be the pinned one although another was
// given. Without a given release the pinned one is the first choice, and the URL comparison below
// then rules out a second attempt.
base::Result<codexRelease> installCodexReleaseWithPinnedFallbackForce(const base::ContextPtr& ctx,
                                                                      const std::optional<codexRelease>& given,
                                                                      const std::string& P, bool force) {
  const codexRelease release = given ? *given : codexFallbackRelease();
  const codexRelease pinned = codexFallbackRelease();
  std::string installed = resolveCodexInstalledVersion(deadlineOf(ctx), P, true);
  bool mainPresent = codexMainBinaryAvailable(P);
  // The unknown version could be newer than the pinned one, so replacing it might be a downgrade.
  // A release other than the pinned one is let through here.
  if (installed.empty() && mainPresent && release.TagName == pinned.TagName) {
    return base::fail(fmt::format(
        "refusing to replace an existing Codex runtime with pinned {} because its installed version is unknown",
        release.TagName));
  }
  // Order above 0 means the installed version is newer. If the versions cannot be compared, ok is
  // false and the install goes on. Force does not lift this check.
  if (auto [order, ok] = base::compareCodexReleaseVersions(installed, release.TagName); ok && order > 0) {
    return base::fail(fmt::format("refusing to downgrade installed {} to {}", installed, release.TagName));
  }
  // Both releases are passed because either may be fetched below.
  if (release.TagName != pinned.TagName) pruneCodexDownloadCache(cacheDirOf(P), {&release, &pinned});
  auto first = installCodexRelease(ctx, release, P, includeMainFor(installed, release.TagName, P, force));
  if (first) return release;
  const base::Error& failure = first.error();
  if (failure.hasKind("publish") || contextEnded(ctx, failure)) return base::fail(failure);
  auto mainName = codexAssetNames().main;
  auto releaseMain = resolveCodexReleaseAssetByName(release, mainName);
  auto pinnedMain = resolveCodexReleaseAssetByName(pinned, mainName);
  // A second attempt makes sense only from a different address; the same URL would repeat the
  // failed download.
  if (!releaseMain || !pinnedMain || releaseMain->BrowserDownloadURL == pinnedMain->BrowserDownloadURL) {
    return base::fail(failure);
  }
  // The two guards from the top are repeated against the pinned tag. With 4 installed, 5 chosen
  // and 3 pinned, the first check lets 5 through, but falling back from 4 to 3 is refused here.
  if (installed.empty() && mainPresent) {
    return base::fail(codexInstallChainError(
        fmt::format("primary Codex runtime download failed: {}; refusing pinned replacement because the existing "
                    "runtime version is unknown",
                    failure.text()),
        failure));
  }
  if (auto [order, ok] = base::compareCodexReleaseVersions(installed, pinned.TagName); ok && order > 0) {
    return base::fail(codexInstallChainError(fmt::format("primary Codex runtime download failed: {}; refusing to "
                                                         "downgrade installed {} to pinned {}",
                                                         failure.text(), installed, pinned.TagName),
                                             failure));
  }
  KLOG("[CODEX-UPGRADE] Primary release download failed ({}); retrying pinned {} asset", failure.text(),
       pinned.TagName);
  // Whether main is needed is worked out anew for the pinned tag: if that is the installed
  // version, an unforced retry fetches just the host.
  auto second = installCodexRelease(ctx, pinned, P, includeMainFor(installed, pinned.TagName, P, force));
  if (second) return pinned;
  return base::fail(codexInstallChainError(fmt::format("primary Codex runtime download failed: {}; pinned fallback "
                                                       "failed: {}",
                                                       failure.text(), second.error().text()),
                                           *codexInstallCause({failure, second.error()})));
}

// A lookupError is not a failed update by itself: the pinned release can still be installed, and
// then lookupError and updated are both set.
CodexUpdateReport updateManagedCodexBinaryReport(const base::ContextPtr& ctx, const std::string& P, bool force) {
  CodexUpdateReport report;
  std::string installed = resolveCodexInstalledVersion(deadlineOf(ctx), P, true);
  std::string current = installed;
  // A successful repair has proven both files to be the pinned release, so the comparisons below
  // use that tag.
  if (repairCodexRuntimeMetadataFromRelease(ctx, P, codexFallbackRelease()).second) {
    current = std::string(kCodexPinnedReleaseTag);
  }
  // The 30 seconds bound the lookup alone; the install below runs under the caller's ctx.
  auto lookupCtx = base::Context::withTimeout(ctx ? ctx : base::Context::background(), kLookupTimeout);
  auto latest = fetchLatestCodexRelease(lookupCtx);
  codexRelease candidate;
  if (latest) {
    candidate = *latest;
  } else {
    report.lookupError = latest.error();
    KLOG("[CODEX-UPGRADE-AUTO] Release lookup failed ({}); using pinned {} asset", latest.error().text(),
         kCodexPinnedReleaseTag);
    // Refused before the install starts, so that the error carries the lookup stage and the lookup
    // failure as its cause.
    if (current.empty() && codexMainBinaryAvailable(P)) {
      report.error = withCodexInstallStage(
          "lookup", codexInstallChainError(fmt::format("latest release lookup failed ({}) and the existing Codex "
                                                       "runtime version is unknown; refusing pinned replacement",
                                                       latest.error().text()),
                                           latest.error()));
      return report;
    }
    candidate = codexFallbackRelease();
  }
  auto [order, ok] = base::compareCodexReleaseVersions(current, candidate.TagName);
  // Comes before the force checks, so a forced run keeps a newer runtime too. The report then has
  // neither updated nor error set.
  if (ok && order > 0) {
    KLOG("[CODEX-UPGRADE-AUTO] Keeping newer installed Codex runtime {} (available fallback/latest: {})", current,
         candidate.TagName);
    return report;
  }
  // An equal version is not enough: an incomplete runtime goes on to the install, where
  // includeMainFor limits an unforced run to the host if main is present.
  if (!force && ok && order == 0 && codexInstalledRuntimeComplete(P)) {
    KLOG("[CODEX-UPGRADE-AUTO] Codex CLI is up to date: {}", current);
    return report;
  }
  if (force && ok && order == 0) {
    KLOG("[CODEX-UPGRADE-AUTO] Forced reinstall of Codex runtime: {}", current);
  } else if (!ok || order != 0) {
    KLOG("[CODEX-UPGRADE-AUTO] Downloading Codex CLI: {} -> {}", current, candidate.TagName);
  } else {
    KLOG("[CODEX-UPGRADE-AUTO] Repairing incomplete Codex runtime: {}", current);
  }
  auto installedRelease = installCodexReleaseWithPinnedFallbackForce(ctx, candidate, P, force);
  if (!installedRelease) {
    report.error = installedRelease.error();
    return report;
  }
  KLOG("[CODEX-UPGRADE-AUTO] Updated Codex CLI to {}", installedRelease->TagName);
  report.updated = true;
  return report;
}

std::pair<std::string, bool> repairCodexRuntimeMetadataFromRelease(const base::ContextPtr& ctx, const std::string& P,
                                                                   const codexRelease& release) {
  struct stat st {};
  // Goes on only when the marker is known to be absent. While it exists, the two executables may
  // come from different releases.
  if (::lstat(markerPath(P).c_str(), &st) == 0 || errno != ENOENT) return {"", false};
  std::string installed = resolveCodexInstalledVersion(deadlineOf(ctx), P, true);
  auto [order, ok] = base::compareCodexReleaseVersions(installed, release.TagName);
  // A complete runtime has nothing to restore, and no proof is fetched for it.
  if (!ok || order != 0 || codexInstalledRuntimeComplete(P)) return {installed, false};
  auto assets = resolveCodexReleaseRuntimeAssets(release);
  // Errors here are dropped on purpose of the return type: false tells the caller that nothing was
  // restored, and it carries on with its other choices.
  if (!assets || !waitForLegacyElectronCodexUpdate(ctx, P) || !base::makeDirs(cacheDirOf(P), 0755)) {
    return {installed, false};
  }
  const std::vector<std::string> paths{P, codexCodeModeHostPath(P)};
  std::vector<CodexFileIdentity> ids;
  std::vector<std::string> digests;
  for (size_t i = 0; i < 2; ++i) {
    // Taken before the archive is fetched and the file hashed, so a swap during that long stretch
    // is caught after the loop.
    CodexFileIdentity id = codexStatIdentity(paths[i]);
    if (!id.ok) return {installed, false};
    ids.push_back(id);
    // The proof: the executable inside the release's proven archive has the installed
    // file's SHA-256.
    auto archive = fetchVerifiedCodexAsset(ctx, &release, (*assets)[i], cacheDirOf(P));
    if (!archive) return {installed, false};
    auto want = codexArchiveMemberSHA256(*archive, (*assets)[i].Name);
    auto have = codexInstalledAssetSHA256((*assets)[i], paths[i]);
    // One missing or different digest gives up the whole repair. Nothing has been written to the
    // version record yet, as that waits for both files to match.
    if (!want || !have || *want != *have) return {installed, false};
    digests.push_back(*have);
  }
  if (!codexFileIdentitiesUnchanged(paths, ids)) {
    KLOG("[CODEX-UPGRADE] Codex runtime changed during metadata restoration; not restoring");
    return {installed, false};
  }
  const std::string& mainName = (*assets)[0].Name;
  if (auto w = writeCodexVersionInfoWithDigests(P, release.TagName, mainName, {mainName, (*assets)[1].Name},
                                                digests[0], digests[1]);
      !w) {
    KLOG("[CODEX-UPGRADE] Could not restore complete Codex runtime metadata: {}", w.error().text());
    return {installed, false};
  }
  clearCodexDigestsIfFilesChanged(P, paths, ids);
  return {base::normalizeCodexReleaseVersion(release.TagName), true};
}

}  // namespace kavrino::runtimes
