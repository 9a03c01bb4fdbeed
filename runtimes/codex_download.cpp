#include "runtimes/codex_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/download.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "runtimes/codex_archive.h"
#include "runtimes/codex_install_progress.h"

namespace kavrino::runtimes {
namespace {

constexpr int kMaxAttempts = 25;
constexpr int64_t kLowProgressBytes = 1 << 20;
constexpr int kMaxLowProgressRun = 3;

std::string metaPath(const std::string& partialPath) { return partialPath + ".meta.json"; }

base::Error diskError(std::string_view what, int err) { return base::errnoError(what, err).withKind("disk"); }


}  // namespace

const CodexDownloadTimings& codexDownloadTimings() {
  static const CodexDownloadTimings timings = [] {
    CodexDownloadTimings t;
    std::string v = base::env::trimmed("KAVRINO_CODEX_INSTALL_TIMINGS_FOR_TESTING");
    if (v.empty()) return t;
    auto j = base::parseJson(v);
    if (!j || !j->is_object()) return t;
    base::setPositiveMillis(*j, "stallMs", t.stall);
    if (auto it = j->find("backoffMs"); it != j->end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      t.backoffBase = std::chrono::milliseconds(it->get<int64_t>());
    }
    return t;
  }();
  return timings;
}

std::string codexAssetContentKey(const codexReleaseAsset& asset) {
  std::string d = base::toLowerAscii(base::trimSpace(asset.Digest));
  return base::startsWith(d, "sha256:") ? d : "";
}

std::string codexDigestPrefix(const codexReleaseAsset& asset) {
  std::string key = codexAssetContentKey(asset);
  std::string p = key.empty() ? "" : key.substr(7, 16);
  // Only hex digits reach a file name.
  p.erase(std::remove_if(p.begin(), p.end(), [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); }),
          p.end());
  return p.empty() ? "nodigest" : p;
}

namespace {
std::string cacheName(const codexReleaseAsset& asset, std::string_view suffix) {
  return codexDigestPrefix(asset) + "-" + base::baseName(asset.Name) + std::string(suffix);
}
}  // namespace

std::string codexPartialPath(const std::string& cacheDir, const codexReleaseAsset& asset) {
  return base::joinPath(cacheDir, cacheName(asset, ".partial"));
}

std::string codexStagedPath(const std::string& cacheDir, const codexReleaseAsset& asset) {
  return base::joinPath(cacheDir, cacheName(asset, ".staged"));
}

std::optional<codexPartialMeta> readCodexPartialMeta(const std::string& partialPath) {
  auto text = base::readRegularFile(metaPath(partialPath), 1 << 16);
  if (!text) return std::nullopt;
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  codexPartialMeta m;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  m.key = str("key");
  m.etag = str("etag");
  m.lastModified = str("lastModified");
  return m;
}

void writeCodexPartialMeta(const std::string& partialPath, const codexPartialMeta& meta) {
  base::Json j = base::Json::object();
  j["key"] = meta.key;
  if (!meta.etag.empty()) j["etag"] = meta.etag;
  if (!meta.lastModified.empty()) j["lastModified"] = meta.lastModified;
  auto st = base::atomicWriteFile(metaPath(partialPath), base::dumpJson(j), {.mode = 0600, .syncData = false});
  if (!st) KLOG("[CODEX-UPGRADE] Could not record resumable download metadata: {}", st.error().text());
}

void discardCodexPartial(const std::string& partialPath) {
  ::unlink(partialPath.c_str());
  ::unlink(metaPath(partialPath).c_str());
}

