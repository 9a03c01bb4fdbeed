/*
 * Handles the POST request that installs or updates the Codex runtime and answers with JSON or an
 * event stream. The handler wraps routeInstall in a coalesced run, so requests for the same path
 * share one install. routeInstall removes a corrupt runtime, settles for a usable one, or starts
 * an update. An error is then mapped twice: to a class and stage for diagnostics, and to a
 * sentence for the user. In a stream, a second thread sends progress and must be joined before the
 * result goes out.
 */
#include "runtimes/codex_install_route.h"

#include <cerrno>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_download.h"
#include "runtimes/codex_install.h"
#include "runtimes/codex_install_progress.h"
#include "runtimes/codex_integrity.h"
#include "runtimes/setup_events.h"

namespace kavrino::runtimes {
namespace {

constexpr auto kInstallDeadline = std::chrono::seconds(2700);
constexpr auto kProgressInterval = std::chrono::seconds(1);
constexpr int kMaxJoinRepeats = 3;

// Walks the whole cause chain, since the system error often sits on an inner error under several
// wrappers.
bool hasErrno(const base::Error& err, std::initializer_list<int> codes) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    for (int c : codes) {
      if (e->sysErrno() == c) return true;
    }
  }
  return false;
}

std::string httpClass(int status) {
  if (status >= 400 && status <= 499) return "http_4xx";
  if (status >= 500 && status <= 599) return "http_5xx";
  return "http_other";
}

// Takes the code of the outermost lookup error in the chain; 0 stands for none.
int lookupStatus(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == "release_lookup_http") return e->code();
  }
  return 0;
}

}  // namespace

// The first match wins, and one chain can match several tests, so their order decides the class.
// With nothing earlier matching, a publish error that has ECONNRESET in its chain becomes
// "connect", not "disk".
std::string classifyCodexInstallCause(const base::Error& err) {
  if (isCodexCertificateTrustError(err)) return "tls_untrusted_root";
  if (err.hasKind("tls")) return "tls_other";
  if (int s = codexDownloadHTTPStatus(err); s != 0) return httpClass(s);
  if (err.hasKind("release_lookup_http")) return httpClass(lookupStatus(err));
  if (err.hasKind("deadline") || err.hasKind("download_stall") || err.hasKind("stall")) return "timeout";
  if (err.hasKind("dns")) return "dns";
  if (err.hasKind("timeout")) return "timeout";
  if (err.hasKind("connect") || err.hasKind("reset") || hasErrno(err, {ECONNREFUSED, ECONNRESET})) return "connect";
  if (err.hasKind("checksum")) return "checksum";
  // A system error left over at this point counts as disk, so the network codes have to be tested
  // before it.
  if (err.hasKind("publish") || err.hasKind("disk") || err.sysErrno() != 0) return "disk";
  return "unknown";
}

std::pair<std::string, std::string> classifyCodexInstallError(const base::Error& err) {
  return {classifyCodexInstallCause(err), codexInstallStage(err)};
}

// A status from the download takes precedence over one from the release lookup.
std::optional<int> codexInstallErrorStatus(const base::Error& err) {
  if (int s = codexDownloadHTTPStatus(err); s != 0) return s;
  if (int s = lookupStatus(err); s != 0) return s;
  return std::nullopt;
}

// Classes with a sentence of their own are answered first. The others, such as http_4xx and
// timeout, are too broad, so the error's kinds and its exact status choose the text.
std::string codexInstallUserError(const std::optional<base::Error>& maybe) {
  if (!maybe) return "";
  const base::Error& err = *maybe;
  std::string cls = classifyCodexInstallCause(err);
  if (cls == "dns") {
    return "Kavrino Studio could not find the download server. Check your internet connection, VPN or DNS settings, "
           "then retry.";
  }
  if (cls == "connect") {
    return "Kavrino Studio could not connect to the download server. Check your internet connection, firewall or "
           "VPN, then retry.";
  }
  if (cls == "tls_other") {
    return "Kavrino Studio could not make a secure connection to the download server. Security software, a proxy or "
           "a network filter may be interfering with it. Check them, then retry.";
  }
  if (cls == "http_other") return "The download server gave an unexpected answer. Please retry shortly.";
  if (cls == "tls_untrusted_root") {
    return "Kavrino Studio could not download its AI engine because this computer does not trust the download "
           "server's security certificate. Update the computer's trusted root certificates, then retry.";
  }
  if (err.hasKind("deadline")) {
    return "Codex runtime download timed out before it finished. Downloaded data is kept, so retrying continues "
           "where it stopped.";
  }
  // A status without a sentence here, such as 410, falls through to the kinds below and, if none
  // fits, to the general text at the end.
  if (auto s = codexInstallErrorStatus(err)) {
    if (*s == 403) return "Codex runtime download was blocked (HTTP 403). Check your network or security software, then retry.";
    if (*s == 404) return "The requested Codex runtime is temporarily unavailable (HTTP 404). Please retry shortly.";
    if (*s == 429) {
      return "Codex runtime downloads are temporarily rate limited. Automatic retries were exhausted; please retry "
             "shortly.";
    }
    if (*s >= 500 && *s <= 599) {
      return "The Codex download service is temporarily unavailable. Automatic retries were exhausted; please retry "
             "shortly.";
    }
  }
  if (err.hasKind("download_stall")) {
    return "Codex runtime download stopped receiving data. Downloaded data is kept; check your connection, then "
           "retry to continue.";
  }
  if (err.hasKind("publish")) return "Codex downloaded successfully but could not be installed. Restart Kavrino Studio, then retry.";
  if (err.hasKind("checksum")) return "Codex runtime verification failed, so the existing installation was preserved. Please retry.";
  return "Codex runtime download failed after automatic retries. Check your network or security software, then retry.";
}

