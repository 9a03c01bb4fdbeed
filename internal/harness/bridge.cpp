/*
 * Carries a command from a local HTTP caller to the desktop application and brings the result
 * back. HandleExecute checks the request, settles its limits and calls
 * executeKavrinoHarnessViaRenderer, which files a one-slot queue under a fresh id, sends the
 * command through the desktop hook and blocks. The answer arrives on another path:
 * HandleWebSocketMessage finds the queue by id and fills it, which wakes the waiting call. While
 * that id is on file, the desktop may also send file requests under it, which run on a small
 * worker pool. The send hook must be set before a command can go out.
 */
#include "internal/harness/bridge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <new>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/worker_pool.h"
#include "internal/localapi/request_auth.h"

namespace kavrino::harness {
namespace {

using base::net::Request;
using base::net::ResponseWriter;
using ResultQueue = base::Channel<kavrinoHarnessExecuteResponse>;

constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr int64_t kMaxOutputBytes = 4 * 1024 * 1024;
constexpr int64_t kDefaultOutputBytes = 1024 * 1024;
// The limits bound a timeout the caller asked for; the default applies when none was given.
constexpr int64_t kMinTimeoutMS = 1000;
constexpr int64_t kMaxTimeoutMS = 120000;
constexpr int64_t kDefaultTimeoutMS = 30000;
// File requests run on a few threads; each may hold a read of up to the read cap, so the
// number of them bounds the memory a burst of requests can take.
constexpr size_t kFSRequestThreads = 4;
constexpr size_t kFSRequestQueue = 16;

// Held only to store or copy a hook, not while one runs, so a slow hook does not block the setters
// and a hook may call them itself.
std::mutex gHooksMu;
std::function<base::Status(std::string_view)> gDesktopSend;  // guarded by gHooksMu
std::function<std::string()> gMainServerPort;               // guarded by gHooksMu
std::optional<std::chrono::milliseconds> gWaitOverride;     // guarded by gHooksMu

std::mutex pendingKavrinoHarnessMu;
// Entries live exactly as long as the execute call that made them. The queue is shared so that an
// answer being delivered keeps it alive if the waiter gives up meanwhile; std::less<> allows
// lookup by string_view without building a string.
std::map<std::string, std::shared_ptr<ResultQueue>, std::less<>> pendingKavrinoHarnessRequests;  // guarded by pendingKavrinoHarnessMu

std::string defaultMainServerPort() {
  std::string port = base::env::trimmed("PORT");
  return port.empty() ? "8765" : port;
}

// A random (version 4) UUID in its 36-character text form.
base::Result<std::string> newRequestID() {
  auto raw = base::secureRandomBytes(16);
  if (!raw) return base::fail(base::wrap(raw.error(), "generate harness request id"));
  std::string b = std::move(*raw);
  // The high four bits of byte 6 become the version, so 0xAB turns into 0x4B; the top two bits of
  // byte 8 become the variant 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string hex = base::hexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

int64_t clampTimeout(int64_t ms) { return std::clamp(ms, kMinTimeoutMS, kMaxTimeoutMS); }

// An empty workdir and zero limits are left out of the message instead of being sent as values.
std::string encodeWSRequest(const std::string& id, const std::string& command, const std::string& workdir,
                            int64_t timeoutMS, int64_t outputBytes) {
  base::Json j = base::Json::object();
  j["type"] = "kavrino_harness_request";
  j["request_id"] = id;
  j["command"] = command;
  if (!workdir.empty()) j["workdir"] = workdir;
  if (timeoutMS != 0) j["timeout_ms"] = timeoutMS;
  if (outputBytes != 0) j["max_output_bytes"] = outputBytes;
  return base::dumpJson(j);
}

// Process-wide and never destroyed, so that no task is waited for at exit.
base::WorkerPool& fsRequestPool() {
  static auto* pool = new base::WorkerPool(kFSRequestThreads, kFSRequestQueue);
  return *pool;
}

// The answer to a file request that was not carried out.
kavrinoHarnessFSResponse fsRefusal(const kavrinoHarnessWSMessage& m, std::string error) {
  kavrinoHarnessFSResponse r;
  r.RequestID = m.RequestID;
  r.FSRequestID = m.FSRequestID;
  r.Operation = m.Operation;
  r.Path = m.Path;
  r.Error = std::move(error);
  return r;
}

// Runs on a pool thread. Running out of memory is caught here so that it does not leave the task
// as an exception, and the desktop still gets an answer bearing its own request ids.
void answerFSRequest(const ReplyFn& reply, const kavrinoHarnessWSMessage& m) {
  try {
    handleKavrinoHarnessFSRequest(reply, m);
  } catch (const std::bad_alloc&) {
    writeKavrinoHarnessFSResponse(reply, fsRefusal(m, "out of memory while handling the file request"));
  }
}

// Puts the text in both Error and Stderr, so a caller that looks only at stderr and the exit code
// still sees why nothing ran.
kavrinoHarnessExecuteResponse failureResponse(const std::string& text) {
  kavrinoHarnessExecuteResponse r;
  r.ExitCode = 1;
  r.Error = text;
  r.Stderr = text;
  return r;
}

}  // namespace

// An empty hook unwires the bridge: sendToDesktop then fails instead of calling it.
void setDesktopSendHook(std::function<base::Status(std::string_view)> hook) {
  std::lock_guard lock(gHooksMu);
  gDesktopSend = std::move(hook);
}

void setMainServerPortHook(std::function<std::string()> hook) {
  std::lock_guard lock(gHooksMu);
  gMainServerPort = std::move(hook);
}

std::string mainServerPort() {
  std::function<std::string()> hook;
  {
    std::lock_guard lock(gHooksMu);
    hook = gMainServerPort;
  }
  return hook ? hook() : defaultMainServerPort();
}

base::Status sendToDesktop(std::string_view message) {
  std::function<base::Status(std::string_view)> hook;
  {
    std::lock_guard lock(gHooksMu);
    hook = gDesktopSend;
  }
  if (!hook) return base::fail("harness desktop bridge is not wired");
  return hook(message);
}

void setExecuteWaitForTesting(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(gHooksMu);
  gWaitOverride = wait;
}

// The first positive value wins and is clamped; zero and negative count as not given. With
// timeoutMS 0 and yieldTimeMS 500 the result is 1000, and a timeoutMS of 300000 gives 120000.
int64_t effectiveTimeoutMS(int64_t timeoutMS, int64_t yieldTimeMS) {
  if (timeoutMS > 0) return clampTimeout(timeoutMS);
  if (yieldTimeMS > 0) return clampTimeout(yieldTimeMS);
  return kDefaultTimeoutMS;
}

int64_t effectiveOutputBytes(int64_t maxOutputBytes, int64_t maxOutputTokens) {
  if (maxOutputBytes > 0) return std::min(maxOutputBytes, kMaxOutputBytes);
  // Counts four bytes to a token, so 300 tokens give 1200 bytes. The cap comes before the
  // multiplication, at 1048576 tokens, so a huge count cannot overflow and the product stops at
  // kMaxOutputBytes.
  if (maxOutputTokens > 0) return std::min(maxOutputTokens, kMaxOutputBytes / 4) * 4;
  return kDefaultOutputBytes;
}

bool isLoopbackIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isLoopbackRequest(const Request& r) {
  std::string_view addr = r.remoteAddr;
  std::string_view host = addr;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    host = addr.substr(1, close - 1);
  } else if (addr.find(':') == addr.rfind(':') && addr.find(':') != std::string_view::npos) {
    host = addr.substr(0, addr.find(':'));
  }
  return isLoopbackIP(host);
}

bool isPendingKavrinoHarnessRequest(std::string_view requestID) {
  std::string_view id = base::trimSpace(requestID);
  if (id.empty()) return false;
  std::lock_guard lock(pendingKavrinoHarnessMu);
  return pendingKavrinoHarnessRequests.find(id) != pendingKavrinoHarnessRequests.end();
}

// Hands a result to the call waiting under its id. A blank id, or one whose caller has already
// left, is dropped without a word. The entry is not erased here; the waiting call does that
// itself.
void completeKavrinoHarnessRequest(const kavrinoHarnessWSMessage& m) {
  std::string id = base::trimSpaceCopy(m.RequestID);
  if (id.empty()) return;
  std::shared_ptr<ResultQueue> queue;
  {
    std::lock_guard lock(pendingKavrinoHarnessMu);
    auto it = pendingKavrinoHarnessRequests.find(id);
    if (it == pendingKavrinoHarnessRequests.end()) return;
    // Copying the pointer under the lock keeps the queue alive after the lock is released, even if
    // the waiter erases its entry before the send.
    queue = it->second;
  }
  kavrinoHarnessExecuteResponse r;
  r.Type = m.Type;
  r.RequestID = id;
  r.Stdout = m.Stdout;
  r.Stderr = m.Stderr;
  r.ExitCode = m.ExitCode;
  r.DurationMS = m.DurationMS;
  r.Error = m.Error;
  r.TimedOut = m.TimedOut;
  r.Truncated = m.Truncated;
  // A second answer finds the slot taken and is dropped.
  (void)queue->trySend(std::move(r));
}

base::Result<kavrinoHarnessExecuteResponse> executeKavrinoHarnessViaRenderer(const base::ContextPtr& ctx,
                                                                             const std::string& command,
                                                                             const std::string& workdir,
                                                                             int64_t timeoutMS, int64_t outputBytes) {
  auto id = newRequestID();
  if (!id) return base::fail(id.error());
  auto queue = std::make_shared<ResultQueue>(1);
  {
    // Registration comes before the send, since the answer may arrive on another thread before
    // sendToDesktop returns and would otherwise find no entry.
    std::lock_guard lock(pendingKavrinoHarnessMu);
    pendingKavrinoHarnessRequests[*id] = queue;
  }
  // Takes the id off the map on every way out, a failed send included. From then on a late result
  // is dropped and new file requests under the id are refused.
  struct Unregister {
    std::string id;
    ~Unregister() {
      std::lock_guard lock(pendingKavrinoHarnessMu);
      pendingKavrinoHarnessRequests.erase(id);
    }
  } unregister{*id};

  if (auto s = sendToDesktop(encodeWSRequest(*id, command, workdir, timeoutMS, outputBytes)); !s) {
    return base::fail(s.error());
  }
  // Blocks until a result arrives or ctx ends. The second case returns an ordinary result marked
  // TimedOut, not an error, so HandleExecute passes it on as it is.
  if (auto r = queue->receive(ctx)) return std::move(*r);
  kavrinoHarnessExecuteResponse timedOut;
  timedOut.RequestID = *id;
  timedOut.ExitCode = 124;
  std::string why = ctx->err() ? ctx->err()->text() : base::Context::canceledError().text();
  timedOut.Error = why;
  timedOut.Stderr = why;
  timedOut.TimedOut = true;
  return timedOut;
}

void HandleExecuteMethodNotAllowed(ResponseWriter& w, const Request&, std::string_view allow) {
  base::net::methodNotAllowed(w, allow, "method not allowed");
}

void HandleExecute(ResponseWriter& w, Request& r) {
  // OPTIONS says nothing and changes nothing, so it is answered before any other check.
  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    return;
  }
  if (r.method != "POST") return HandleExecuteMethodNotAllowed(w, r, kHandleExecuteMethods);
  // The refusals from here on come before the body is read, so a caller that fails them costs no
  // body memory. Browsers attach Origin to a cross-site POST, which is how a web page is told from
  // a local tool.
  if (r.headers.has("Origin")) {
    base::net::writeText(w, 403, "browser access forbidden");
    return;
  }
  if (!isLoopbackRequest(r)) {
    base::net::writeText(w, 403, "forbidden");
    return;
  }
  if (!localapi::localAPIRequestAuthentication(&r).first) {
    w.header().set("WWW-Authenticate", "KavrinoLocal");
    base::net::writeText(w, 401, "local authentication required");
    return;
  }
  auto body = r.readBody(kMaxBodyBytes);
  if (!body) {
    base::net::writeText(w, 400, "invalid request");
    return;
  }
  auto req = decodeExecuteRequest(*body);
  if (!req) {
    base::net::writeText(w, 400, "invalid request");
    return;
  }
  // Each value has two accepted names; Cmd and CWD count only when Command and Workdir are empty.
  std::string command = req->Command.empty() ? req->Cmd : req->Command;
  std::string workdir = req->Workdir.empty() ? req->CWD : req->Workdir;
  if (base::trimSpace(command).empty()) {
    base::net::writeText(w, 400, "command is required");
    return;
  }
  int64_t timeoutMS = effectiveTimeoutMS(req->TimeoutMS, req->YieldTimeMS);
  int64_t outputBytes = effectiveOutputBytes(req->MaxOutputBytes, req->MaxOutputTokens);
  workdir = ResolveWorkdir(base::trimSpace(workdir).empty() ? base::tempDir() : workdir);