codexResume codexResumeOffset(const std::string& partialPath, const std::string& key, int64_t expectedSize) {
  auto meta = readCodexPartialMeta(partialPath);
  if (!meta || meta->key != key) {
    discardCodexPartial(partialPath);
    return {0, {key, "", ""}};
  }
  struct stat st {};
  if (::lstat(partialPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {0, *meta};
  if (expectedSize > 0 && st.st_size > expectedSize) {
    discardCodexPartial(partialPath);
    return {0, {key, "", ""}};
  }
  return {static_cast<int64_t>(st.st_size), *meta};
}

std::optional<int64_t> parseCodexContentRangeStart(std::string_view value) {
  std::string_view v = base::trimSpace(value);
  if (!base::startsWith(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  int64_t start = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + dash, start);
  if (ec != std::errc() || p != v.data() + dash || start < 0) return std::nullopt;
  return start;
}

base::Error codexDownloadHTTPError(int status) {
  return base::Error(fmt::format("download returned HTTP {}", status), "download_http").withCode(status);
}

base::Error codexDownloadStallError() {
  // The text names the production time-out even when a test shortened it.
  return base::Error("download stalled with no data for 1m30s", "download_stall");
}

const base::Error& errCodexResumeRejected() {
  static const base::Error e("download resume rejected by server", "resume_rejected");
  return e;
}

int codexDownloadHTTPStatus(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == "download_http") return e->code();
  }
  return 0;
}

namespace {
// The verification result of a TLS failure in the chain; nullopt when there is none.
std::optional<int> tlsVerifyResult(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == "tls") return e->code();
  }
  return std::nullopt;
}
}  // namespace

bool isCodexCertificateVerificationError(const base::Error& err) {
  auto v = tlsVerifyResult(err);
  return v && *v != 0;
}

bool isCodexCertificateTrustError(const base::Error& err) {
  auto v = tlsVerifyResult(err);
  return v && (*v == 2 || *v == 18 || *v == 19 || *v == 20 || *v == 21);
}

std::pair<int64_t, base::Status> downloadCodexAssetOnce(const base::ContextPtr& ctx, const std::string& url,
                                                        const std::string& partialPath, int64_t offset,
                                                        const codexPartialMeta& meta, int64_t expectedSize) {
  const int64_t limit = expectedSize > 0 ? expectedSize : kCodexUnknownAssetSizeCap;
  base::net::DownloadRequest req;
  req.url = url;
  req.headers.set("User-Agent", "kavrino-ruroz");
  if (offset > 0) {
    req.headers.set("Range", fmt::format("bytes={}-", offset));
    // A weak tag may not be used for a range: its bytes may differ.
    if (base::startsWith(meta.etag, "\"")) {
      req.headers.set("If-Range", meta.etag);
    } else if (!meta.lastModified.empty()) {
      req.headers.set("If-Range", meta.lastModified);
    }
  }
  req.headerTimeout = codexDownloadTimings().stall;
  req.stallTimeout = codexDownloadTimings().stall;
  req.maxRedirects = 10;

  auto& progress = codexInstallProgress();
  std::optional<base::Error> own;  // our own failure, returned unchanged
  int fd = -1;
  int64_t base = offset;
  int64_t copied = 0;
  int64_t announced = -1;
  auto tooLarge = [&] {
    return base::Error(fmt::format("download is larger than {} bytes", limit), "too_large");
  };
  base::net::DownloadSink sink{
      [&](const base::net::DownloadResponse& r) -> base::Status {
        codexPartialMeta current = meta;
        if (r.status == 200) {
          current.etag = r.headers.get("ETag");
          current.lastModified = r.headers.get("Last-Modified");
          base = 0;
        } else if (r.status == 206) {
          auto start = parseCodexContentRangeStart(r.headers.get("Content-Range"));
          if (offset == 0 || !start || *start != offset) {
            discardCodexPartial(partialPath);
            own = errCodexResumeRejected();
            return base::fail(*own);
          }
        } else if (r.status == 416) {
          discardCodexPartial(partialPath);
          own = errCodexResumeRejected();
          return base::fail(*own);
        } else {
          own = codexDownloadHTTPError(r.status);
          return base::fail(*own);
        }
        if (r.contentLength >= 0 && base + r.contentLength > limit) {
          own = tooLarge();
          return base::fail(*own);
        }
        fd = ::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, base) != 0 || ::lseek(fd, base, SEEK_SET) < 0) {
          own = diskError("open " + partialPath, errno);
          return base::fail(*own);
        }
        writeCodexPartialMeta(partialPath, current);
        announced = r.contentLength;
        if (announced >= 0) progress.noteAssetSize(base + announced);
        progress.setCurrent(base);
        return {};
      },
      [&](std::string_view piece) -> base::Status {
        if (base + copied + static_cast<int64_t>(piece.size()) > limit) {
          own = tooLarge();
          return base::fail(*own);
        }
        if (auto [n, err] = base::writeAllFd(fd, piece); err) {
          own = base::wrap(*err, "write " + partialPath).withKind("disk");
          return base::fail(*own);
        }
        copied += static_cast<int64_t>(piece.size());
        progress.setCurrent(base + copied);
        return {};
      }};
  auto result = base::net::download(req, sink, ctx);
  int closeErr = 0;
  if (fd >= 0 && ::close(fd) != 0) closeErr = errno;
  if (own) {
    // More than the asset may hold: nothing of it is kept.
    if (own->hasKind("too_large")) discardCodexPartial(partialPath);
    return {copied, base::fail(*own)};
  }
  if (!result) {
    if (result.error().hasKind("stall")) return {copied, base::fail(codexDownloadStallError())};
    return {copied, base::fail(result.error())};
  }
  if (closeErr != 0) return {copied, base::fail(diskError("close " + partialPath, closeErr))};
  return {copied, {}};
}

