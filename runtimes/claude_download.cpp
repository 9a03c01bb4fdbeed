/*
 * Finds the release base address, reads small text documents and downloads the executable with
 * retries. The base comes from a variable in the install script, and claudeReleaseURL adds the
 * path below it. A download keeps one Target across its attempts, holding the file, the running
 * hash, the byte count and the validator; an attempt either continues from that state or resets
 * it. The error of a failed attempt goes to isRetryableClaudeDownloadError, which decides whether
 * another one follows. On success the digest is returned to the caller; it is not compared with
 * anything here.
 */
#include "runtimes/claude_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/clock.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/net/download.h"
#include "base/net/http.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::runtimes {
namespace {

// 4 x 1048576 = 4194304 bytes. A longer text is cut at this size, not refused.
constexpr size_t kTextCap = 4u << 20;
constexpr auto kTextTimeout = std::chrono::seconds(30);
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

// The wording matters: the kind http_status is not among the retryable kinds, so the retry
// decision rests on finding text such as "http 503" in the lower-cased message.
base::Error httpStatusError(const std::string& url, int status) {
  return base::Error(fmt::format("GET {}: HTTP {}", url, status), "http_status").withCode(status);
}

// One file being downloaded, kept across the attempts of one call so that a retry can
// continue where the last one stopped.
struct Target {
  // Stays open between attempts. onBody advances the file, the hash and total together, and a
  // resume relies on all three agreeing. The struct does not close it;
  // downloadClaudeBinaryWithRetries does.
  int fd = -1;
  std::unique_ptr<base::Sha256Stream> hash = std::make_unique<base::Sha256Stream>();
  uint64_t total = 0;
  std::string validator;  // strong ETag, else Last-Modified, of the answer that gave the bytes