std::string codexInstallFailureText(const std::string& P, const base::Error& err) {
  std::string text = codexInstallUserError(err);
  // Looks at the disk after the failure: main is there but the runtime is incomplete, so the user
  // is told that first, ahead of the cause.
  if (codexMainBinaryAvailable(P) && !codexInstalledRuntimeComplete(P)) {
    text = "The AI engine is only partly installed, so its tools may not work until the missing part is downloaded. " +
           text;
  }
  return text;
}

// runtimeComplete is read from disk after the run and does not depend on its outcome. The other
// keys appear only when there is something to report.
nlohmann::ordered_json codexInstallResponseDiagnostics(const std::string& P, const codexInstallResult& result) {
  nlohmann::ordered_json d;
  d["runtimeComplete"] = codexInstalledRuntimeComplete(P);
  if (result.lookupErr) d["lookupErrorClass"] = classifyCodexInstallCause(*result.lookupErr);
  if (result.err) {
    auto [cls, stage] = classifyCodexInstallError(*result.err);
    // A stage recorded by the install is kept. These defaults fill an empty one for disk and
    // checksum; for other classes errorStage is left out.
    if (stage.empty() && cls == "disk") stage = "install";
    if (stage.empty() && cls == "checksum") stage = "verify";
    d["errorClass"] = cls;
    if (!stage.empty()) d["errorStage"] = stage;
  }
  return d;
}

// Held by shared_ptr, so waiters can still read the result after the map entry has been erased.
struct codexInstallCoordinator::Call {
  base::OneShotEvent done;
  codexInstallResult result;  // written before done fires
  int joined = 0;              // guarded by the coordinator's mu_
};

// Counts the waiters, not the caller that runs the install: one runner with two waiters gives 2.
int codexInstallCoordinator::joinedForTesting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second->joined;
}

// The first caller for a key runs fn on its own thread under its own context, and later ones wait
// for that result. If the first caller is cancelled, the waiters receive its error, which
// runCodexInstallIntent deals with.
codexInstallResult codexInstallCoordinator::run(const base::ContextPtr& ctx, const std::string& key,
                                                const CodexInstallRun& fn) {
  if (ctx->done()) return {.err = *ctx->err()};
  std::shared_ptr<Call> call;
  bool mine = false;
  {
    // Lookup and insertion share one lock hold, so two callers cannot both become the runner for a
    // key.
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      call = it->second;
      ++call->joined;
    } else {
      call = std::make_shared<Call>();
      calls_[key] = call;
      mine = true;
    }
  }
  if (!mine) {
    // The running install goes on for the others when this caller leaves.
    bool finished = true;
    // Waits in 50 ms slices so that a waiter notices the end of its own context as well.
    while (!call->done.waitFor(std::chrono::milliseconds(50))) {
      if (ctx->done()) {
        finished = false;
        break;
      }
    }
    std::lock_guard lock(mu_);
    --call->joined;
    if (!finished) return {.err = *ctx->err()};
    return call->result;
  }
  // Runs without mu_, so callers can join, and installs for other keys can start, while this one
  // goes on.
  codexInstallResult outcome = fn(ctx);
  {
    // The entry is erased together with storing the result and before done fires. A caller that
    // comes later therefore starts a new run instead of joining a finished one.
    std::lock_guard lock(mu_);
    call->result = outcome;
    calls_.erase(key);
  }
  call->done.fire();
  return outcome;
}