  // One second more than the desktop was given, so 30000 waits 31000 ms, leaving time for its own
  // timed-out result to arrive before this side gives up.
  std::chrono::milliseconds wait(timeoutMS + 1000);
  {
    std::lock_guard lock(gHooksMu);
    if (gWaitOverride) wait = *gWaitOverride;
  }
  // Built on the request's own context, so the wait is tied to the request as well as to the time
  // limit.
  auto ctx = base::Context::withTimeout(r.ctx, wait);
  auto result = executeKavrinoHarnessViaRenderer(ctx, command, workdir, timeoutMS, outputBytes);
  // Once a command has been accepted, failures travel inside the JSON under status 200; callers
  // must look at ExitCode and Error, not at the HTTP status.
  kavrinoHarnessExecuteResponse resp = result ? std::move(*result) : failureResponse(result.error().text());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(encodeExecuteResponse(resp) + "\n");
}

// Returns true when the frame was a harness message and has been dealt with; false leaves it to
// the caller, as with frames that do not decode or have another type.
bool HandleWebSocketMessage(std::string_view message, const ReplyFn& reply) {
  // Most frames are prompts; only a frame that names a harness type (possibly through
  // an escape) is worth reading.
  if (message.find("kavrino_harness_") == std::string_view::npos && message.find("\\u") == std::string_view::npos) {
    return false;
  }
  auto decoded = decodeWSMessage(message);
  if (!decoded) return false;
  kavrinoHarnessWSMessage& m = *decoded;
  if (m.Type == "kavrino_harness_response") {
    completeKavrinoHarnessRequest(m);
    return true;
  }
  if (m.Type != "kavrino_harness_fs_request") return false;
  // File access is tied to a running command: the id must belong to an execute call still waiting.
  // The task owns its copies of reply and the message, because it may run after this function has
  // returned.
  if (isPendingKavrinoHarnessRequest(m.RequestID)) {
    fsRequestPool().submit([reply, m = std::move(m)] { answerFSRequest(reply, m); });
  } else {
    fsRequestPool().submit([reply, refusal = fsRefusal(m, "no active harness request")] {
      writeKavrinoHarnessFSResponse(reply, refusal);
    });
  }
  return true;
}

}  // namespace kavrino::harness