  base::Status restart() {
    // ftruncate does not move the file offset. Without the lseek the next write would land at the
    // old position and leave a gap of zeros before it.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return base::fail(base::errnoError("truncate download", errno));
    hash = std::make_unique<base::Sha256Stream>();
    total = 0;
    validator.clear();
    return {};
  }
};

// The start of "bytes <start>-<end>/<size>", or -1.
int64_t contentRangeStart(const std::string& v) {
  std::string_view s = base::trimSpace(v);
  if (!base::startsWith(s, "bytes ")) return -1;
  s.remove_prefix(6);
  int64_t start = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
  if (ec != std::errc() || p == s.data() + s.size() || *p != '-') return -1;
  return start;
}

base::Status downloadAttempt(const base::ContextPtr& ctx, const std::string& url, Target& t, uint64_t maxBytes,
                             std::chrono::milliseconds stall, const std::function<void(int64_t, int64_t)>& report) {
  base::net::DownloadRequest req;
  req.url = url;
  req.httpsOnly = true;
  req.maxRedirects = 10;
  req.connectTimeout = kConnectTimeout;
  req.headerTimeout = kHeaderTimeout;
  req.stallTimeout = stall;
  // Bytes without a validator cannot be tied to the file now on the server, so they are dropped
  // and the download starts over.
  bool resuming = t.total > 0 && !t.validator.empty();
  if (resuming) {
    // Offsets count from 0: with 1000 bytes stored, "bytes=1000-" asks for the first missing one.
    // If-Range makes the server send the whole file with status 200 when the validator no longer
    // matches.
    req.headers.set("Range", fmt::format("bytes={}-", t.total));
    req.headers.set("If-Range", t.validator);
  } else if (t.total > 0) {
    if (auto st = t.restart(); !st) return st;
  }
  // Carries the real error out of the callbacks. The "stop" they return only ends the transfer,
  // and this value takes precedence once download() has returned.
  std::optional<base::Error> stop;
  // -1 stands for an unknown length, and is passed on to the progress reports as such.
  int64_t declared = -1;
  auto lastReport = std::chrono::steady_clock::time_point{};
  bool reported = false;
  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& r) -> base::Status {
    if (r.status == 206 && resuming) {
      // Appending a range that starts elsewhere would corrupt the file and its hash, so the offset
      // must equal the bytes already stored.
      if (contentRangeStart(r.headers.get("Content-Range")) != static_cast<int64_t>(t.total)) {
        t.validator.clear();  // the next attempt starts from 0
        stop = base::Error(fmt::format("GET {}: resumed at the wrong offset", url), "http_status");
        return base::fail("stop");
      }
      // A 206 answer's length covers only the remainder: 300 bytes stored and 700 still to come
      // give 1000.
      declared = r.contentLength < 0 ? -1 : r.contentLength + static_cast<int64_t>(t.total);
    } else if (r.status == 200) {
      // Status 200 means the body starts at byte 0, even if a range was asked for, so the stored
      // bytes must go before the first piece arrives.
      if (t.total > 0) {
        if (auto st = t.restart(); !st) {
          stop = st.error();
          return base::fail("stop");
        }
      }
      declared = r.contentLength;
    } else {
      // Forgetting the validator makes a later attempt ask for the whole file instead of repeating
      // a range request that was turned down.
      if (resuming) t.validator.clear();
      stop = httpStatusError(url, r.status);
      return base::fail("stop");
    }
    // Refuses an oversized file before its body is read. An unknown length passes here and is held
    // to the limit in onBody.
    if (declared > 0 && static_cast<uint64_t>(declared) > maxBytes) {
      stop = base::Error(fmt::format("download is too large ({} bytes; limit {})", declared, maxBytes), "too_large");
      return base::fail("stop");
    }
    std::string etag = r.headers.get("ETag");
    // If-Range needs a strong validator, so a weak ETag, marked W/, gives way to Last-Modified. If
    // that is absent too, the validator is empty and a retry starts from 0.
    t.validator = !etag.empty() && !base::startsWith(etag, "W/") ? etag : r.headers.get("Last-Modified");
    if (report) report(static_cast<int64_t>(t.total), declared);
    reported = true;
    lastReport = base::clock().steadyNow();
    return {};
  };
  sink.onBody = [&](std::string_view piece) -> base::Status {
    // Tested before the write, so the file never grows past the limit; a file of exactly maxBytes
    // is accepted.
    if (t.total + piece.size() > maxBytes) {
      stop = base::Error(fmt::format("download exceeded {}-byte limit", maxBytes), "too_large");
      return base::fail("stop");
    }
    auto [n, err] = base::writeAllFd(t.fd, piece);
    if (err) {
      stop = *err;
      return base::fail("stop");
    }
    // Hashed only after the write succeeded, so the digest does not include a piece that failed to
    // reach the file.
    t.hash->update(piece);
    t.total += piece.size();
    auto now = base::clock().steadyNow();
    // Limits reports to one per interval, except that reaching the declared length is reported at
    // once.
    if (report && (!reported || now - lastReport >= kProgressInterval ||
                   static_cast<int64_t>(t.total) == declared)) {
      report(static_cast<int64_t>(t.total), declared);
      reported = true;
      lastReport = now;
    }
    return {};
  };
  auto r = base::net::download(req, sink, ctx);
  // The order of the checks sets which cause is reported: a callback's own error first, then the
  // end of the context, then a stall, then the transfer error as it came.
  if (!r) {
    if (stop) return base::fail(*stop);
    const base::Error& e = r.error();
    if (ctx && ctx->done()) return base::fail(*ctx->err());
    if (e.hasKind("stall") && e.message().rfind("no data", 0) == 0) {
      return base::fail(base::Error(fmt::format("download stalled: no data received for {}",
                                                base::goDuration(std::chrono::round<std::chrono::seconds>(stall))),
                                    "stall"));
    }
    return base::fail(e);
  }
  // With an unknown length the last pieces may have fallen within the interval and gone
  // unreported, so the final count is sent here.
  if (report && static_cast<int64_t>(t.total) != declared) report(static_cast<int64_t>(t.total), declared);
  return {};
}

}  // namespace