bool isRetryableCodexDownloadError(const base::Error& err) {
  if (err.hasKind("canceled") || err.hasKind("deadline")) return false;
  if (isCodexCertificateVerificationError(err)) return false;
  if (int status = codexDownloadHTTPStatus(err); status != 0) {
    return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
  }
  if (err.hasKind("download_stall") || err.hasKind("resume_rejected")) return true;
  for (const char* network : {"timeout", "dns", "connect", "reset", "tls", "io"}) {
    if (err.hasKind(network)) return true;
  }
  return false;
}

base::Status waitForCodexDownloadRetry(const base::ContextPtr& ctx, std::chrono::milliseconds delay) {
  auto end = base::clock().steadyNow() + delay;
  while (base::clock().steadyNow() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - base::clock().steadyNow());
    if (ctx && ctx->waitFor(std::min(left, std::chrono::milliseconds(20)))) return base::fail(*ctx->err());
  }
  if (ctx && ctx->done()) return base::fail(*ctx->err());
  return {};
}

base::Status downloadCodexAssetResumable(const base::ContextPtr& ctx, const std::string& url,
                                         const std::string& partialPath, const std::string& key,
                                         int64_t expectedSize) {
  if (key.empty()) discardCodexPartial(partialPath);
  auto& progress = codexInstallProgress();
  int attempts = 0;
  int lowRun = 0;
  for (;;) {
    codexResume resume = codexResumeOffset(partialPath, key, expectedSize);
    if (expectedSize > 0 && resume.offset == expectedSize) {
      progress.setCurrent(resume.offset);
      return {};
    }
    if (resume.offset > 0) KLOG("[CODEX-UPGRADE] Resuming download at {} bytes", resume.offset);
    resume.meta.key = key;
    auto [written, st] = downloadCodexAssetOnce(ctx, url, partialPath, resume.offset, resume.meta, expectedSize);
    if (st) {
      if (key.empty()) ::unlink(metaPath(partialPath).c_str());
      return {};
    }
    ++attempts;
    lowRun = written < kLowProgressBytes ? lowRun + 1 : 0;
    if (isRetryableCodexDownloadError(st.error()) && lowRun < kMaxLowProgressRun && attempts < kMaxAttempts) {
      auto delay = codexDownloadTimings().backoffBase * (1 << (std::max(lowRun, 1) - 1));
      KLOG("[CODEX-UPGRADE] Download attempt {} failed after {} new bytes ({}); retrying in {}", attempts, written,
           st.error().text(), base::goDuration(delay));
      progress.setStatus("retrying");
      if (auto w = waitForCodexDownloadRetry(ctx, delay); !w) {
        if (key.empty()) discardCodexPartial(partialPath);
        return w;
      }
      progress.setStatus("downloading");
      continue;
    }
    if (key.empty()) discardCodexPartial(partialPath);
    return base::fail(base::wrap(st.error(), fmt::format("download failed after {} attempt(s)", attempts)));
  }
}

