// Moves one Codex release asset from the release host into the download cache so that a
// slow or broken connection never forces a large download to start over: a partial file
// per asset, named by its digest, with resume metadata beside it; single attempts with a
// 90 s stall watchdog; a retry loop with back-off; proof against the asset's digest with
// one fresh download on a mismatch.
//
// Cache layout (USERDATA/codex/.download-cache), P being the first 16 digits of the
// asset's digest ("nodigest" without one) and N the asset's base name:
//   P-N.partial            the download target; once complete, the asset itself
//   P-N.partial.meta.json  {"key","etag"?,"lastModified"?}, mode 0600
//   P-N.staged             an asset unpacked from its compressed twin and proven
// Only the install writes here, and installs run one at a time.
//
// Errors keep their classification through every wrapping: kind "download_http" with
// code() the status, "download_stall", "resume_rejected", "too_large", the transport kinds
// of base::net::download, "checksum", "disk" for local file failures, and the stage kind
// "stage:verify" around a second failed proof.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtimes/codex_release.h"

namespace kavrino::runtimes {

// Times of the download; KAVRINO_CODEX_INSTALL_TIMINGS_FOR_TESTING
// ({"stallMs":..,"backoffMs":..}) shortens them for end-to-end tests, read once.
struct CodexDownloadTimings {
  std::chrono::milliseconds stall{90000};
  std::chrono::milliseconds backoffBase{1000};
};
const CodexDownloadTimings& codexDownloadTimings();

// The largest asset accepted when the release does not say its size.
inline constexpr int64_t kCodexUnknownAssetSizeCap = int64_t{1} << 30;

std::string codexAssetContentKey(const codexReleaseAsset& asset);
std::string codexDigestPrefix(const codexReleaseAsset& asset);
std::string codexPartialPath(const std::string& cacheDir, const codexReleaseAsset& asset);
std::string codexStagedPath(const std::string& cacheDir, const codexReleaseAsset& asset);

struct codexPartialMeta {
  std::string key;
  std::string etag;
  std::string lastModified;
};
std::optional<codexPartialMeta> readCodexPartialMeta(const std::string& partialPath);
// A failure is logged and otherwise ignored: a later resume then starts from 0.
void writeCodexPartialMeta(const std::string& partialPath, const codexPartialMeta& meta);
void discardCodexPartial(const std::string& partialPath);

struct codexResume {
  int64_t offset = 0;
  codexPartialMeta meta;
};
codexResume codexResumeOffset(const std::string& partialPath, const std::string& key, int64_t expectedSize);

// "bytes <start>-..." → start.
std::optional<int64_t> parseCodexContentRangeStart(std::string_view value);

// Errors with the texts the desktop shows.
base::Error codexDownloadHTTPError(int status);  // "download returned HTTP %d"
base::Error codexDownloadStallError();           // "download stalled with no data for 1m30s"
const base::Error& errCodexResumeRejected();     // "download resume rejected by server"
// The HTTP status of a download_http error anywhere in the chain, or 0.
int codexDownloadHTTPStatus(const base::Error& err);
// A certificate the TLS layer refused (any verification result).
bool isCodexCertificateVerificationError(const base::Error& err);
// Signed by an unknown authority: verification results 2, 18, 19, 20, 21.
bool isCodexCertificateTrustError(const base::Error& err);

// One attempt from offset; returns the new bytes written with the outcome. expectedSize
// (0 unknown) caps the file.
std::pair<int64_t, base::Status> downloadCodexAssetOnce(const base::ContextPtr& ctx, const std::string& url,
                                                        const std::string& partialPath, int64_t offset,
                                                        const codexPartialMeta& meta, int64_t expectedSize);
base::Status downloadCodexAssetResumable(const base::ContextPtr& ctx, const std::string& url,
                                         const std::string& partialPath, const std::string& key,
                                         int64_t expectedSize);
bool isRetryableCodexDownloadError(const base::Error& err);
// The context's error when ctx ends before the delay (on base::clock()) has passed.
base::Status waitForCodexDownloadRetry(const base::ContextPtr& ctx, std::chrono::milliseconds delay);

base::Status downloadCodexReleaseAsset(const base::ContextPtr& ctx, const codexReleaseAsset& asset,
                                       const std::string& destination);
base::Result<std::string> fetchVerifiedCodexAssetDirect(const base::ContextPtr& ctx, const codexReleaseAsset& asset,
                                                        const std::string& partialPath);
// The release's "<asset>.tar.gz" for an ".exe" asset with a digest, when the release has it.
std::optional<codexReleaseAsset> codexCompressedTransport(const codexRelease* release, const codexReleaseAsset& asset);
base::Result<std::string> fetchCodexAssetViaArchive(const base::ContextPtr& ctx, const codexReleaseAsset& asset,
                                                    const codexReleaseAsset& twin, const std::string& cacheDir);
// A verified local copy of the asset (in the cache).
base::Result<std::string> fetchVerifiedCodexAsset(const base::ContextPtr& ctx, const codexRelease* release,
                                                  const codexReleaseAsset& asset, const std::string& cacheDir);

// Keeps the cache files of the given releases' assets, removes everything else.
void pruneCodexDownloadCache(const std::string& cacheDir, const std::vector<const codexRelease*>& releases);
// Removes the release's cache files, then the folder when it is empty.
void removeCodexReleaseCacheEntries(const std::string& cacheDir, const codexRelease* release);

// A stage around err ("lookup", "main_asset", "host_asset", "verify"): the text is
// unchanged; a stage already in the chain wins.
base::Error withCodexInstallStage(const std::string& stage, base::Error err);
// The stage in err's chain, or empty.
std::string codexInstallStage(const base::Error& err);
// One error whose text summarises several failures and whose classification (kind, TLS
// verification result, HTTP status, errno, stage) is the cause's.
base::Error codexInstallChainError(const std::string& text, const base::Error& cause);
// The first certificate-trust failure, else the first error.
std::optional<base::Error> codexInstallCause(const std::vector<base::Error>& errors);

}  // namespace kavrino::runtimes
