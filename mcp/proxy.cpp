/*
 * Runs the request loop of the MCP server: lines come in through Run, handleLine parses and
 * triages them, and processRequest answers locally or forwards to the service. Read-only tool
 * calls go to the worker pool and may answer out of order; other requests are finished on the loop
 * before the next line is read. Both paths write through sendResponse, which keeps answer lines
 * whole. Key, billing and message index are looked up at each use, since the files behind them can
 * change while the process runs. At the end of input, Run waits for pool calls, cancels the
 * lifetime context and then waits for background tasks.
 */
#include "mcp/proxy.h"
#include "mcp/tool_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <new>
#include <system_error>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/mcpwire/log_redaction.h"
#include "mcp/host_settings.h"
#include "mcp/saved_key.h"
#include "mcp/session_key.h"
#include "mcp/turn_state.h"

namespace kavrino::mcp {
namespace {

constexpr size_t kReadChunk = 65536;

// Compared exactly with the bare tool name, so entries must be in bare form. A tool listed here
// can run beside other requests and answer out of arrival order, so one that changes something
// must not be added.
const std::array<std::string_view, 11> kReadOnlyTools = {
    "kavrino_listchildren",
    "kavrino_getproperties",
    "kavrino_search",
    "kavrino_searchbyclass",
    "kavrino_getuserselection",
    "kavrino_is_playing",
    "kavrino_should_playtest",
    "kavrino_sourcecontrol_grepscripts",
    "kavrino_sourcecontrol_previewgrep",
    "kavrino_sourcecontrol_requestscript",
    "kavrino_video_info",
};

// Loops because write may take only part of the data, as a pipe does when it is nearly full. An
// interrupted call is repeated; any other failure drops the rest without a report.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; nothing left to tell
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The moment the process started, the base of every since_start_ms.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

std::string proxyTempFolder() {
  std::string t = base::env::get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

}  // namespace

bool isReadOnlyKavrinoTool(std::string_view toolName) {
  std::string_view bare = bareKavrinoToolName(toolName);
  for (auto name : kReadOnlyTools) {
    if (bare == name) return true;
  }
  return false;
}

// Either sign is enough: an entry directly in the folder whose name ends in ".project.json", or a
// .kavrino.json whose hasFileSync is the boolean true. A folder that cannot be listed, or a
// settings file that is missing or malformed, counts as no sign.
bool isFileSyncMode(std::string_view folder) {
  std::string dir(folder);
  if (DIR* d = ::opendir(dir.c_str())) {
    bool rojo = false;
    while (dirent* e = ::readdir(d)) {
      if (base::endsWith(e->d_name, ".project.json")) {
        rojo = true;
        break;
      }
    }
    ::closedir(d);
    if (rojo) return true;
  }
  auto data = base::readFile(base::joinPath(dir, ".kavrino.json"), 1 << 20);
  if (!data) return false;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("hasFileSync");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

MCPProxy::MCPProxy(std::string apiKey, std::string workingDir, std::string sessionID, int64_t messageIndex,
                   std::string sourceControlStateFile, std::string logFile, std::string managedBillingTurnID,
                   std::string managedBillingAuth, std::string turnStateFile)
    : apiKey_(std::move(apiKey)),
      sessionID_(std::move(sessionID)),
      messageIndex_(messageIndex),
      logFile_(base::trimSpaceCopy(logFile)),
      managedBillingTurnID_(base::trimSpaceCopy(managedBillingTurnID)),
      managedBillingAuth_(base::trimSpaceCopy(managedBillingAuth)),
      turnStateFile_(base::trimSpaceCopy(turnStateFile)),
      lifetime_(base::Context::withCancel(base::Context::background())),
      startedAt_(kProcessStart) {
  // Takes the member, because the parameter of the same purpose was moved from in the initialiser
  // list.
  restoreSourceControlStateFromFile(sessionID_, sourceControlStateFile);
  if (!workingDir.empty()) {
    workingDir_ = std::move(workingDir);
    fileSyncMode_ = isFileSyncMode(workingDir_);
  } else {
    // Without a given folder the file-sync test is not made and the mode stays off, so a place id
    // can later replace this folder. If getcwd fails, the work folder stays empty.
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) workingDir_ = buf;
  }
}

std::unique_ptr<MCPProxy> NewMCPProxy(std::string apiKey, std::string workingDir, std::string sessionID,
                                      int64_t messageIndex, std::string sourceControlStateFile,
                                      std::string logFile, std::string managedBillingTurnID,
                                      std::string managedBillingAuth, std::string turnStateFile) {
  // Other users can read a command line, so a billing auth found there is not used; the
  // desktop side passes it in the environment or the turn-state file.
  bool authOnCommandLine = !base::trimSpace(managedBillingAuth).empty();
  std::string auth = base::env::trimmed("KAVRINO_MANAGED_BILLING_AUTH");
  // Must come before apiKey is moved into the proxy below. The result only serves the startup log
  // line.
  std::string launchEdge = resolveEdgeURLForAPIKey(apiKey);
  auto p = std::make_unique<MCPProxy>(std::move(apiKey), std::move(workingDir), std::move(sessionID), messageIndex,
                                      std::move(sourceControlStateFile), std::move(logFile),
                                      std::move(managedBillingTurnID), std::move(auth), std::move(turnStateFile));
  if (authOnCommandLine) p->logf("managed_billing_auth_ignored source=command_line");
  p->logf("startup session={} messageIndex={} workingDir={} fileSyncMode={} edge={}", base::goQuote(p->sessionID()),
          messageIndex, base::goQuote(p->getWorkingDir()), p->fileSyncMode(),
          base::goQuote(launchEdge));
  return p;
}

void MCPProxy::attachStreamsForTesting(int inFd, int outFd) {
  inFd_ = inFd;
  outFd_ = outFd;
}

// Runs for each line of the session log, so it has to use the quiet key lookup: the other one logs
// a failed read, which would lead back here without end.
std::string MCPProxy::redactForLog(std::string text) {
  text = mcpwire::scrubKavrinoAPIKeysForLog(text);
  // The key and billing auth in force are also redacted where no pattern finds them, as
  // in an echoed request line or a peer's error text.
  std::string key = currentAPIKeyQuiet();
  if (!key.empty()) text = base::replaceAll(std::move(text), key, mcpwire::redactKavrinoAPIKeyForLog(key));
  auto [turnID, auth] = currentManagedBilling();
  // The launch auth is replaced too, since the turn-state file may have put another one in force
  // while the old one still appears in texts. Empty values are skipped, as there is nothing to
  // search for.
  for (const std::string& secret : {auth, managedBillingAuth_}) {
    if (!secret.empty()) text = base::replaceAll(std::move(text), secret, "<redacted>");
  }
  return text;
}

void MCPProxy::logLine(const std::string& message) {
  if (logFile_.empty()) return;
  // Redaction can read key and turn-state files, so it is done before logMu_ is taken.
  std::string text = redactForLog(message);
  std::string line = base::rfc3339NanoLocal(std::chrono::system_clock::now()) + " " + text + "\n";
  std::lock_guard lock(logMu_);
  // Marked before the attempt, so the open is tried once only. If it fails, logFd_ stays -1 and
  // later lines are dropped.
  if (!logOpened_) {
    logOpened_ = true;
    // The log holds tool traffic of the user's session: owner-only.
    logFd_ = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (logFd_ < 0) return;
  writeAll(logFd_, line);
}

// The first source that holds a key wins. A session key file that fails to read ends the search
// with an error instead of falling through to the saved key, which could belong to a different
// account or service. A saved key file that is merely missing gives an empty key and no error.
base::Result<std::string> MCPProxy::currentAPIKeyChecked(bool quiet) {
  std::string key = base::trimSpaceCopy(apiKey_);
  if (!key.empty()) return key;
  auto fromFile = sessionKeyFromEnvChecked();
  if (!fromFile) return base::fail(base::wrap(fromFile.error(), "read the session key file"));
  if (!fromFile->empty()) return *fromFile;
  auto saved = readSavedKavrinoStudioAPIKey();
  if (!saved) {
    if (!quiet) logf("saved_key_read_error err={}", base::goQuote(saved.error().text()));
    if (!isMissingKeyFile(saved.error())) return base::fail(saved.error());
    return "";
  }
  return *saved;
}

// Turns a read failure into an empty key, so callers that must tell "no key" from "could not read"
// need currentAPIKeyChecked.
std::string MCPProxy::currentAPIKeyImpl(bool quiet) { return currentAPIKeyChecked(quiet).value_or(""); }

std::string MCPProxy::currentAPIKey() { return currentAPIKeyImpl(false); }
std::string MCPProxy::currentAPIKeyQuiet() { return currentAPIKeyImpl(true); }

// Id and auth must match, so the turn-state file counts only when it has both. A file with turn id
// "t2" and no auth yields the launch id with the launch auth, not "t2".
std::pair<std::string, std::string> MCPProxy::currentManagedBilling() {
  CodexTurnState st = readCodexTurnState(turnStateFile_);
  if (st.ok && !st.turnID.empty() && !st.auth.empty()) return {st.turnID, st.auth};
  // The launch auth comes from the environment, else from the session key file (read anew,
  // like the key); never from the command line.
  std::string auth = managedBillingAuth_.empty() ? sessionBillingAuthFromEnv() : managedBillingAuth_;
  return {managedBillingTurnID_, auth};
}

int64_t MCPProxy::currentMessageIndex() {
  CodexTurnState st = readCodexTurnState(turnStateFile_);
  // An index of 0 or less in the file means no override, and the launch index is used.
  if (st.ok && st.messageIndex > 0) return st.messageIndex;
  return messageIndex_;
}

std::string MCPProxy::getWorkingDir() {
  std::lock_guard lock(stateMu_);
  return workingDir_;
}

std::string MCPProxy::lastPlaytestScriptID() {
  std::lock_guard lock(playtestMu_);
  return lastPlaytestScriptID_;
}

void MCPProxy::setLastPlaytestScriptID(std::string id) {
  std::lock_guard lock(playtestMu_);
  lastPlaytestScriptID_ = std::move(id);
}

void MCPProxy::maybeUpdateWorkingDirFromPlaceID(std::string_view placeID) {
  if (placeID.empty() || fileSyncMode_) return;
  // The id becomes one folder name, so values that would name another level are ignored. With
  // TMPDIR unset, "123" gives /tmp/kavrino-src/123.
  if (placeID == "." || placeID == ".." || placeID.find('/') != std::string_view::npos) return;
  std::string dir = base::joinPath(base::joinPath(proxyTempFolder(), "kavrino-src"), placeID);
  (void)base::makeDirs(dir, 0755);  // a failed write into it reports itself later
  {
    std::lock_guard lock(stateMu_);
    workingDir_ = dir;
  }
  logf("working_dir_updated placeId={} newDir={} fileSyncMode={}", base::goQuote(placeID), base::goQuote(dir),
       fileSyncMode_);
}

bool MCPProxy::isParallelSafeRequest(const mcpwire::Request& req) const {
  if (req.Method != "tools/call") return false;
  // Params that do not parse make the request sequential, and processRequest then deals with them.
  auto params = mcpwire::parseToolCallParams(req.Params);
  return params && isReadOnlyKavrinoTool(params->Name);
}

void MCPProxy::addBlenderNotice(const std::string& text) {
  std::lock_guard lock(blenderNoticeMu);
  if (!blenderNotice.empty()) blenderNotice += "\n";
  blenderNotice += text;
}

mcpwire::Response MCPProxy::withBlenderNotice(mcpwire::Response resp) {
  std::string notice;
  {
    std::lock_guard lock(blenderNoticeMu);
    // Taken and cleared in one step under the lock, so of two calls finishing together only one
    // carries the notice.
    notice = std::exchange(blenderNotice, std::string());
  }
  if (notice.empty() || resp.Result.empty()) return resp;
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return resp;
  // Indexing creates the member when it is absent, and the next line turns that null, or any other
  // non-array, into an empty list.
  auto& content = (*doc)["content"];
  if (!content.is_array()) content = base::Json::array();
  content.push_back({{"type", "text"}, {"text", notice}});
  resp.Result = base::dumpJson(*doc);
  return resp;
}

mcpwire::Response MCPProxy::processRequest(const mcpwire::Request& req) {
  // The peer's liveness check: answered here at once, whatever the service's state.
  if (req.Method == "ping") return mcpwire::resultResponse(req.ID, "{}");
  if (req.Method == "initialize") return handleInitialize(req);
  if (req.Method == "tools/call") return withBlenderNotice(handleToolsCall(req));
  if (req.Method == "tools/list") return handleToolsList(req);
  auto resp = forwardToEdge(req);
  // A failed forward still has to answer the client, so the error text is sent back under the
  // request's id.
  if (!resp) return mcpwire::errorResponse(req.ID, -32000, resp.error().text());
  return std::move(*resp);
}

void MCPProxy::sendResponse(const mcpwire::Response& resp) {
  // Declared outside the block so that the encoded line is already destroyed when the release call
  // below runs.
  size_t bytes = 0;
  {
    std::string line = mcpwire::encodeResponse(resp);
    line += '\n';
    writeLine(line);
    bytes = line.size();
  }
  // Tool answers of several MiB pass through here; this process lives as long as its chat.
  base::releaseAfterLargeBuffer(bytes);
}

void MCPProxy::writeLine(std::string_view line) {
  // Held over the whole line, including partial writes, because pool threads and the loop share
  // the descriptor and mixed lines would break the framing.
  std::lock_guard lock(writeMu_);
  writeAll(outFd_, line);
}

int64_t MCPProxy::sinceStartMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt_).count();
}

void MCPProxy::startBackground(std::function<void()> fn) {
  {
    // Counted before the thread exists; otherwise Run could see zero and return while the task is
    // about to use this object.
    std::lock_guard lock(tasksMu_);
    ++backgroundInFlight_;
  }
  auto done = [this] {
    std::lock_guard lock(tasksMu_);
    // Notified with the lock held: Run cannot leave its wait, and the proxy cannot be destroyed,
    // until notify_all has returned.
    if (--backgroundInFlight_ == 0) tasksDone_.notify_all();
  };
  if (auto s = base::startDetached("a background refresh", [fn = std::move(fn), done] {
        fn();
        done();
      });
      !s) {
    // A refresh only serves later processes: without a thread it is skipped.
    logf("background_start_failed err={}", base::goQuote(s.error().text()));
    done();
  }
}

void MCPProxy::queuePostResponse(std::function<void()> fn) {
  std::lock_guard lock(postResponseMu_);
  postResponse_.push_back(std::move(fn));
}

void MCPProxy::runPostResponseHooks() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(postResponseMu_);
    // Swapped out so that hooks run without the lock. A hook may therefore queue another one,
    // which waits for the next round.
    fns.swap(postResponse_);
  }
  for (auto& fn : fns) fn();
}