std::optional<base::Error> codexInstallCause(const std::vector<base::Error>& errors) {
  for (const auto& e : errors) {
    if (isCodexCertificateTrustError(e)) return e;
  }
  if (errors.empty()) return std::nullopt;
  return errors.front();
}

base::Error codexInstallChainError(const std::string& text, const base::Error& cause) {
  base::Error e(text, cause.kind());
  if (auto v = tlsVerifyResult(cause)) e.withKind("tls").withCode(*v);
  if (int status = codexDownloadHTTPStatus(cause); status != 0) e.withKind("download_http").withCode(status);
  for (const char* k : {"checksum", "disk", "publish", "download_stall", "too_large", "release_lookup_http"}) {
    if (cause.hasKind(k)) e.withKind(k);
  }
  if (e.kind() == "release_lookup_http") e.withCode(cause.code());
  e.withErrno(cause.sysErrno());
  if (std::string stage = codexInstallStage(cause); !stage.empty()) return withCodexInstallStage(stage, e);
  return e;
}

base::Status downloadCodexReleaseAsset(const base::ContextPtr& ctx, const codexReleaseAsset& asset,
                                       const std::string& destination) {
  std::vector<std::string> origins{asset.BrowserDownloadURL};
  origins.insert(origins.end(), asset.AlternateDownloadURLs.begin(), asset.AlternateDownloadURLs.end());
  std::vector<base::Error> failures;
  for (size_t i = 0; i < origins.size(); ++i) {
    auto st = downloadCodexAssetResumable(ctx, origins[i], destination, codexAssetContentKey(asset), asset.Size);
    if (st) return {};
    failures.push_back(st.error());
    if (ctx && ctx->done()) break;
    if (i + 1 < origins.size()) {
      KLOG("[CODEX-UPGRADE] Download origin {}/{} failed ({}); trying alternate origin", i + 1, origins.size(),
           st.error().text());
    }
  }
  if (failures.size() == 1) return base::fail(failures.front());
  std::string texts;
  for (const auto& f : failures) texts += (texts.empty() ? "" : "\n") + f.text();
  return base::fail(codexInstallChainError("all download origins failed: " + texts, *codexInstallCause(failures)));
}

base::Result<std::string> fetchVerifiedCodexAssetDirect(const base::ContextPtr& ctx, const codexReleaseAsset& asset,
                                                        const std::string& partialPath) {
  auto& progress = codexInstallProgress();
  for (int pass = 1;; ++pass) {
    if (auto st = downloadCodexReleaseAsset(ctx, asset, partialPath); !st) return base::fail(st.error());
    progress.setStatus("verifying");
    auto proof = verifyCodexAssetDigest(asset, partialPath);
    if (proof) return partialPath;
    discardCodexPartial(partialPath);
    if (pass == 2) return base::fail(withCodexInstallStage("verify", proof.error()));
    KLOG("[CODEX-UPGRADE] {} failed verification ({}); downloading it again from scratch", asset.Name,
         proof.error().text());
    progress.restartAsset();
  }
}

std::optional<codexReleaseAsset> codexCompressedTransport(const codexRelease* release, const codexReleaseAsset& asset) {
  if (release == nullptr || !base::endsWith(asset.Name, ".exe") || codexAssetContentKey(asset).empty()) {
    return std::nullopt;
  }
  auto twin = resolveCodexReleaseAssetByName(*release, asset.Name + ".tar.gz");
  if (!twin || codexAssetContentKey(*twin).empty() || twin->BrowserDownloadURL.empty()) return std::nullopt;
  return *twin;
}

