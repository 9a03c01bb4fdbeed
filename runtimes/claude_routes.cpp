/*
 * Serves two POST requests that end in the same reinstall code. The upgrade streams text events
 * and stops early when the installed version equals the latest; the reinstall always goes ahead
 * and answers with one JSON result, sent as an event when the client accepts a stream. Each
 * handler claims its own in-flight flag and then looks at the other's, so the two kinds of run
 * exclude each other within this process. The remaining functions read the installed version, look
 * up the latest one and shape the replies.
 */
#include "runtimes/claude_routes.h"

#include <sys/stat.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "agentenv/claude_error_texts.h"
#include "runtimes/claude_download.h"
#include "runtimes/claude_install_journal.h"
#include "runtimes/claude_reinstall.h"
#include "runtimes/codex_launch_args.h"
#include "runtimes/setup_events.h"

namespace kavrino::runtimes {
namespace {

// 0 is idle, 1 is running. Each handler sets its own flag before reading the other, so two
// requests arriving together cannot both go ahead, though both may be refused.
std::atomic<int> claudeUpdateInFlight{0};
std::atomic<int> claudeReinstallInFlight{0};

// Create it only after the exchange from 0 to 1 has succeeded; a refused request holding one would
// clear the flag of the run in progress.
struct FlagReset {
  std::atomic<int>& flag;
  ~FlagReset() { flag.store(0); }
};

// Call before writeHeader, which sends the headers. X-Accel-Buffering stops nginx from holding
// events back.
void setStreamHeaders(base::net::ResponseWriter& w) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
}

// Sorted keys, with "<", ">" and "&" escaped as the desktop's pages expect.
std::string resultJSON(bool success, const std::string& version, const std::string& verifyOutput, const std::string& error) {
  // ordered_json keeps insertion order, so the assignments themselves must stay alphabetical.
  nlohmann::ordered_json out;
  out["error"] = error;
  out["success"] = success;
  out["verify_output"] = verifyOutput;
  out["version"] = version;
  return codexJSONForm(out);
}

}  // namespace

// Returns an empty string whenever the version cannot be told. The executable itself must exist,
// so a version.json left beside a deleted binary does not count as an installation.
std::string installedManagedClaudeVersion(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  auto text = base::readRegularFile(base::joinPath(base::dirName(path), "version.json"), 1 << 20);
  if (!text) return "";
  try {
    auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return "";
    auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) return "";
    return std::string(base::trimSpace(it->get<std::string>()));
  } catch (const std::exception&) {
    return "";
  }
}

base::Result<std::string> fetchLatestClaudeVersion(const base::ContextPtr& ctx) {
  std::string base = discoverClaudeGCSBase(ctx);
  auto text = fetchTrimmedText(ctx, base + "/latest");
  if (!text) return text;
  if (text->empty()) return base::fail("latest Claude Code release was empty");
  if (auto st = validateClaudeReleaseVersion(*text); !st) return base::fail(st.error());
  return text;
}

// Once past the method check, every path closes with a "done" event carrying "success" or "error",
// which tells the client that the stream is complete.
void handleUpgradeClaude(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  setStreamHeaders(w);
  auto event = [&](std::string_view name, std::string_view data) { writeSSEEvent(w, name, data); };
  auto fail = [&](std::string_view text) {
    event("error", text);
    event("done", "error");
  };
  int expected = 0;
  if (!claudeUpdateInFlight.compare_exchange_strong(expected, 1)) {
    w.writeHeader(409);
    return fail("An update check is already running");
  }
  FlagReset reset{claudeUpdateInFlight};
  if (claudeReinstallInFlight.load() == 1) {
    w.writeHeader(409);
    return fail("A Claude Code reinstall is already running");
  }
  // The status is fixed from here on, so later failures travel only as events.
  w.writeHeader(200);
  auto P = managedClaudeBinaryPath();
  if (!P) return fail("Kavrino user data path is unavailable");
  base::ContextPtr ctx = r.ctx;
  event("output", "Checking for Claude Code updates...");
  auto latest = fetchLatestClaudeVersion(ctx);
  if (!latest) return fail(fmt::format("Update check failed: {}", latest.error().text()));
  std::string installed = installedManagedClaudeVersion(*P);
  // Tests equality, not order: with 2.0.5 installed and 2.0.4 published as latest, 2.0.4 is
  // installed. An unknown installed version also leads to an install.
  if (!installed.empty() && installed == *latest) {
    KLOG("[UPGRADE] Claude CLI is already current ({}); active sessions preserved", installed);
    event("output", fmt::format("Claude CLI is already up to date ({}).", installed));
    return event("done", "success");
  }
  if (!installed.empty()) {
    event("output", fmt::format("Updating Claude Code {} -> {}...", installed, *latest));
  } else {
    event("output", fmt::format("Installing Claude Code {}...", *latest));
  }
  // Resolves the latest release again, so a release published in between can differ from the
  // version announced above; the success text therefore uses result.version.
  auto result = reinstallManagedClaudeBinary(ctx, *P);
  if (!result.err) {
    KLOG("[UPGRADE] Claude CLI updated to {} and verified", result.version);
    event("output", fmt::format("Claude CLI updated to {} and verified.", result.version));
    return event("done", "success");
  }
  // A context that ended for another reason, such as a deadline, falls through to the general
  // message.
  if (ctx->done() && ctx->err()->hasKind("canceled")) {
    return fail("Update canceled; the previous Claude Code installation was preserved");
  }
  fail(fmt::format("Update failed: {}", result.err->text()));
}

