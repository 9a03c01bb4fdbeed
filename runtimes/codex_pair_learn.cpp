/*
 * Decides from local checks and the backoff whether a digest must be looked up, fetches and hashes
 * the release's asset, and writes the result beside the executable. The download runs in a thread
 * of its own and feeds a bounded pipe, which the calling task drains through the archive reader. A
 * success clears the failure record, writes the digest and then raises the generation, in that
 * order; a failed lookup records its time instead. The failure time, the generation and the
 * running task's event are shared by the whole process.
 */
#include "runtimes/codex_pair_learn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/download.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "runtimes/codex_archive.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_pair.h"
#include "runtimes/release_hosts.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kPairLearnDeadline = std::chrono::seconds(30);
constexpr auto kPairLearnBackoff = std::chrono::minutes(15);

// Wall-clock nanoseconds of the last failure in this process; 0 means none, and the marker file's
// time decides instead.
std::atomic<int64_t> gPairLearnFailedAtNs{0};
std::atomic<uint64_t> gPairGeneration{0};
std::mutex gPairLearnMu;
// Null when no learning task runs; the task itself clears it at its end.
std::shared_ptr<base::OneShotEvent> gPairLearnCurrent;  // guarded by gPairLearnMu

// Wall time, since it is compared with a file's modification time that may date from an earlier
// process.
int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
}

// The body of a download handed from the transfer's task to the archive reader, at most
// a few MiB ahead of it.
class PairBodyPipe {
 public:
  // Blocks while 4 MiB or more are queued. The limit is tested before the piece is added, so with
  // one byte less queued a 64 KiB piece still enters and the queue passes the limit.
  base::Status push(std::string_view piece) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_ < kPairPipeLimit || abandoned_; });
    if (abandoned_) return base::fail("archive reader stopped");
    queue_.emplace_back(piece);
    queued_ += piece.size();
    cv_.notify_all();
    return {};
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Wakes a push that waits on a full queue and makes it and later ones fail, which stops the
  // transfer.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  // False at the end of the body.
  bool pop(std::string& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= out.size();
    cv_.notify_all();
    return true;
  }

 private:
  static constexpr size_t kPairPipeLimit = 4 << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  size_t queued_ = 0;              // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  bool abandoned_ = false;         // guarded by mu_
};

}  // namespace

bool codexRuntimeMetadataListsPair(const std::string& mainPath) {
  const std::string host = codexAssetNames().host;
  for (const auto& a : readCodexVersionInfo(mainPath).RuntimeAssets) {
    if (a == host) return true;
  }
  return false;
}

std::string codexPairLearnFailedMarkerPath(const std::string& mainPath) {
  return base::joinPath(base::dirName(mainPath), "runtime-pair-lookup-failed");
}

// Cheap file checks come before codexCachedMainVersion, which may run the executable. An empty tag
// gives false: without one there is no release to look up.
bool codexPairLearnNeeded(const std::string& mainPath) {
  if (!codexMainBinaryAvailable(mainPath) || !codexCodeModeHostAvailable(mainPath)) return false;
  if (!codexRuntimeMetadataListsPair(mainPath)) return false;
  struct stat st {};
  if (::stat((mainPath + ".update-in-progress").c_str(), &st) == 0) return false;
  std::string tag = codexCachedMainVersion(mainPath);
  return !tag.empty() && codexExpectedHostDigest(mainPath, tag).empty();
}

bool codexPairLearnBackedOff(const std::string& mainPath) {
  int64_t now = wallNowNs();
  auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(kPairLearnBackoff).count();
  // A failure in this process outranks the marker, so the backoff holds even where the marker
  // could not be written. Failed 14 minutes ago gives true, exactly 15 gives false.
  if (int64_t failed = gPairLearnFailedAtNs.load(); failed != 0) return now - failed < backoff;
  struct stat st {};
  if (::stat(codexPairLearnFailedMarkerPath(mainPath).c_str(), &st) != 0) return false;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return now - mtime < backoff;
}