// Zero and empty fields are left out. A total of -1, the unknown length, is not zero and so does
// appear as total_bytes.
nlohmann::ordered_json claudeReinstallProgress::toJson() const {
  nlohmann::ordered_json j;
  j["stage"] = stage;
  if (!version.empty()) j["version"] = version;
  if (bytesDownloaded != 0) j["bytes_downloaded"] = bytesDownloaded;
  if (totalBytes != 0) j["total_bytes"] = totalBytes;
  if (attempt != 0) j["attempt"] = attempt;
  if (maxAttempts != 0) j["max_attempts"] = maxAttempts;
  if (!message.empty()) j["message"] = message;
  return j;
}

// Any processor other than arm64 is given the x64 name.
std::string claudePlatformKey() { return "linux-" + std::string(platform::archName() == "arm64" ? "arm64" : "x64"); }

std::string claudeInstallScriptURL() {
  std::string v = base::env::trimmed("KAVRINO_CLAUDE_INSTALL_SCRIPT_URL");
  return v.empty() ? "https://claude.ai/install.ps1" : v;
}

std::string claudeBuiltInReleaseBase() {
  std::string v = base::env::trimmed("KAVRINO_CLAUDE_RELEASE_BASE_URL");
  return v.empty() ? "https://downloads.claude.ai/claude-code-releases" : v;
}

std::chrono::milliseconds claudeDownloadStallTimeout() {
  static const std::chrono::milliseconds value = [] {
    std::string v = base::env::trimmed("KAVRINO_CLAUDE_DOWNLOAD_STALL_FOR_TESTING");
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // The whole value must be a positive number: "400" is taken, while "400ms", "0" and an empty
    // value give the default.
    if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::milliseconds(45000);
  }();
  return value;
}

// The callbacks end the transfer with two private kinds. text_cap means enough was read and counts
// as success; text_status is replaced by an error naming the HTTP status.
base::Result<std::string> fetchTrimmedText(const base::ContextPtr& ctx, const std::string& url) {
  base::net::DownloadRequest req;
  req.url = url;
  req.httpsOnly = true;
  req.maxRedirects = 10;
  req.timeout = kTextTimeout;
  req.connectTimeout = kConnectTimeout;
  std::string body;
  int status = 0;
  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& r) -> base::Status {
    status = r.status;
    if (status != 200) return base::fail(base::Error("not 200", "text_status"));
    return {};
  };
  sink.onBody = [&](std::string_view piece) -> base::Status {
    // The body never exceeds the cap, so the subtraction cannot wrap. With 4194000 bytes held, at
    // most 304 more are taken.
    body.append(piece.substr(0, kTextCap - body.size()));
    if (body.size() >= kTextCap) return base::fail(base::Error("enough", "text_cap"));
    return {};
  };
  auto r = base::net::download(req, sink, ctx);
  if (!r && !r.error().hasKind("text_cap")) {
    if (r.error().hasKind("text_status")) return base::fail(httpStatusError(url, status));
    return base::fail(r.error());
  }
  return std::string(base::trimSpace(body));
}