void handleSetupReinstallClaude(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  bool streamed = base::toLowerAscii(r.headers.get("Accept")).find("text/event-stream") != std::string::npos;
  // Sends the headers at once, so a streaming client sees the response open before the long work
  // starts.
  if (streamed) {
    setStreamHeaders(w);
    w.writeHeader(200);
    w.flush();
  }
  // The status reaches plain JSON clients only. A stream has already sent 200, so there a conflict
  // shows just in the result's success and error fields.
  auto answer = [&](int status, bool success, const std::string& version, const std::string& verifyOutput,
                    const std::string& error) {
    std::string body = resultJSON(success, version, verifyOutput, error);
    if (streamed) return writeSSEEvent(w, "result", body);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body + "\n");
  };
  auto P = managedClaudeBinaryPath();
  if (!P) return answer(200, false, "", "", "Kavrino user data path is unavailable");
  int expected = 0;
  if (!claudeReinstallInFlight.compare_exchange_strong(expected, 1)) {
    return answer(409, false, "", "", "Claude Code reinstall is already in progress");
  }
  FlagReset reset{claudeReinstallInFlight};
  // This return also runs reset, which frees the reinstall flag claimed just above.
  if (claudeUpdateInFlight.load() == 1) return answer(409, false, "", "", "Claude Code update is already in progress");

  ClaudeProgressFn progress;
  // For a plain request progress stays empty, and the reinstall then skips its reports.
  if (streamed) {
    progress = [&w](const claudeReinstallProgress& p) { writeSSEEvent(w, "progress", codexJSONForm(p.toJson())); };
  }
  auto result = reinstallManagedClaudeBinaryWithProgress(r.ctx, *P, progress);
  if (!result.err) {
    KLOG("[SETUP] Reinstalled Claude CLI {} (verified)", result.version);
    return answer(200, true, result.version, "ok", "");
  }
  if (result.verificationFailed) {
    // verifyErr is set wherever verificationFailed is, so it can be read without a test.
    std::string failure = result.verifyErr->text();
    if (result.rollbackErr) {
      KLOG("[SETUP] Claude CLI replacement {} failed verification and rollback: {}", result.version, result.err->text());
      return answer(200, false, result.version, failure,
                    "Claude Code replacement failed verification and the previous installation could not be restored: " +
                        result.err->text());
    }
    KLOG("[SETUP] Claude CLI replacement {} failed verification; restored previous binary: {}", result.version, failure);
    std::string error;
    // A non-empty description means that the failure text was recognized as a native crash, which
    // earns the antivirus advice instead of the bare error.
    if (!agentenv::describeClaudeNativeCrash(failure).empty()) {
      error = "The replacement Claude Code binary is still crashing (" + failure +
              "). The previous installation was restored. This usually means antivirus software is corrupting or "
              "blocking it — add an exclusion for the Kavrino data folder, then try again.";
    } else {
      error = "Claude Code replacement failed verification; the previous installation was restored: " + failure;
    }
    return answer(200, false, result.version, failure, error);
  }
  // Covers failures other than the run check, so verify_output stays empty. The version is empty
  // too when the latest release was never resolved.
  KLOG("[SETUP] Claude CLI reinstall failed: {}", result.err->text());
  answer(200, false, result.version, "", "Claude Code reinstall failed: " + result.err->text());
}

}  // namespace kavrino::runtimes