void noteCodexPairLearnFailed(const std::string& mainPath) {
  int64_t now = wallNowNs();
  gPairLearnFailedAtNs = now;
  // No-follow and close-on-exec: a planted link is not written through, and no child
  // inherits a descriptor of the managed folder.
  int fd = ::open(codexPairLearnFailedMarkerPath(mainPath).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The marker's time is set from base::clock(), the clock codexPairLearnBackedOff compares it
  // with; left to the file system, the two could disagree.
  struct timespec times[2] = {{now / 1'000'000'000, now % 1'000'000'000}, {now / 1'000'000'000, now % 1'000'000'000}};
  ::futimens(fd, times);
  ::close(fd);
}

void resetCodexPairLearnForTesting() { gPairLearnFailedAtNs = 0; }

void clearCodexPairLearnFailed(const std::string& mainPath) {
  gPairLearnFailedAtNs = 0;
  ::unlink(codexPairLearnFailedMarkerPath(mainPath).c_str());
}

// Blanks are dropped around the whole text and again after the prefix. Lower-casing comes before
// the digit check, so A to F pass; 63 digits are refused.
std::optional<std::string> codexPublishedSHA256(const codexReleaseAsset& asset) {
  std::string_view digest = base::trimSpace(asset.Digest);
  if (!base::startsWith(digest, "sha256:") || digest.size() <= 7) return std::nullopt;
  std::string hex = base::toLowerAscii(base::trimSpace(digest.substr(7)));
  if (hex.size() != 64) return std::nullopt;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hex;
}

// The producer thread writes transfer and statusError; this task reads them after join, so they
// need no lock.
base::Result<std::string> codexArchiveMemberSHA256FromRelease(const base::ContextPtr& ctx,
                                                              const codexReleaseAsset& asset,
                                                              const std::string& publishedDigest) {
  PairBodyPipe pipe;
  base::Sha256Stream whole;
  std::optional<base::Error> statusError;
  base::net::DownloadRequest req;
  req.url = asset.BrowserDownloadURL;
  req.headers.set("User-Agent", "kavrino-ruroz");
  req.stallTimeout = kPairLearnDeadline;
  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& r) -> base::Status {
    if (r.status == 200) return {};
    statusError = base::Error(fmt::format("HTTP {} downloading {}", r.status, asset.Name));
    return base::fail(*statusError);
  };
  sink.onBody = [&](std::string_view piece) { return pipe.push(piece); };
  base::Result<base::net::DownloadResult> transfer = base::fail("not started");
  auto producerStart = base::startThread("the runtime download", [&] {
    transfer = base::net::download(req, sink, ctx);
    pipe.finish();
  });
  if (!producerStart) return base::fail(producerStart.error());
  std::thread producer = std::move(*producerStart);

  std::string piece;
  bool ended = false;
  // Hashes each piece before the archive reader sees it. The view points into piece and lasts
  // until the next call; after the end, further calls keep giving an empty view.
  auto next = [&]() -> base::Result<std::string_view> {
    if (ended || !pipe.pop(piece)) {
      ended = true;
      return std::string_view();
    }
    whole.update(piece);
    return std::string_view(piece);
  };
  auto member = codexArchiveStreamMemberSHA256(next, asset.Name);
  // The whole-archive digest covers every byte, also those after the last entry.
  if (member) {
    while (next().value_or(std::string_view()).size() > 0) {
    }
  }
  // Must precede join: a reader that failed early may leave the producer blocked in push on a full
  // pipe, and join would then never return.
  pipe.abandon();
  producer.join();
  // Comes first because a refused status also fails the transfer and leaves the reader without an
  // archive, so the later errors would hide it.
  if (statusError) return base::fail(*statusError);
  // A transfer stopped only because the reader gave up ("sink") is not the cause.
  if (!transfer && (member || !transfer.error().hasKind("sink"))) {
    return base::fail(transfer.error());
  }
  if (!member) return base::fail(member.error());
  // Compared before a missing member is reported, so neither a digest nor "did not contain" is
  // concluded from bytes that differ from the published ones.
  if (base::hexEncode(whole.finish()) != publishedDigest) {
    return base::fail(fmt::format("checksum mismatch for {}", asset.Name));
  }
  if (!*member) return base::fail(fmt::format("{} did not contain {}", asset.Name, codexArchiveMemberName(asset.Name)));
  return **member;
}

base::Result<std::string> learnCodexHostDigest(const base::ContextPtr& ctx, const std::string& tag) {
  auto release = fetchCodexReleaseFromURL(ctx, codexReleaseByTagAPIURL(tag));
  if (!release) return base::fail(release.error());
  auto asset = resolveCodexReleaseAssetByName(*release, codexAssetNames().host);
  if (!asset) return base::fail(asset.error());
  auto published = codexPublishedSHA256(*asset);
  if (!published) return base::fail(fmt::format("missing SHA-256 digest for {}", asset->Name));
  // An asset that is not an archive is taken as the executable itself: its published digest is
  // already the answer and nothing is downloaded.
  if (!base::endsWith(asset->Name, ".tar.gz")) return *published;
  return codexArchiveMemberSHA256FromRelease(ctx, *asset, *published);
}