base::Result<std::string> fetchCodexAssetViaArchive(const base::ContextPtr& ctx, const codexReleaseAsset& asset,
                                                    const codexReleaseAsset& twin, const std::string& cacheDir) {
  auto& progress = codexInstallProgress();
  std::string staged = codexStagedPath(cacheDir, asset);
  struct stat st {};
  if (::lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    progress.setStatus("verifying");
    if (verifyCodexAssetDigest(asset, staged)) {
      KLOG("[CODEX-UPGRADE] Reusing verified {} from an earlier attempt", asset.Name);
      return staged;
    }
    ::unlink(staged.c_str());
  }
  std::string twinPartial = codexPartialPath(cacheDir, twin);
  auto archive = fetchVerifiedCodexAssetDirect(ctx, twin, twinPartial);
  if (!archive) return base::fail(archive.error());
  progress.setStatus("verifying");
  ::unlink(staged.c_str());
  if (auto x = extractCodexArchive(*archive, staged, twin.Name); !x) {
    ::unlink(staged.c_str());
    discardCodexPartial(twinPartial);
    return base::fail(base::wrap(x.error(), "extract " + twin.Name));
  }
  if (auto proof = verifyCodexAssetDigest(asset, staged); !proof) {
    ::unlink(staged.c_str());
    discardCodexPartial(twinPartial);
    return base::fail(proof.error());
  }
  discardCodexPartial(twinPartial);
  return staged;
}

base::Result<std::string> fetchVerifiedCodexAsset(const base::ContextPtr& ctx, const codexRelease* release,
                                                  const codexReleaseAsset& asset, const std::string& cacheDir) {
  std::optional<base::Error> twinFailure;
  if (auto twin = codexCompressedTransport(release, asset)) {
    auto viaTwin = fetchCodexAssetViaArchive(ctx, asset, *twin, cacheDir);
    if (viaTwin) return viaTwin;
    if (ctx && ctx->done()) return viaTwin;
    KLOG("[CODEX-UPGRADE] Compressed download of {} failed ({}); using the uncompressed asset", asset.Name,
         viaTwin.error().text());
    twinFailure = viaTwin.error();
  }
  codexInstallProgress().setAssetSize(asset.Size);
  auto direct = fetchVerifiedCodexAssetDirect(ctx, asset, codexPartialPath(cacheDir, asset));
  if (direct || !twinFailure) return direct;
  return base::fail(codexInstallChainError(fmt::format("compressed download failed: {}; uncompressed download failed: {}",
                                           twinFailure->text(), direct.error().text()),
                               *codexInstallCause({*twinFailure, direct.error()})));
}

void pruneCodexDownloadCache(const std::string& cacheDir, const std::vector<const codexRelease*>& releases) {
  std::set<std::string> keep;
  for (const codexRelease* r : releases) {
    if (r == nullptr) continue;
    for (const auto& a : r->Assets) {
      keep.insert(cacheName(a, ".partial"));
      keep.insert(cacheName(a, ".partial.meta.json"));
      keep.insert(cacheName(a, ".staged"));
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(cacheDir, ec);
  if (ec) return;
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : it) {
    if (!keep.count(entry.path().filename().string())) doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) std::filesystem::remove_all(p, ec);
}

void removeCodexReleaseCacheEntries(const std::string& cacheDir, const codexRelease* release) {
  if (release == nullptr) return;
  for (const auto& a : release->Assets) {
    discardCodexPartial(codexPartialPath(cacheDir, a));
    ::unlink(codexStagedPath(cacheDir, a).c_str());
  }
  ::rmdir(cacheDir.c_str());
}

base::Error withCodexInstallStage(const std::string& stage, base::Error err) {
  if (!codexInstallStage(err).empty()) return err;
  // An empty context keeps the text as it was.
  return base::wrap(std::move(err), "").withKind("stage:" + stage);
}

std::string codexInstallStage(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (base::startsWith(e->kind(), "stage:")) return e->kind().substr(6);
  }
  return "";
}

}  // namespace kavrino::runtimes