// Reports no failure: a failed fetch, a script without the variable and an unusable value all lead
// to the built-in base.
std::string discoverClaudeGCSBase(const base::ContextPtr& ctx) {
  // Captures the quoted text assigned to the variable. The script is only searched as text, not
  // run.
  static const re2::RE2 kBucket(R"re(\$GCS_BUCKET\s*=\s*"([^"]+)")re");
  if (auto text = fetchTrimmedText(ctx, claudeInstallScriptURL())) {
    std::string value;
    if (re2::RE2::PartialMatch(*text, kBucket, &value) && base::startsWith(value, "https://")) {
      while (!value.empty() && value.back() == '/') value.pop_back();
      // Trailing slashes are dropped because claudeReleaseURL adds its own. The scheme with its
      // slashes is 8 characters; a value of only that is cut to 6 and rejected here.
      if (value.size() > 8) return value;
    }
  }
  return claudeBuiltInReleaseBase();
}

base::Status validateClaudeReleaseVersion(const std::string& version) {
  // Allows 1 to 64 characters. A slash is not among them and the first must be a letter or digit,
  // so the version cannot be ".." or add a path level.
  static const re2::RE2 kVersion("^[0-9A-Za-z][0-9A-Za-z.+_-]{0,63}$");
  if (!re2::RE2::FullMatch(version, kVersion)) {
    return base::fail(fmt::format("latest Claude Code release is not a version: {}", base::goQuote(version)));
  }
  return {};
}

std::string claudeReleaseURL(const std::string& base, std::initializer_list<std::string> segments) {
  std::string out = base;
  // Appended, not "/" + string: GCC 12 at -O2 reports a false overflow there (GCC bug 105651).
  for (const auto& s : segments) out.append("/").append(base::net::escapePathSegment(s));
  return out;
}

bool isRetryableClaudeDownloadError(const base::Error& err) {
  // Must come first: the text of an expired deadline could match "timeout" below, and the caller's
  // context would then be retried against.
  if (err.hasKind("canceled") || err.hasKind("deadline")) return false;
  for (const char* kind : {"connect", "dns", "tls", "reset", "timeout", "stall"}) {
    if (err.hasKind(kind)) return true;
  }
  std::string text = base::toLowerAscii(err.text());
  // Catches errors known only by their wording, including those of httpStatusError: 503 is tried
  // again, 404 is not.
  for (const char* needle : {"connection reset", "unexpected eof", "download stalled", "timeout", "temporarily unavailable",
                             "http 429", "http 500", "http 502", "http 503", "http 504"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> downloadClaudeBinaryWithRetries(const base::ContextPtr& ctx, const std::string& url,
                                                          const std::string& destination, const std::string& version,
                                                          const ClaudeProgressFn& progress, int attempts,
                                                          std::chrono::milliseconds pause) {
  if (attempts < 1) attempts = 1;
  Target t;
  // O_TRUNC drops what an earlier call left, matching a Target that starts at 0 bytes, so resuming
  // works only within one call. O_NOFOLLOW makes the open fail if the destination is a symbolic
  // link.
  t.fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (t.fd < 0) return base::fail(base::errnoError("open " + destination, errno));
  auto discard = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    ::unlink(destination.c_str());
  };
  for (int n = 1;; ++n) {
    auto base = [&] {
      claudeReinstallProgress p;
      p.stage = "downloading";
      p.version = version;
      p.attempt = n;
      p.maxAttempts = attempts;
      p.message = "Downloading Claude Code";
      return p;
    };
    if (progress) progress(base());
    auto report = [&](int64_t done, int64_t declared) {
      if (!progress) return;
      auto p = base();
      p.bytesDownloaded = done;
      p.totalBytes = declared;
      progress(p);
    };
    auto st = downloadAttempt(ctx, url, t, kClaudeDownloadMaxBytes, claudeDownloadStallTimeout(), report);
    if (st) {
      // The hash has run through every kept piece, across attempts, so the file need not be read
      // again.
      std::string digest = base::hexEncode(t.hash->finish());
      // close() can report a write error that was held back until then, so its failure counts as a
      // failed download.
      int rc = ::close(t.fd);
      t.fd = -1;
      if (rc != 0) {
        // Built before the unlink, which could overwrite errno.
        auto err = base::errnoError("close " + destination, errno);
        ::unlink(destination.c_str());
        return base::fail(err);
      }
      return digest;
    }
    // With attempts = 3 the third failure ends the call, so there are at most two pauses.
    if (n >= attempts || !isRetryableClaudeDownloadError(st.error())) {
      discard();
      return base::fail(st.error());
    }
    claudeReinstallProgress retry;
    retry.stage = "retrying_download";
    retry.version = version;
    // Names the attempt about to start: after the first failure it reports 2.
    retry.attempt = n + 1;
    retry.maxAttempts = attempts;
    retry.message = st.error().text();
    if (progress) progress(retry);
    // A true result means the context ended during the pause, and its error is then returned
    // instead of the download's.
    if (ctx && ctx->waitFor(pause)) {
      discard();
      return base::fail(*ctx->err());
    }
    if (!ctx) std::this_thread::sleep_for(pause);
  }
}

}  // namespace kavrino::runtimes
