/*
 * Runs the resumable Codex download against a scripted HTTP host on loopback and checks the
 * request log, the files left in the cache and the error texts. A test gives FakeHost a payload
 * and a list of Steps, points a download at its url(), then reads log() to see which Range and
 * If-Range headers each attempt sent. The handler and the test share that log and the step counter
 * under one mutex. Cache naming, resume records, error wrapping and pruning are checked on plain
 * values and temporary folders, without a host.
 */
#include "runtimes/codex_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/http_server.h"
#include "base/net/loopback_fakes_test.h"
#include "base/strings.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

using testing::TempDir;

// Back-offs of a millisecond; read once by the download, so set before any test runs.
const bool kShortTimings = [] {
  // Runs while namespace-scope variables are initialised, so the value is in place before the
  // first test reads the timings. With the default base of 1000 ms every retry below would wait
  // for real.
  base::env::set("KAVRINO_CODEX_INSTALL_TIMINGS_FOR_TESTING", R"({"backoffMs":1})");
  return true;
}();

// A release host for one asset. Each request takes the next scripted behaviour (the last
// one repeats): serve it (honouring Range and If-Range), cut it after some bytes, answer a
// status, ignore the Range, or answer 206 from the wrong place.
struct Step {
  // Steps are written as positional aggregates: {kCut, 0, 1000} leaves status at 0 and sets
  // cutAfter, while {kStatus, 416} needs only the first two fields. Reordering the fields would
  // silently change the scripts.
  enum Kind { kServe, kCut, kStatus, kIgnoreRange, kWrong206 } kind = kServe;
  int status = 0;
  // Counted from the start of this answer's body, not of the payload; the two differ once a Range
  // was honoured.
  size_t cutAfter = 0;
};

class FakeHost {
 public:
  // The quotes are part of the ETag value, and a validator passed as an empty string is left out
  // of the answers altogether. The step list must not be empty, because serve() indexes it with
  // size() - 1.
  FakeHost(std::string payload, std::vector<Step> steps, std::string etag = "\"v1\"",
           std::string lastModified = "Tue, 01 Dec 2026 10:00:00 GMT")
      : payload_(std::move(payload)), steps_(std::move(steps)), etag_(std::move(etag)),
        lastModified_(std::move(lastModified)),
        server_([this](base::net::ResponseWriter& w, base::net::Request& r) { serve(w, r); }) {}

  // The path must stay the one serve() accepts; any other gets a 404 that is neither logged nor
  // counted as a step.
  std::string url() const { return "http://" + server_.address() + "/asset.tar.gz"; }
  // "Range|If-Range" of each request.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void serve(base::net::ResponseWriter& w, base::net::Request& r) {
    // Tests in other processes may reach this port (one they had just freed and probe);
    // only requests for the asset are the download's.
    if (r.path != "/asset.tar.gz") {
      // Returns before the log and the step counter are touched, so a stray request cannot use up
      // a scripted step or upset the expected request counts.
      w.writeHeader(404);
      return;
    }
    Step step;
    {
      std::lock_guard lock(mu_);
      log_.push_back(r.headers.get("Range") + "|" + r.headers.get("If-Range"));
      // Past the end the index stays on the last step: with two steps the requests take 0, 1, 1,
      // 1. Logging and advancing share one lock, so log entry i belongs to the i-th step taken.
      step = steps_[std::min(next_++, steps_.size() - 1)];
    }
    // Set before the switch, so error statuses and the misplaced 206 carry the validators too.
    if (!etag_.empty()) w.header().set("ETag", etag_);
    if (!lastModified_.empty()) w.header().set("Last-Modified", lastModified_);
    std::string range = r.headers.get("Range");
    std::string ifRange = r.headers.get("If-Range");
    size_t start = 0;
    // A Range counts only without If-Range or with one that matches a current validator. Otherwise
    // start stays 0 and the whole payload goes out with a 200, as HTTP asks for a changed file.
    if (!range.empty() && step.kind != Step::kIgnoreRange && (ifRange.empty() || ifRange == etag_ || ifRange == lastModified_)) {
      // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=1000-" gives
      // 1000.
      start = std::stoul(range.substr(6));
    }
    switch (step.kind) {
      case Step::kStatus:
        w.writeHeader(step.status);
        return w.write("no");
      case Step::kWrong206:
        // Claims the range from 0 whatever was asked for, so a client that wanted byte 1000 must
        // notice the wrong start instead of appending the body.
        w.header().set("Content-Range", fmt::format("bytes 0-{}/{}", payload_.size() - 1, payload_.size()));
        w.writeHeader(206);
        return w.write(payload_);
      default:
        break;
    }
    // The test for start > 0 keeps a plain request for an empty payload from being answered with
    // 416.
    if (start >= payload_.size() && start > 0) {
      w.header().set("Content-Range", fmt::format("bytes */{}", payload_.size()));
      w.writeHeader(416);
      return;
    }
    std::string body = payload_.substr(start);
    // Taken from the full body before any cut; computed afterwards, the shortened body would look
    // complete and no retry would follow.
    w.header().set("Content-Length", std::to_string(body.size()));
    if (start > 0) {
      w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", start, payload_.size() - 1, payload_.size()));
      w.writeHeader(206);
    }
    // A cut body announces its full length and ends early: the client sees a short body.
    if (step.kind == Step::kCut) body = body.substr(0, step.cutAfter);
    w.write(body);
  }

  std::string payload_;
  std::vector<Step> steps_;
  std::string etag_;
  std::string lastModified_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
  size_t next_ = 0;               // guarded by mu_
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  base::net::testing_support::LoopbackServer server_;
};