base::Status recordCodexLearnedHostDigest(const std::string& mainPath, const std::string& tag,
                                          const std::string& digest) {
  nlohmann::json doc = nlohmann::json::object();  // keys in ascending order
  if (auto learned = readCodexLearnedHostDigests(mainPath)) {
    for (const auto& [k, v] : *learned) doc[k] = v;
  }
  doc[tag] = base::toLowerAscii(base::trimSpace(digest));
  return base::atomicWriteFile(codexLearnedHostDigestsPath(mainPath), doc.dump(),
                               {.mode = 0600, .tempPrefix = ".codex-pair-"});
}

void learnCodexRuntimePair(const std::string& mainPath) {
  // Tested again here because callers test earlier, on another task, and an install or another
  // attempt may have come in between.
  if (!codexPairLearnNeeded(mainPath) || codexPairLearnBackedOff(mainPath)) return;
  std::string tag = codexCachedMainVersion(mainPath);
  if (tag.empty()) return;
  auto ctx = base::Context::withTimeout(base::Context::background(), kPairLearnDeadline);
  auto digest = learnCodexHostDigest(ctx, tag);
  ctx->cancel();
  if (!digest) {
    noteCodexPairLearnFailed(mainPath);
    KLOG("[CODEX-UPGRADE] Could not learn the code-mode host digest for {} (pair check skipped): {}", tag,
         digest.error().text());
    return;
  }
  clearCodexPairLearnFailed(mainPath);
  if (auto st = recordCodexLearnedHostDigest(mainPath, tag, *digest); !st) {
    KLOG("[CODEX-UPGRADE] Could not record the code-mode host digest for {}: {}", tag, st.error().text());
    return;
  }
  // After the write, so whoever sees the new generation finds the digest on disk.
  gPairGeneration.fetch_add(1);
}

std::shared_ptr<base::OneShotEvent> startCodexPairLearn(const std::string& mainPath) {
  // Held through the start: the task takes the same lock to clear the event, so it cannot do so
  // before this call is done.
  std::lock_guard lock(gPairLearnMu);
  if (gPairLearnCurrent) return gPairLearnCurrent;
  auto done = std::make_shared<base::OneShotEvent>();
  gPairLearnCurrent = done;
  if (!base::startDetachedOrLog("[CODEX]", "the runtime pair learning", [mainPath, done] {
        learnCodexRuntimePair(mainPath);
        std::lock_guard lock(gPairLearnMu);
        gPairLearnCurrent.reset();
        done->fire();
      })) {
    // Nobody else would fire the event, and a caller waiting on it would hang. The lock is already
    // held here.
    gPairLearnCurrent.reset();
    done->fire();
  }
  return done;
}

void learnCodexRuntimePairBeforeLaunch(const std::string& mainPath) {
  if (!isManagedCodexExecutable(mainPath) || codexAutoUpgradeDisabled()) return;
  if (!codexPairLearnNeeded(mainPath) || codexPairLearnBackedOff(mainPath)) return;
  startCodexPairLearn(mainPath);
}

void startCodexPairDiscoveryAsync() {
  auto managed = managedCodexBinaryPath();
  if (!managed || codexAutoUpgradeDisabled()) return;
  // The checks run inside the task because codexPairLearnNeeded may run the executable, which
  // would hold up the caller.
  base::startDetachedOrLog("[CODEX]", "the runtime pair discovery", [P = *managed] {
    if (!codexPairLearnNeeded(P) || codexPairLearnBackedOff(P)) return;
    startCodexPairLearn(P)->wait();
  });
}

uint64_t codexRuntimePairGeneration() { return gPairGeneration.load(); }

// Compares generations first, which costs no file access. Launched at 3 with one digest learned
// since, the generation is 4 and the verdict decides; 0, cannot tell, does not count as stale.
bool codexWarmClientPairStale(uint64_t generationAtLaunch, bool codeModeWasDisabled) {
  if (codeModeWasDisabled || gPairGeneration.load() == generationAtLaunch) return false;
  auto managed = managedCodexBinaryPath();
  return managed && codexRuntimePairVerdict(*managed) == 2;
}

}  // namespace kavrino::runtimes