void MCPProxy::startParallel(mcpwire::Request req) {
  {
    // Raised on the loop before the job is submitted, and lowered only after the answer is
    // written, so a count of zero in Run means that these calls have answered.
    std::lock_guard lock(tasksMu_);
    ++tasksInFlight_;
  }
  pool_.submit([this, req = std::move(req)] {
    try {
      sendResponse(processRequest(req));
    } catch (const std::bad_alloc&) {
      // Only this call is lost; the answer is small enough to be written still.
      sendResponse(mcpwire::errorResponse(req.ID, -32603, "out of memory while handling the request"));
    }
    std::lock_guard lock(tasksMu_);
    if (--tasksInFlight_ == 0) tasksDone_.notify_all();
  });
}

MCPProxy::~MCPProxy() {
  if (logFd_ >= 0) ::close(logFd_);
}

void MCPProxy::handleLine(std::string_view raw) {
  std::string_view line = base::trimSpace(raw);
  if (line.empty()) return;
  auto req = mcpwire::parseRequest(line);
  if (!req) {
    // At most 120 bytes of the bad line reach the log, with "..." when it was longer.
    std::string prefix(line.substr(0, 120));
    if (line.size() > 120) prefix += "...";
    logf("parse_error line_prefix={}", base::goQuote(prefix));
    sendResponse(mcpwire::unreadableRequestResponse(line));
    return;
  }
  auto triage = mcpwire::triageRequest(*req);
  // Triage comes first, so an invalid call of a read-only tool is refused on the loop and never
  // reaches the pool. The early return also skips the hooks; those still queued run after the next
  // line handled here.
  if (triage.kind == mcpwire::Triage::Kind::kServe && isParallelSafeRequest(*req)) {
    startParallel(std::move(*req));
    return;
  }
  if (triage.kind == mcpwire::Triage::Kind::kRefuse) {
    sendResponse(triage.refusal);
  } else if (triage.kind == mcpwire::Triage::Kind::kServe) {
    sendResponse(processRequest(*req));
  }
  // Every line handled on the loop runs the hooks, answered or not.
  runPostResponseHooks();
}

