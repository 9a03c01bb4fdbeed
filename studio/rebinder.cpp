/*
 * Keeps a record of which process holds the Studio hub's port and runs one background task that
 * retries the bind until it succeeds or shutdown stops it. The task paces its attempts by the
 * injected clock, makes or refreshes the record as it goes, and on success publishes the new hub
 * and clears the record. Shutdown first stops the task, then closes publishing and shuts down
 * whichever hub is live. gRebinderMu or gPublishMu may be held while gRecordMu is taken, never the
 * other way round.
 */
#include "studio/rebinder.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/net/addr.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"
#include "internal/studiomcp/proxy.h"
#include "platform/process_inspect.h"

namespace kavrino::studio {
namespace {

using namespace std::chrono_literals;

constexpr auto kBindRetryInterval = 1s;
constexpr auto kOwnerCheckInterval = 60s;
// The holder is checked every 60 s, but a port lookup runs only on every tenth check, about every
// 10 minutes, unless the recorded process has exited.
constexpr int kOwnerRefreshEvery = 10;
constexpr auto kErrorLogInterval = 30min;
constexpr auto kSummaryInterval = 30min;
constexpr auto kLookupBound = 5s;
constexpr auto kStopWait = 2s;
constexpr auto kLateProxyClose = 1s;
// How often the task looks at the clock; the clock, not this, paces the attempts.
constexpr auto kTickPoll = 20ms;

std::mutex gRecordMu;
std::optional<studioProxyUnavailableInfo> gRecord;  // guarded by gRecordMu

// Limits port lookups to one at a time. A lookup that outlives its caller's 5 s wait keeps this
// set until it ends, so blocked lookups cannot pile up.
std::atomic<bool> gLookupRunning{false};

struct Rebinder {
  std::string addr;
  std::string port;
  platform::processStartMicros ownerStart = 0;  // rebinder task only, after start
  int slowTicks = 0;
  base::OneShotEvent stop;
  base::OneShotEvent done;
};
std::mutex gRebinderMu;
std::shared_ptr<Rebinder> gRebinder;  // guarded by gRebinderMu

std::mutex gPublishMu;
bool gShuttingDown = false;  // guarded by gPublishMu

std::string roundedDuration(std::chrono::steady_clock::duration d) {
  return base::goDuration(std::chrono::round<std::chrono::seconds>(d));
}

void noteOwnerStart(Rebinder& r) {
  // Cleared first, so a failed query cannot leave the previous holder's start time paired with a
  // new pid; 0 means unknown.
  r.ownerStart = 0;
  int pid = recordedStudioProxyOwnerPID();
  if (pid <= 0) return;
  if (auto t = platform::currentProcessOps().startTime(pid)) r.ownerStart = *t;
}

// A pid can be reused, so the start time decides: recorded 7 and now 8 means another process has
// the pid. Without a recorded start, or on an error other than process-gone, the answer is false.
bool recordedOwnerExited(const Rebinder& r) {
  int pid = recordedStudioProxyOwnerPID();
  if (pid <= 0 || r.ownerStart == 0) return false;
  auto t = platform::currentProcessOps().startTime(pid);
  if (t) return *t != r.ownerStart;
  return t.error().is(platform::errProcessGone());
}

void maybeRefreshOwner(Rebinder& r) {
  if (!studioProxyUnavailableRecorded()) return;
  if (!recordedOwnerExited(r)) {
    if (++r.slowTicks % kOwnerRefreshEvery != 0) return;
  }
  refreshStudioProxyUnavailable(r.port);
  noteOwnerStart(r);
}

// The shutdown flag and the publication share one lock, so no hub becomes live after shutdown has
// looked for one. On false the caller still holds a listening proxy and must close it.
bool publishRebound(const std::shared_ptr<studiomcp::Proxy>& proxy) {
  std::lock_guard lock(gPublishMu);
  if (gShuttingDown) return false;
  studiomcp::setCurrentStudioMCPProxy(proxy);
  clearStudioProxyUnavailable();
  return true;
}

void runRebinder(const std::shared_ptr<Rebinder>& r) {
  const auto& clock = base::clock();
  auto started = clock.steadyNow();
  auto lastOwnerCheck = started;
  auto lastSummary = started;
  std::optional<std::chrono::steady_clock::time_point> lastErrorLog;
  std::string lastOtherError;
  int attempts = 0;
  auto proxy = studiomcp::Proxy::New(r->addr);
  auto nextAttempt = started + kBindRetryInterval;
  bool bound = false;
  while (!bound) {
    if (r->stop.waitFor(kTickPoll)) break;
    auto now = clock.steadyNow();
    if (now < nextAttempt) continue;
    // Counted from now, not from the missed deadline, so a clock that jumps 10 s ahead causes one
    // attempt rather than ten.
    nextAttempt = now + kBindRetryInterval;
    ++attempts;
    auto s = proxy->Start();
    if (s) {
      bound = true;
      break;
    }
    if (!isStudioProxyPortHeld(s.error())) {
      lastOtherError = s.error().text();
      if (!lastErrorLog || now - *lastErrorLog >= kErrorLogInterval) {
        lastErrorLog = now;
        KLOG("[STUDIO MCP] proxy rebind on {} failed: {} (still retrying; further errors are summarized every {})",
             r->addr, lastOtherError, base::goDuration(kErrorLogInterval));
      }
    } else if (!studioProxyUnavailableRecorded()) {
      markStudioProxyUnavailableRetrying(r->port);
      noteOwnerStart(*r);
      lastOwnerCheck = now;
    }
    if (now - lastOwnerCheck >= kOwnerCheckInterval) {
      maybeRefreshOwner(*r);
      lastOwnerCheck = now;
    }
    if (now - lastSummary >= kSummaryInterval) {
      lastSummary = now;
      if (!lastOtherError.empty()) {
        KLOG("[STUDIO MCP] proxy port {} still unavailable after {} ({} attempts; last other error: {}); still retrying",
             r->port, roundedDuration(now - started), attempts, lastOtherError);
      } else {
        KLOG("[STUDIO MCP] proxy port {} still held after {} ({} attempts); still retrying", r->port,
             roundedDuration(now - started), attempts);
      }
    }
  }
  if (bound) {
    // Shutdown may begin between the bind and this call; a refused hub is then closed here, with 1
    // s to do it, because it was never published for shutdown to find.
    if (publishRebound(proxy)) {
      KLOG("[STUDIO MCP] acquired proxy port {} after {} blocked ({} attempts); Roblox Studio and playtest input can "
           "connect now",
           r->port, roundedDuration(clock.steadyNow() - started), attempts);
    } else {
      (void)proxy->Shutdown(base::Context::withTimeout(base::Context::background(), kLateProxyClose));
    }
  }
  {
    std::lock_guard lock(gRebinderMu);
    if (gRebinder == r) gRebinder.reset();
  }
  // Fired last, so whoever waits on it knows that publishing and the release of the slot are
  // finished.
  r->done.fire();
}

void stopStudioProxyRebinder(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Rebinder> r;
  {
    std::lock_guard lock(gRebinderMu);
    // Only the pointer is copied under the lock. The task needs the same lock before it fires
    // done, so waiting with it held would run into the timeout.
    r = gRebinder;
  }
  if (!r) return;
  r->stop.fire();
  if (!r->done.waitFor(timeout)) {
    KLOG("[STUDIO MCP] proxy rebind loop did not stop within {}", base::goDuration(timeout));
  }
}

studioProxyUnavailableInfo freshRecord(const std::string& port) {
  studioProxyUnavailableInfo info;
  info.Port = base::trimSpaceCopy(port);
  info.Since = base::clock().wallNow();
  auto owner = studioProxyPortOwnerBounded(info.Port);
  info.Owner = owner.name;
  info.OwnerPID = owner.pid;
  return info;
}

}  // namespace

Hooks& hooks() {
  static Hooks h = [] {
    Hooks d;
    d.readUserMCPServers = [] { return std::vector<UserMCPServer>(); };
    return d;
  }();
  return h;
}

base::Json toJson(const studioProxyUnavailableInfo& info) {
  base::Json j = base::Json::object();
  j["port"] = info.Port;
  if (!info.Owner.empty()) j["owner"] = info.Owner;
  if (info.OwnerPID != 0) j["owner_pid"] = info.OwnerPID;
  j["since"] = base::rfc3339UTC(std::chrono::floor<std::chrono::seconds>(info.Since));
  if (!info.ConfiguredServer.empty()) j["configured_server"] = info.ConfiguredServer;
  if (info.Retrying) j["retrying"] = true;
  return j;
}

std::string executableImageName(std::string_view path) {
  std::string s = base::trimSpaceCopy(path);
  // A matched pair needs two characters, so a lone quote falls to the next branch and leaves an
  // empty name. A stray quote on one side is dropped as well.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  else if (!s.empty() && s.front() == '"') s.erase(0, 1);
  else if (!s.empty() && s.back() == '"') s.pop_back();
  s = base::trimSpaceCopy(s);
  if (auto cut = s.find_last_of("/\\"); cut != std::string::npos) s = s.substr(cut + 1);
  return s;
}

portOwner studioProxyPortOwnerBounded(const std::string& port) {
  bool expected = false;
  if (!gLookupRunning.compare_exchange_strong(expected, true)) return {};
  struct Shared {
    std::mutex mu;
    portOwner answer;
    base::OneShotEvent done;
  };
  // Shared ownership lets a lookup that overruns still write its answer after the caller has left.
  auto shared = std::make_shared<Shared>();
  auto lookup = base::startDetached("the port owner lookup", [shared, port] {
    portOwner out;
    const auto& ops = platform::currentProcessOps();
    auto pids = ops.listeningPIDs(port);
    if (pids && !pids->empty()) {
      // The first listening pid that yields a name wins, taken from its executable path or else
      // from its first command-line element. If none does, the first pid is reported without a
      // name.
      for (int pid : *pids) {
        std::string name;
        if (auto exe = ops.executablePath(pid)) name = executableImageName(*exe);
        if (name.empty()) {
          if (auto args = ops.commandLine(pid); args && !args->empty()) name = executableImageName((*args)[0]);
        }
        if (!name.empty()) {
          out.name = name;
          out.pid = pid;
          break;
        }
      }
      if (out.name.empty()) out.pid = pids->front();
    }
    out.answered = true;
    {
      std::lock_guard lock(shared->mu);
      shared->answer = out;
    }
    shared->done.fire();
    gLookupRunning.store(false);
  });
  if (!lookup) {
    // The task that would have cleared the flag never ran, so it is cleared here; otherwise every
    // later lookup would return empty at once.
    gLookupRunning.store(false);
    return {};
  }
  if (!shared->done.waitFor(kLookupBound)) {
    KLOG("[STUDIO MCP] looking up who holds port {} did not finish within {}; owner reported as unknown", port,
         base::goDuration(kLookupBound));
    return {};
  }
  std::lock_guard lock(shared->mu);
  return shared->answer;
}

void noteStudioProxyUnavailable(const std::string& port) {
  auto info = freshRecord(port);
  {
    std::lock_guard lock(gRecordMu);
    gRecord = info;
  }
  KLOG("[STUDIO MCP] proxy port {} is held by {} (pid {}); playtest input is unavailable until it is freed", info.Port,
       base::goQuote(info.Owner), info.OwnerPID);
}

void markStudioProxyUnavailableRetrying(const std::string& port) {
  // An existing record keeps its Since and owner. The record may be cleared again before the lock
  // below is taken, hence the second test.
  if (!studioProxyUnavailableRecorded()) noteStudioProxyUnavailable(port);
  std::lock_guard lock(gRecordMu);
  if (gRecord) gRecord->Retrying = true;
}

void refreshStudioProxyUnavailable(const std::string& port) {
  auto owner = studioProxyPortOwnerBounded(base::trimSpaceCopy(port));
  std::lock_guard lock(gRecordMu);
  // The record may have been cleared during the lookup; a refresh must not bring it back.
  if (!gRecord) return;
  if (owner.name != gRecord->Owner || owner.pid != gRecord->OwnerPID) {
    KLOG("[STUDIO MCP] proxy port {} is now held by {} (pid {}), was {} (pid {})", gRecord->Port,
         base::goQuote(owner.name), owner.pid, base::goQuote(gRecord->Owner), gRecord->OwnerPID);
  }
  gRecord->Owner = owner.name;
  gRecord->OwnerPID = owner.pid;
}

bool studioProxyUnavailableRecorded() {
  std::lock_guard lock(gRecordMu);
  return gRecord.has_value();
}

int recordedStudioProxyOwnerPID() {
  std::lock_guard lock(gRecordMu);
  return gRecord ? gRecord->OwnerPID : 0;
}

void clearStudioProxyUnavailable() {
  std::lock_guard lock(gRecordMu);
  gRecord.reset();
}

std::optional<studioProxyUnavailableInfo> currentStudioProxyUnavailable() {
  std::optional<studioProxyUnavailableInfo> copy;
  {
    std::lock_guard lock(gRecordMu);
    copy = gRecord;
  }
  // Filled in on the copy after the lock is released, so a slow hook does not block other users of
  // the record.
  if (copy) copy->ConfiguredServer = configuredRobloxStudioMCPServer(hooks().readUserMCPServers());
  return copy;
}

bool isStudioProxyPortHeld(const base::Error& err) { return base::net::isAddrAlreadyInUse(err); }

bool isRobloxStudioMCPLaunch(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  s = base::toLowerAscii(s);
  if (s.find("studiomcp") != std::string::npos) return true;
  // The name mcp.bat is not enough by itself; the path must also mention roblox.
  // C:\Users\me\Roblox\mcp.bat counts, C:/tools/mcp.bat does not.
  return executableImageName(s) == "mcp.bat" && s.find("roblox") != std::string::npos;
}

std::string configuredRobloxStudioMCPServer(const std::vector<UserMCPServer>& servers) {
  for (const auto& s : servers) {
    if (!s.enabled || s.type == "http" || !s.preset.empty()) continue;
    bool launch = isRobloxStudioMCPLaunch(s.command);
    // Arguments are checked as well, because a shell may launch the script, as in cmd with /c and
    // the path of mcp.bat.
    for (const auto& a : s.args) launch = launch || isRobloxStudioMCPLaunch(a);
    if (launch) return s.name;
  }
  return {};
}

void startStudioProxyRebinder(const std::string& addr, bool held) {
  auto port = base::net::extractPort(addr);
  if (!port) {
    KLOG("[STUDIO MCP] not retrying proxy bind on {}: {}", base::goQuote(addr), port.error().text());
    return;
  }
  std::lock_guard lock(gRebinderMu);
  // The lock stays held until the launch, so two callers cannot both find the slot empty, and a
  // task that ends quickly cannot clear it before this function is done.
  if (gRebinder) return;
  auto r = std::make_shared<Rebinder>();
  r->addr = addr;
  r->port = *port;
  gRebinder = r;
  if (held) {
    markStudioProxyUnavailableRetrying(*port);
    KLOG("[STUDIO MCP] proxy port {} is held by another program; retrying the bind every {} until it is free (the "
         "other program is never stopped)",
         *port, base::goDuration(kBindRetryInterval));
  } else {
    KLOG("[STUDIO MCP] proxy bind on {} failed; retrying every {}", addr, base::goDuration(kBindRetryInterval));
  }
  noteOwnerStart(*r);
  // Without its task the bind is not retried now; a later failure tries again.
  if (!base::startDetachedOrLog("[STUDIO MCP]", "the proxy rebinder", [r] { runRebinder(r); })) gRebinder.reset();
}

base::Status shutdownStudioMCPProxy(const base::ContextPtr& ctx) {
  std::chrono::nanoseconds bound = kStopWait;
  if (ctx) {
    // The wait is the smaller of 2 s and the time left: 500 ms left gives 500 ms, and an expired
    // context gives zero.
    if (auto left = ctx->remaining(); left && *left < bound) bound = std::max(*left, std::chrono::nanoseconds::zero());
  }
  stopStudioProxyRebinder(bound);
  studiomcp::LiveProxyPtr live;
  {
    std::lock_guard lock(gPublishMu);
    // Setting the flag and reading the live hub under one lock leaves two outcomes: a hub
    // published earlier is seen here and shut down, or a later one is refused and closed by its
    // own task.
    gShuttingDown = true;
    live = studiomcp::currentStudioMCPProxy();
  }
  if (!live) return {};
  return live->shutdown(ctx);
}

}  // namespace kavrino::studio