codexInstallResult runCodexInstallIntent(const base::ContextPtr& ctx, codexInstallCoordinator& coordinator,
                                         const std::string& key, bool requireUpdateCheck, const CodexInstallRun& fn) {
  int repeats = 0;
  for (;;) {
    codexInstallResult r = coordinator.run(ctx, key, fn);
    // The error may belong to another caller whose context ended while this one is still live, so
    // the run is tried again. With three repeats allowed, a fourth such result is returned as it
    // is.
    if (r.err && !ctx->done() && repeats < kMaxJoinRepeats &&
        (r.err->hasKind("canceled") || r.err->hasKind("deadline"))) {
      ++repeats;
      continue;
    }
    // The joined run did not look for an update, which this caller asked for. Going round again
    // lets it start its own run or join another; these rounds do not count as repeats.
    if (!r.err && requireUpdateCheck && !r.checkedForUpdate) continue;
    return r;
  }
}

codexInstallResult runCoalescedCodexInstall(const base::ContextPtr& ctx, const std::string& binaryPath,
                                            bool requireUpdateCheck, const CodexInstallRun& fn) {
  // One coordinator for the process; the binary path is the key.
  static codexInstallCoordinator shared;
  return runCodexInstallIntent(ctx, shared, binaryPath, requireUpdateCheck,
                               [&](const base::ContextPtr& c) -> codexInstallResult {
                                 // Part of the shared run, so the runner does this waiting for all
                                 // who joined, and under the runner's context.
                                 if (auto st = waitForLegacyElectronCodexUpdate(c, binaryPath); !st) {
                                   return {.err = st.error()};
                                 }
                                 return fn(c);
                               });
}