base::Status MCPProxy::Run() {
  std::optional<base::Error> readError;
  // The reader owns a duplicate, so the caller's descriptor stays open. The last piece
  // without a line end is still a request.
  base::LineReader lines(base::UniqueFd(::dup(inFd_)), kReadChunk, mcpwire::kMaxRequestLine, false);
  std::string line;
  for (;;) {
    auto got = lines.next(line);
    // An overlong line costs only that request: it is answered with an error and reading goes on.
    // Other read errors end the loop but are returned only after the waits below.
    if (!got && got.error().kind() == "too_long") {
      logf("parse_error line_too_long max_bytes={}", mcpwire::kMaxRequestLine);
      sendResponse(mcpwire::overlongRequestResponse());
      continue;
    }
    if (!got) {
      readError = base::wrap(got.error(), "standard input");
      break;
    }
    // A successful read that yields false is the end of input.
    if (!*got) break;
    handleLine(line);
  }

  {
    // Waited for before the cancel below, so that calls already accepted can finish work tied to
    // the lifetime context and still answer.
    std::unique_lock lock(tasksMu_);
    tasksDone_.wait(lock, [&] { return tasksInFlight_ == 0; });
  }
  // Background refreshes only serve later processes: they stop with the loop.
  lifetime_->cancel();
  {
    // Background tasks run on detached threads that use this object, so Run must not return before
    // they are done; the cancel comes first to keep this wait short.
    std::unique_lock lock(tasksMu_);
    tasksDone_.wait(lock, [&] { return backgroundInFlight_ == 0; });
  }
  if (readError) {
    logf("run read_error err={}", base::goQuote(readError->text()));
    externalLogf("run read_error since_start_ms={}", sinceStartMs());
    return base::fail(*readError);
  }
  logf("run eof");
  externalLogf("run eof since_start_ms={}", sinceStartMs());
  return {};
}

}  // namespace kavrino::mcp