std::string payloadOf(size_t n) {
  std::string s(n, '\0');
  // The letters repeat only every 26 bytes, since 7 and 26 share no factor: a, h, o, v, c and so
  // on. Bytes joined at a wrong offset therefore show up, unless the shift is a multiple of 26:
  // 1000 leaves 12, and 100000 leaves 4.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

codexReleaseAsset assetFor(const FakeHost& host, const std::string& payload, bool withSize = true) {
  // The URL points into the running host, so the host must outlive every fetch of this asset. A
  // Size of 0 means that the release does not tell it.
  return {.Name = "codex-x86_64-unknown-linux-musl.tar.gz",
          .BrowserDownloadURL = host.url(),
          .Digest = "sha256:" + base::hexEncode(base::sha256(payload)),
          .Size = withSize ? static_cast<int64_t>(payload.size()) : 0};
}

TEST(CodexDownloadCache, NamesAndResumeRecords) {
  // Blanks and upper case around the digest must not lead to a second cache entry for the same
  // content, and the folder in the name must not reach the cache path.
  codexReleaseAsset a{.Name = "dir/codex.tar.gz", .Digest = "  SHA256:ABCDEF0123456789ffff  "};
  EXPECT_EQ(codexAssetContentKey(a), "sha256:abcdef0123456789ffff");
  EXPECT_EQ(codexPartialPath("/c", a), "/c/abcdef0123456789-codex.tar.gz.partial");
  EXPECT_EQ(codexStagedPath("/c", {.Name = "x", .Digest = "md5:1"}), "/c/nodigest-x.staged");

  for (auto [text, start] : std::vector<std::pair<std::string, int64_t>>{
           {" bytes 100-199/200", 100}, {"bytes 0-9/*", 0}, {"bytes */200", -1}, {"Bytes 1-2/3", -1},
           {"bytes -5-9/10", -1}, {"bytes -1/2", -1}, {"bytes x-1/2", -1}}) {
    auto got = parseCodexContentRangeStart(text);
    EXPECT_EQ(got.value_or(-1), start) << text;
  }

  TempDir dir;
  std::string partial = dir.put("p.partial", std::string(10, 'x'));
  writeCodexPartialMeta(partial, {"sha256:k", "W/\"weak\"", ""});
  struct stat st {};
  ASSERT_EQ(::stat((partial + ".meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The empty lastModified is left out of the record rather than written as an empty string.
  EXPECT_EQ(*base::readFile(partial + ".meta.json"), R"({"key":"sha256:k","etag":"W/\"weak\""})");
  EXPECT_EQ(codexResumeOffset(partial, "sha256:k", 0).offset, 10);
  // A partial of exactly the published size is kept with its full length as offset, which lets a
  // finished file be used without a request. Size 0 in the check above sets no limit.
  EXPECT_EQ(codexResumeOffset(partial, "sha256:k", 10).offset, 10);
  // Larger than the published size: discarded.
  EXPECT_EQ(codexResumeOffset(partial, "sha256:k", 9).offset, 0);
  EXPECT_FALSE(std::filesystem::exists(partial));
  // Another key: discarded.
  partial = dir.put("q.partial", "abc");
  writeCodexPartialMeta(partial, {"sha256:old", "", ""});
  EXPECT_EQ(codexResumeOffset(partial, "sha256:new", 0).offset, 0);
  // The record goes together with the partial, so bytes of one asset are never continued as
  // another's.
  EXPECT_FALSE(std::filesystem::exists(partial + ".meta.json"));
}

// What the retries send after a cut body, by the validators the first answer carried.
TEST(CodexDownload, ACutBodyResumesWithRangeAndTheStrongestUsableValidator) {
  struct Case {
    std::string etag, lastModified, ifRange;
  };
  const std::string lm = "Tue, 01 Dec 2026 10:00:00 GMT";
  // A strong ETag is preferred. A weak one does not promise identical bytes, so If-Range falls
  // back to the date; with neither, the Range is sent alone.
  for (const Case& c : std::vector<Case>{{"\"v1\"", lm, "\"v1\""}, {"W/\"v1\"", lm, lm}, {"", "", ""}}) {
    std::string payload = payloadOf(300000);
    FakeHost host(payload, {{Step::kCut, 0, 100000}, {Step::kServe}}, c.etag, c.lastModified);
    TempDir dir;
    std::string partial = dir.path() + "/asset.partial";
    auto st = downloadCodexAssetResumable(base::Context::background(), host.url(), partial, "sha256:k",
                                          static_cast<int64_t>(payload.size()));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*base::readFile(partial), payload);
    EXPECT_EQ(host.log(), (std::vector<std::string>{"|", "bytes=100000-|" + c.ifRange})) << c.etag;
  }
}

// A 200 answers the range request with the whole file, so that same answer is written from the
// start and two requests suffice. A misplaced 206 or a 416 yields no usable bytes and costs a
// third request without Range.
TEST(CodexDownload, ServersThatRefuseTheRangeRestartTheFileFromItsStart) {
  std::string payload = payloadOf(50000);
  struct Case {
    std::string label;
    Step second;
    std::vector<std::string> requests;
  };
  for (const Case& c : std::vector<Case>{
           {"200", {Step::kIgnoreRange}, {"|", "bytes=1000-|\"v1\""}},
           {"206 elsewhere", {Step::kWrong206}, {"|", "bytes=1000-|\"v1\"", "|"}},
           {"416", {Step::kStatus, 416}, {"|", "bytes=1000-|\"v1\"", "|"}},
       }) {
    FakeHost host(payload, {{Step::kCut, 0, 1000}, c.second, {Step::kServe}});
    TempDir dir;
    std::string partial = dir.path() + "/asset.partial";
    auto st = downloadCodexAssetResumable(base::Context::background(), host.url(), partial, "sha256:k",
                                          static_cast<int64_t>(payload.size()));
    ASSERT_TRUE(st) << c.label << ": " << st.error().text();
    EXPECT_EQ(*base::readFile(partial), payload) << c.label;
    EXPECT_EQ(host.log(), c.requests) << c.label;
  }
  // What a refusal reads as when it is the last word.
  FakeHost refusing(payload, {{Step::kStatus, 416}});
  TempDir dir;
  std::string partial = dir.put("asset.partial", "abc");
  writeCodexPartialMeta(partial, {"sha256:k", "\"v1\"", ""});
  // A single attempt has no loop to start over, so the refusal itself comes back, and the three
  // bytes on disk are dropped although their record matches.
  auto [written, st] = downloadCodexAssetOnce(base::Context::background(), refusing.url(), partial, 3,
                                              {"sha256:k", "\"v1\"", ""}, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download resume rejected by server");
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(CodexDownload, RetriesByErrorAndProgress) {
  std::string payload = payloadOf(20000);
  struct Case {
    std::vector<Step> steps;
    size_t requests;
    std::string text;  // empty: succeeds
  };
  // In the succeeding row two fruitless attempts precede the good one, just inside the limit of
  // three. In the last row the single 503 step repeats for all attempts.
  for (const Case& c : std::vector<Case>{
           {{{Step::kStatus, 404}}, 1, "download failed after 1 attempt(s): download returned HTTP 404"},
           {{{Step::kStatus, 403}}, 1, "download failed after 1 attempt(s): download returned HTTP 403"},
           {{{Step::kStatus, 429}, {Step::kStatus, 503}, {Step::kServe}}, 3, ""},
           // Three attempts in a row that bring less than 1 MiB end the loop.
           {{{Step::kStatus, 503}}, 3, "download failed after 3 attempt(s): download returned HTTP 503"},
       }) {
    FakeHost host(payload, c.steps);
    TempDir dir;
    std::string partial = dir.path() + "/asset.partial";
    auto st = downloadCodexAssetResumable(base::Context::background(), host.url(), partial, "sha256:k",
                                          static_cast<int64_t>(payload.size()));
    EXPECT_EQ(host.log().size(), c.requests) << c.text;
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.text);
    }
  }
}

TEST(CodexDownload, AFileLargerThanThePublishedSizeIsRefusedAndNotKept) {
  std::string payload = payloadOf(5000);
  FakeHost host(payload, {{Step::kServe}});
  TempDir dir;
  std::string partial = dir.path() + "/asset.partial";
  // The host offers 5000 bytes against a published 4000. Another attempt would meet the same file,
  // so one request is expected, and even a keyed partial is removed.
  auto st = downloadCodexAssetResumable(base::Context::background(), host.url(), partial, "sha256:k", 4000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download failed after 1 attempt(s): download is larger than 4000 bytes");
  EXPECT_EQ(host.log().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(CodexDownload, ACompletePartialIsUsedWithoutARequestAndAMismatchCostsOneFreshDownload) {
  std::string payload = payloadOf(8000);
  FakeHost host(payload, {{Step::kServe}});
  TempDir dir;
  codexReleaseAsset asset = assetFor(host, payload);
  std::string partial = codexPartialPath(dir.path(), asset);
  ASSERT_TRUE(base::atomicWriteFile(partial, payload));
  // The record must hold the asset's own content key, or codexResumeOffset would discard the
  // finished file and a request would follow.
  writeCodexPartialMeta(partial, {codexAssetContentKey(asset), "", ""});
  // Without a release there is no compressed twin to look up, so the asset is fetched directly.
  auto got = fetchVerifiedCodexAsset(base::Context::background(), nullptr, asset, dir.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, partial);
  EXPECT_TRUE(host.log().empty());

  // Same size, wrong bytes: proven false, fetched once more from 0, which proves true.
  ASSERT_TRUE(base::atomicWriteFile(partial, std::string(payload.size(), 'z')));
  got = fetchVerifiedCodexAsset(base::Context::background(), nullptr, asset, dir.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(host.log(), std::vector<std::string>{"|"});

  // A host that serves other bytes fails twice and ends with stage "verify".
  codexReleaseAsset wrong = asset;
  // The other digest also changes the cache name, so this fetch starts with no partial and leaves
  // the proven file alone.
  wrong.Digest = "sha256:" + std::string(64, '0');
  got = fetchVerifiedCodexAsset(base::Context::background(), nullptr, wrong, dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "checksum mismatch for codex-x86_64-unknown-linux-musl.tar.gz");
  EXPECT_EQ(codexInstallStage(got.error()), "verify");
  EXPECT_TRUE(got.error().hasKind("checksum"));
  // One request from the repair above, plus two here: the first download and the one fresh try
  // after the mismatch.
  EXPECT_EQ(host.log().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(codexPartialPath(dir.path(), wrong)));
}

TEST(CodexDownload, CancellationDuringABackOffKeepsTheKeyedPartial) {
  std::string payload = payloadOf(30000);
  FakeHost host(payload, {{Step::kCut, 0, 5000}, {Step::kStatus, 503}});
  TempDir dir;
  std::string partial = dir.path() + "/asset.partial";
  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancelled before the wait begins, so the hour's delay must not be waited out.
  ctx->cancel();
  EXPECT_FALSE(waitForCodexDownloadRetry(ctx, std::chrono::hours(1)));

  auto live = base::Context::withCancel(base::Context::background());
  // This context is never cancelled; the loop ends because the cut attempt and the 503s after it
  // bring too little. The size stays 5000, so the error answers' own bodies were not appended.
  auto st = downloadCodexAssetResumable(live, host.url(), partial, "sha256:k", static_cast<int64_t>(payload.size()));
  ASSERT_FALSE(st);
  EXPECT_EQ(std::filesystem::file_size(partial), 5000u) << "a keyed partial survives a failed loop";
  // Without a content key nothing is kept.
  st = downloadCodexAssetResumable(live, host.url(), partial, "", static_cast<int64_t>(payload.size()));
  ASSERT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(CodexDownload, StagesAndCausesSurviveWrapping) {
  base::Error verify = withCodexInstallStage("verify", base::Error("checksum mismatch for a", "checksum"));
  // The inner stage names the precise failure, so the outer "main_asset" must not hide it, even
  // with a plain wrap between the two.
  base::Error outer = withCodexInstallStage("main_asset", base::wrap(verify, "fetch"));
  EXPECT_EQ(codexInstallStage(outer), "verify");
  EXPECT_EQ(verify.text(), "checksum mismatch for a");

  base::Error untrusted = base::Error("x509: unknown authority", "tls").withCode(20);
  base::Error busy = codexDownloadHTTPError(503);
  // Both orders are tried because a trust failure is chosen ahead of an earlier error, not merely
  // for coming first.
  EXPECT_EQ(codexInstallCause({busy, untrusted})->text(), untrusted.text());
  EXPECT_EQ(codexInstallCause({untrusted, busy})->text(), untrusted.text());
  // Kind "tls" alone does not decide: code 20, an unknown authority, will not change on a retry,
  // while a handshake failure without such a code may pass.
  EXPECT_FALSE(isRetryableCodexDownloadError(untrusted));
  EXPECT_TRUE(isRetryableCodexDownloadError(base::Error("handshake failed", "tls")));
  EXPECT_TRUE(isRetryableCodexDownloadError(base::wrap(busy, "x")));
  EXPECT_FALSE(isRetryableCodexDownloadError(base::Error("open: denied", "disk")));
}

TEST(CodexDownloadCache, PruneKeepsExactlyTheGivenReleasesFiles) {
  TempDir dir;
  codexRelease keep{"t", {{.Name = "a.tar.gz", .Digest = "sha256:" + std::string(64, '1')}}};
  const auto& a = keep.Assets[0];
  // Three names belong to the release. The "nodigest" one does not, as this asset has a digest,
  // and the nested file shows that whole folders are removed too.
  for (const std::string& f : {codexPartialPath(dir.path(), a), codexPartialPath(dir.path(), a) + ".meta.json",
                               codexStagedPath(dir.path(), a), dir.path() + "/nodigest-a.tar.gz.partial",
                               dir.path() + "/sub/deep/file"}) {
    dir.put(f.substr(dir.path().size() + 1), "x");
  }
  // A null release in the list is skipped and protects nothing.
  pruneCodexDownloadCache(dir.path(), {&keep, nullptr});
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1111111111111111-a.tar.gz.partial",
                                            "1111111111111111-a.tar.gz.partial.meta.json",
                                            "1111111111111111-a.tar.gz.staged"}));
  // Pruning left only this release's three files, so removing them empties the folder and it goes
  // as well.
  removeCodexReleaseCacheEntries(dir.path(), &keep);
  EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

}  // namespace
}  // namespace kavrino::runtimes