// Case and surrounding spaces do not matter: " TRUE " is true. A value outside these four words is
// false.
bool parseBoolQuery(const base::net::Request& r, std::string_view key) {
  std::string v = base::toLowerAscii(base::trimSpace(r.queryValue(key)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

// An unforced request is content with a present runtime unless its version is recorded and it is
// incomplete. A forced one, or one with a corrupt runtime removed here, goes straight to the
// update.
codexInstallResult routeInstall(const base::ContextPtr& ctx, const std::string& P, bool forced) {
  auto deadline = ctx->deadline().value_or(std::chrono::steady_clock::now() + kInstallDeadline);
  // The identity is taken before the verdict, and removal is tied to its size and modification
  // time. A file replaced after it was judged is thus kept.
  if (CodexFileIdentity judged = codexStatIdentity(P); judged.ok) {
    codexIntegrityVerdict verdict = codexManagedRuntimeIntegrity(P);
    if (verdict.status == codexIntegrityCorrupt) {
      if (removeCorruptCodexRuntimeFilesIfUnchanged(P, judged.size, judged.modTimeNs)) {
        KLOG("[CODEX][RUNTIME-HEAL] reason=codex_runtime_corrupt_repaired trigger=setup_integrity detail={} "
             "action=reinstall",
             verdict.reason);
        // The removed runtime needs a full reinstall: this skips the branch for a present runtime
        // and makes the install include main.
        forced = true;
      } else {
        KLOG("[CODEX][RUNTIME-HEAL] Runtime changed since it failed integrity ({}); kept it", verdict.reason);
      }
    }
  }
  if (codexMainBinaryAvailable(P) && !forced) {
    // Read before the repair below, which can itself write a version record.
    bool hadVersion = !readCodexInstalledVersion(P).empty();
    if (auto [version, restored] = repairCodexRuntimeMetadataFromRelease(ctx, P, codexFallbackRelease()); restored) {
      // Returns with checkedForUpdate false, so a caller that joined but wanted an update check
      // goes round again in runCodexInstallIntent.
      return {.version = version};
    }
    // Without a recorded version the runtime is left alone even if incomplete; its version is
    // obtained through readCodexBinaryReleaseContext and then recorded.
    if (!hadVersion || codexInstalledRuntimeComplete(P)) {
      std::string version = readCodexBinaryReleaseContext(deadline, P);
      if (!hadVersion) repairCodexVersionMetadata(P, version);
      return {.version = version};
    }
  }
  if (forced) resetCodexIntegrityCache();
  CodexUpdateReport report = updateManagedCodexBinaryReport(ctx, P, forced);
  // The version is resolved again after the attempt, so it reflects what is installed now, on
  // failure too.
  return {.version = resolveCodexInstalledVersion(deadline, P, false),
          .updated = report.updated,
          .checkedForUpdate = true,
          .err = report.error,
          .lookupErr = report.lookupError};
}

// A streamed reply's writes, shared by the progress task and the result.
class EventStream {
 public:
  explicit EventStream(base::net::ResponseWriter& w) : w_(w) {}
  void send(std::string_view event, const nlohmann::ordered_json& payload) {
    // Held for a whole event, so the progress thread and the result cannot interleave their bytes.
    std::lock_guard lock(mu_);
    writeSSEEvent(w_, event, base::dumpJson(payload));
  }

 private:
  base::net::ResponseWriter& w_;
  std::mutex mu_;
};

}  // namespace

// Install failures are reported in the body under status 200. A stream has sent its headers before
// the install starts, so the result event is the one place left to tell of them.
void handleSetupInstallCodex(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  bool streamed = base::toLowerAscii(r.headers.get("Accept")).find("text/event-stream") != std::string::npos;
  std::optional<EventStream> events;
  if (streamed) {
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    // Tells nginx-style proxies not to buffer the reply, which would hold the progress events
    // back.
    w.header().set("X-Accel-Buffering", "no");
    w.writeHeader(200);
    w.flush();
    events.emplace(w);
  }
  // Declared after events on purpose of destruction order: locals go in reverse, so the thread is
  // stopped and joined before the stream it writes to is destroyed.
  std::optional<std::jthread> progress;
  auto reply = [&](bool success, const std::string& version, const std::string& error,
                   const nlohmann::ordered_json& extra) {
    // No progress event may follow the result.
    if (progress) {
      progress->request_stop();
      progress->join();
    }
    nlohmann::ordered_json out;
    out["success"] = success;
    out["version"] = version;
    out["error"] = error;
    // Diagnostics are added after the three fixed keys, so a key of the same name in extra would
    // replace one of them.
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    // Keys in alphabetical order, as the desktop reads them.
    nlohmann::ordered_json sorted = base::parseJson(base::dumpJsonSorted(out)).value_or(out);
    if (events) return events->send("result", sorted);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(base::dumpJson(sorted) + "\n");
  };

  auto P = managedCodexBinaryPath();
  if (!P) {
    return reply(false, "", "Kavrino user data path is unavailable",
                 {{"errorClass", "disk"}, {"errorStage", "install"}});
  }
  bool forced = parseBoolQuery(r, "force") || parseBoolQuery(r, "update");
  // A client that goes away cancels its install; the partial download stays for the next.
  auto ctx = base::Context::withTimeout(r.ctx, kInstallDeadline);
  // Cancels ctx on every way out of the handler, early returns included.
  struct CancelOnExit {
    base::ContextPtr c;
    ~CancelOnExit() { c->cancel(); }
  } cancelOnExit{ctx};
  if (events) {
    auto started = base::startJThread("the install progress", [&events](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock lock(m);
          // The predicate is constantly false, so the wait ends by the one-second interval or by a
          // stop request. The stop token wakes it at once, which saves reply's join from sitting
          // out the interval.
          if (cv.wait_for(lock, stop, kProgressInterval, [] { return false; }) || stop.stop_requested()) return;
        }
        // The active flag is not needed: before the install begins its tracking, the snapshot
        // reads "preparing" and is sent like the others.
        auto [snap, active] = codexInstallProgress().snapshot();
        events->send("progress", snap.toJson());
      }
    });
    // Without progress events the result still comes.
    if (started) {
      progress.emplace(std::move(*started));
    } else {
      base::logThreadStartFailure("[CODEX]", started.error());
    }
  }
  // forced is used twice: it makes routeInstall go to the update, and it makes this caller refuse
  // a joined result that had no update check.
  codexInstallResult result =
      runCoalescedCodexInstall(ctx, *P, forced, [&](const base::ContextPtr& c) { return routeInstall(c, *P, forced); });
  nlohmann::ordered_json diagnostics = codexInstallResponseDiagnostics(*P, result);
  if (result.err) {
    KLOG("[SETUP] Codex CLI install failed (class={} stage={}): {}", diagnostics.value("errorClass", "<nil>"),
         diagnostics.value("errorStage", "<nil>"), result.err->text());
    return reply(false, "", codexInstallFailureText(*P, *result.err), diagnostics);
  }
  if (result.updated) KLOG("[SETUP] Installed Codex CLI {}", result.version);
  // Success does not imply a complete runtime: routeInstall also accepts a present one that had no
  // recorded version.
  if (!diagnostics.value("runtimeComplete", false)) {
    KLOG("[SETUP] Codex runtime is available but incomplete (code-mode host missing or from another release)");
  }
  reply(true, result.version, "", diagnostics);
}

}  // namespace kavrino::runtimes
