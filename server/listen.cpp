/*
 * Opens the main server's loopback listeners and starts the Studio MCP proxy, and can end a stale
 * process of the same install that still holds the port. A bind that fails with "address in use"
 * leads to killProcessesListeningOnPort, which probes /health once, has verifyStaleKavrinoListener
 * judge each listener, and sends signals only if all of them pass. The bind is then tried again.
 * The proxy follows the same path through replaceable functions, with planStudioMCPProxy choosing
 * its address and whether recovery is permitted. Where proof is missing, the listener is left
 * running and the start fails or goes on without the proxy.
 */
#include "server/listen.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/quote.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/executable.h"
#include "server/helper_copy.h"
#include "base/net/addr.h"
#include "base/thread.h"
#include "server/port.h"
#include "server/process_guard.h"

namespace kavrino::server {
namespace {

constexpr auto kHealthProbeTimeout = std::chrono::milliseconds(1500);
constexpr size_t kHealthProbeBodyLimit = 1 << 20;
// Used twice: as the wait after ending the listeners and as the gap between new bind attempts.
// With the 10 second limit below, that allows about 33 attempts.
constexpr auto kRebindPause = std::chrono::milliseconds(300);
constexpr auto kRebindWait = std::chrono::seconds(10);

// Joins with single spaces and no quoting, which is enough for messages but cannot be split back
// into arguments. Callers pass a command line that has already been redacted.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// Reads one identity member; a member of the wrong type fails like a decoder would.
template <class T>
base::Status readMember(const base::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  // A missing or null member is not an error: `out` keeps the value it had, and the checks in
  // verifyStaleKavrinoListener deal with an empty one.
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::fail(fmt::format("identity.{}: not a string", key));
    out = it->template get<std::string>();
  } else {
    // Accepts whole numbers only; a pid sent as "12" or 12.5 makes the entire identity unusable.
    if (!it->is_number_integer()) return base::fail(fmt::format("identity.{}: not an integer", key));
    out = it->template get<T>();
  }
  return {};
}


}  // namespace

// Decides whether a busy port may be taken back at all. The comparison is on the trimmed text, and
// the expected port depends on whether this process is the helper background server, so neither
// kind of server recovers the other's port.
bool portRecoveryAllowedForMainServer(const std::string& rawPort) {
  std::string port = base::trimSpaceCopy(rawPort);
  if (port.empty()) return false;
  std::string testPort = base::env::trimmed("KAVRINO_RECOVERY_PORT_FOR_TESTING");
  if (!testPort.empty() && port == testPort) return true;
  return port == (isHelperBackgroundServer() ? kHelperBackgroundServerPort : kMainServerPort);
}

// Asks whatever listens on the port who it is. Failures of every kind come back as an error, which
// killProcessesListeningOnPort treats as "no identity" and not as a reason to stop; the stricter
// process checks then apply.
base::Result<procidentity::Identity> probeHealthIdentity(const std::string& port) {
  base::net::ClientRequest req;
  req.url = "http://127.0.0.1:" + port + "/health";
  req.timeout = kHealthProbeTimeout;
  req.maxBodyBytes = kHealthProbeBodyLimit;
  auto resp = base::net::fetch(req);
  if (!resp) {
    // A reply over the size limit is reported as a decode failure, since its body was never
    // complete enough to parse.
    if (resp.error().kind() == "too_large") return base::fail(base::wrap(resp.error(), "health probe: decode"));
    return base::fail(base::wrap(resp.error(), "health probe"));
  }
  if (resp->status != 200) return base::fail(fmt::format("health probe: HTTP {}", resp->status));
  auto body = base::parseJson(resp->body);
  if (!body) return base::fail(base::wrap(body.error(), "health probe: decode"));
  if (!body->is_object()) return base::fail("health probe: decode: reply is not a JSON object");
  auto it = body->find("identity");
  if (it == body->end() || it->is_null()) {
    return base::fail("health response has no identity (pre-identity build or not Kavrino)");
  }
  if (!it->is_object()) return base::fail("health probe: decode: identity is not a JSON object");
  procidentity::Identity id;
  // The braced list runs all five reads, in order, before the loop looks at them. The first
  // failure is the one returned, and the partly filled identity is dropped.
  for (auto s : {readMember(*it, "app", id.App), readMember(*it, "role", id.Role), readMember(*it, "pid", id.PID),
                 readMember(*it, "userdata_hash", id.UserDataHash), readMember(*it, "port", id.Port)}) {
    if (!s) return base::fail(base::wrap(s.error(), "health probe: decode"));
  }
  return id;
}

// Decides whether one listener may be ended. Success carries the reason for the log, and an error
// says why the process must be left alone. With an identity, the reply itself is checked against
// this install and the listener list; without one, the executable, arguments and environment of
// the process have to prove the same.
base::Result<std::string> verifyStaleKavrinoListener(const platform::processOps& ops, const std::string& port, int pid,
                                                     const std::vector<int>& listenerPIDs,
                                                     const std::optional<procidentity::Identity>& identity,
                                                     const base::Error* probeError) {
  // To kill(), zero and negative numbers mean process groups, so they must never get as far as a
  // signal. The process's own pid is refused as well.
  if (pid <= 0 || pid == ::getpid()) return base::fail(fmt::format("refusing pid {}", pid));

  if (identity) {
    if (identity->App != "kavrino-ruroz") {
      return base::fail(
          fmt::format("identity app {} is not {}", base::goQuote(identity->App), base::goQuote("kavrino-ruroz")));
    }
    std::string ours = procidentity::CurrentUserDataHash();
    // Two empty hashes would compare equal without proving anything, so an empty one on either
    // side counts as a mismatch.
    if (ours.empty() || identity->UserDataHash.empty() || identity->UserDataHash != ours) {
      return base::fail(fmt::format("identity user-data hash {} does not match ours {}",
                                    base::goQuote(identity->UserDataHash), base::goQuote(ours)));
    }
    if (std::find(listenerPIDs.begin(), listenerPIDs.end(), identity->PID) == listenerPIDs.end()) {
      return base::fail(fmt::format("identity pid {} is not a listener on port {} ({})", identity->PID, port,
                                    base::goList(listenerPIDs)));
    }
    // One reply vouches for one process only. With listeners 100 and 200 and an identity naming
    // 100, pid 100 passes but 200 is refused here, and the caller then ends neither.
    if (identity->PID != pid) {
      return base::fail(fmt::format("identity pid {} differs from listener pid {}", identity->PID, pid));
    }
    return fmt::format("identity role={} pid={} same user data", identity->Role, identity->PID);
  }

  const std::string probe = probeError != nullptr ? probeError->text() : std::string();
  // Decided before the process is looked at: on this port even a matching executable does not make
  // up for a missing identity.
  if (base::trimSpaceCopy(port) == kStudioMCPProxyDefaultPort) {
    return base::fail(
        fmt::format("no identity ({}) on the Studio proxy port {}; identity-less listeners there are never terminated",
                    probe, port));
  }
  auto own = platform::currentExecutablePath();
  if (!own) return base::fail(base::wrap(own.error(), "resolve own executable"));
  auto exe = ops.executablePath(pid);
  if (!exe) {
    return base::fail(base::wrap(exe.error(), fmt::format("no identity ({}) and executable unreadable", probe)));
  }
  // Server processes may run from the executable or from the helper copy beside it, so both paths
  // count as this install.
  if (!platform::sameExecutablePath(*exe, *own) && !platform::sameExecutablePath(*exe, helperCopyPath(*own))) {
    return base::fail(fmt::format("no identity ({}) and executable {} is not this install ({})", probe,
                                  base::goQuote(*exe), base::goQuote(*own)));
  }
  auto args = ops.commandLine(pid);
  if (!args) {
    return base::fail(base::wrap(args.error(), fmt::format("no identity ({}) and command line unreadable", probe)));
  }
  // An MCP stdio process runs the same executable and so passes the test above, but it serves an
  // agent host and must not be ended.
  if (isExternalMCPCommandLine(*args)) {
    return base::fail(
        fmt::format("listener is an MCP stdio process ({})", base::goQuote(joinArgs(redactCommandLineForLog(*args)))));
  }
  for (const auto& a : *args) {
    auto t = base::trimSpace(a);
    // Whole arguments are compared after trimming, so a longer option that merely begins with
    // --helper does not match.
    if (t == "--helper" || t == "--helper-worker" || t == "--helper-supervisor") {
      return base::fail(fmt::format("listener is a helper/background-server role process ({})",
                                    base::goQuote(joinArgs(redactCommandLineForLog(*args)))));
    }
  }
  // Without an identity, only the environment tells which user data the copy serves: a
  // copy of this install for another folder belongs to someone else's session.
  auto env = ops.environment(pid);
  if (!env) {
    return base::fail(base::wrap(env.error(), fmt::format("no identity ({}) and environment unreadable", probe)));
  }
  std::string ours = procidentity::CurrentUserDataHash();
  // Works out the other process's user-data folder from its own environment and hashes it, giving
  // a value comparable with ours. If either hash is empty the listener is refused.
  std::string theirs = procidentity::UserDataHash(userDataDirFromEnvironment(*env));
  if (ours.empty() || theirs.empty() || ours != theirs) {
    return base::fail(fmt::format("no identity ({}) and user-data hash {} does not match ours {}", probe,
                                  base::goQuote(theirs), base::goQuote(ours)));
  }
  return fmt::format("legacy: no identity ({}); executable {} is this install", probe, base::goQuote(*exe));
}

// Ends the listeners on a port in strict order: list them, note their start times, probe, verify
// every one, and only then terminate. A refusal at any point before the last step leaves all of
// them running.
base::Status killProcessesListeningOnPort(const std::string& port) {
  const platform::processOps& ops = platform::currentProcessOps();
  auto pids = ops.listeningPIDs(port);
  if (!pids) return base::fail(pids.error());
  // An empty list is a failure, not a free port: the bind was refused, yet no holder can be named,
  // so there is nothing to verify.
  if (pids->empty()) return base::fail(fmt::format("no external listener found on port {}", port));

  // Pid numbers are reused, so a pid identifies a process only together with its start time. The
  // times are read before the probe and the checks, so that terminateVerifiedPID gets the start
  // time of the process that was listed. starts[i] belongs to (*pids)[i].
  std::vector<platform::processStartMicros> starts;
  for (int pid : *pids) {
    auto start = ops.startTime(pid);
    if (!start) {
      KLOG("[PORT-RECOVERY] NOT killing pid {} on port {}: start time unreadable: {}", pid, port, start.error().text());
      return base::fail(
          base::wrap(start.error(), fmt::format("listener pid {} on port {}: start time unreadable", pid, port)));
    }
    starts.push_back(*start);
  }

  std::optional<procidentity::Identity> identity;
  std::optional<base::Error> probeError;
  // Probed once for the port, not per pid; exactly one of identity and probeError is set
  // afterwards.
  if (auto probed = probeHealthIdentity(port)) {
    identity = *probed;
  } else {
    probeError = probed.error();
  }

  // Kept apart from the terminating loop below so that a refusal of the last pid still spares the
  // first.
  for (int pid : *pids) {
    auto reason = verifyStaleKavrinoListener(ops, port, pid, *pids, identity, probeError ? &*probeError : nullptr);
    if (!reason) {
      KLOG("[PORT-RECOVERY] NOT killing pid {} on port {}: {}", pid, port, reason.error().text());
      return base::fail(base::wrap(
          reason.error(), fmt::format("listener pid {} on port {} is not a verified stale Kavrino helper", pid, port)));
    }
    KLOG("[PORT-RECOVERY] pid {} on port {} verified: {}", pid, port, *reason);
  }

  for (size_t i = 0; i < pids->size(); ++i) {
    // Stops at the first failure; listeners ended before it stay ended, and the caller does not
    // try the port again.
    if (auto s = terminateVerifiedPID(ops, (*pids)[i], starts[i], "stale listener on port " + port); !s) return s;
  }
  std::this_thread::sleep_for(kRebindPause);
  return {};
}

// Binds an address and, if it is taken, tries once to clear the port of a stale listener. Success
// on the first attempt involves no probe and no process lookup.
base::Result<listenerPtr> listenWithPortRecoveryNetwork(std::string_view network, const std::string& address,
                                                        const base::net::ServerOptions& options) {
  // The network name is only validated; the address family follows from the host in the address.
  if (network != "tcp4" && network != "tcp6") return base::fail(fmt::format("unsupported network {}", network));
  auto hp = base::net::splitHostPort(address);
  if (!hp) return base::fail(hp.error());
  auto first = base::net::HttpServer::listen(hp->host, hp->port, options);
  if (first) return std::move(*first);
  // Refers into `first`, which therefore has to stay alive and unmoved for the rest of the
  // function; failWith reads it too.
  const base::Error& bindErr = first.error();
  // Recovery can only help against an occupied port. Other failures, such as a missing permission,
  // go back unchanged.
  if (!isAddrAlreadyInUse(bindErr)) return base::fail(bindErr);
  // The bind error stays the cause so that callers still see EADDRINUSE.
  auto failWith = [&](std::string text) {
    return base::fail(base::Error(std::move(text)).withErrno(bindErr.sysErrno()));
  };

  auto port = extractPort(address);
  if (!port) {
    return failWith(
        fmt::format("listen on {} failed: {} (extract port: {})", address, bindErr.text(), port.error().text()));
  }
  if (!portRecoveryAllowedForMainServer(*port)) {
    return failWith(fmt::format("listen on {} failed: {} (port recovery only runs for the default server port)",
                                address, bindErr.text()));
  }
  KLOG("[PORT-RECOVERY] Main server port {} is occupied; checking whether it is a stale helper of this user data",
       *port);
  if (auto cleaned = killProcessesListeningOnPort(*port); !cleaned) {
    return failWith(
        fmt::format("listen on {} failed: {} (cleanup failed: {})", address, bindErr.text(), cleaned.error().text()));
  }
  // The ended holder lets go of the port only once it has fully exited, which a large
  // process on a loaded machine can take seconds to do: the bind is tried again meanwhile.
  auto second = base::net::HttpServer::listen(hp->host, hp->port, options);
  // Retries only while the port is still in use, so a different error ends the loop at once. The
  // time is checked before each pause, so the final attempt may fall slightly after the limit.
  for (auto until = std::chrono::steady_clock::now() + kRebindWait;
       !second && isAddrAlreadyInUse(second.error()) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(kRebindPause);
    second = base::net::HttpServer::listen(hp->host, hp->port, options);
  }
  // The error number here comes from the latest attempt, since the first bind error no longer
  // describes the situation.
  if (!second) {
    return base::fail(base::Error(fmt::format("listen on {} failed after recovery: {}", address, second.error().text()))
                          .withErrno(second.error().sysErrno()));
  }
  KLOG("[PORT-RECOVERY] Successfully recovered main server listener on {}", address);
  return std::move(*second);
}

base::Result<loopbackListeners> listenMainServerLoopbacks(const std::string& rawPort,
                                                          const base::net::ServerOptions& options) {
  std::string port = base::trimSpaceCopy(rawPort);
  if (port.empty()) return base::fail("main server port is empty");
  auto v4 = listenWithPortRecoveryNetwork("tcp4", "127.0.0.1:" + port, options);
  if (!v4) return base::fail(v4.error());
  loopbackListeners out;
  out.v4 = std::move(*v4);
  // With port "0" the system picks a number for IPv4, say 49321, and IPv6 must then ask for 49321
  // as well; passing "0" again would give the two listeners different ports.
  if (port == "0") {
    if (out.v4->port() <= 0) {
      out.v4->close();
      return base::fail("resolve selected main server port: no port bound");
    }
    port = std::to_string(out.v4->port());
  }
  std::string v6Address = "[::1]:" + port;
  // A plain bind without recovery: no process is ended for the sake of the optional listener.
  auto v6 = base::net::HttpServer::listen("::1", port, options);
  if (!v6) {
    KLOG("Warning: IPv6 loopback listener unavailable on {}: {}; continuing on {}", v6Address, v6.error().text(),
         out.v4->address());
    return out;
  }
  out.v6 = std::move(*v6);
  return out;
}

// Serves on both loopbacks and blocks until the IPv4 server stops; its result is the result of the
// call, while trouble on IPv6 is only logged.
base::Status serveHTTPOnLoopbacksWithPortRecovery(const std::string& port, base::net::Handler handler,
                                                  const std::function<void(const std::string&)>& onPortChosen,
                                                  const base::net::ServerOptions& options) {
  auto listeners = listenMainServerLoopbacks(port, options);
  if (!listeners) return base::fail(listeners.error());
  auto& [v4, v6] = *listeners;
  // Both binds are done by now, so connections to the announced port are accepted by the system
  // even before serve() runs.
  if (base::trimSpaceCopy(port) == "0" && onPortChosen) onPortChosen(std::to_string(v4->port()));

  std::thread v6Task;
  if (v6) {
    // The thread holds a bare pointer to the IPv6 server, which `listeners` owns, so it must be
    // joined before this function returns. The handler is copied for it.
    auto started = base::startThread("the IPv6 loopback server", [server = v6.get(), handler] {
      // serve() returns no error when the server was closed on purpose.
      if (auto s = server->serve(handler); !s) {
        KLOG("Warning: IPv6 loopback server stopped: {}; IPv4 listener remains active", s.error().text());
      }
    });
    if (started) {
      v6Task = std::move(*started);
    } else {
      KLOG("Warning: {}; IPv4 listener remains active", started.error().text());
      // Closing and resetting makes the clean-up below skip a server that was never run.
      v6->close();
      v6.reset();
    }
  }
  auto result = v4->serve(handler);
  // Close has to come before join: it is what makes serve() return in the other thread, and
  // without it the join could wait forever.
  if (v6) v6->close();
  if (v6Task.joinable()) v6Task.join();
  v4->close();
  return result;
}

// ---- Studio MCP proxy placement ----

studioMCPProxyPlan planStudioMCPProxy(const std::string& serverPort, const envLookup& lookupEnv) {
  // The first match wins: a configured address, then the helper background server, then a server
  // on a non-default port, which gets a port picked by the system. Only the last case, the main
  // server on its default port, may recover an occupied proxy port.
  std::string configured = base::trimSpaceCopy(lookupEnv("KAVRINO_STUDIO_MCP_ADDR").value_or(""));
  if (!configured.empty()) return {configured, false, false};
  if (base::trimSpaceCopy(lookupEnv("KAVRINO_HELPER_BACKGROUND_SERVER").value_or("")) == "1") {
    return {std::string(kStudioMCPProxyDefaultAddr), false, false};
  }
  if (base::trimSpaceCopy(serverPort) != kMainServerPort) return {"127.0.0.1:0", false, true};
  return {std::string(kStudioMCPProxyDefaultAddr), true, false};
}

// Function table through which the proxy is started and its state reported. The defaults make each
// start fail with a message and ignore the rest, until the members are replaced.
studioProxyHooks& studioProxyOps() {
  static studioProxyHooks hooks = [] {
    studioProxyHooks h;
    h.start = [](const std::string&) -> base::Result<studioMCPProxyPtr> {
      return base::fail("the Studio MCP proxy is not part of this build");
    };
    h.noteUnavailable = [](const std::string&) {};
    h.clearUnavailable = [] {};
    h.startRebinder = [](const std::string&, bool) {};
    return h;
  }();
  return hooks;
}

studioMCPProxyPtr currentStudioMCPProxy() { return studiomcp::currentStudioMCPProxy(); }
void publishStudioMCPProxy(studioMCPProxyPtr proxy) { studiomcp::setCurrentStudioMCPProxy(std::move(proxy)); }

// Starts the proxy at a fixed address, with one recovery attempt if permitted. The result carries
// the proxy or null, whether another process holds the port, and the address tried; callers use
// the middle value to decide about a later rebind.
studioProxyStart startStudioMCPProxyWithPolicyDetailed(const std::string& address, bool recoveryAllowed) {
  auto& ops = studioProxyOps();
  auto started = ops.start(address);
  if (started) return {*started, false, address};
  if (!isAddrAlreadyInUse(started.error())) {
    KLOG("Warning: failed to start Studio MCP proxy on {}: {}", address, started.error().text());
    return {nullptr, false, address};
  }
  auto port = extractPort(address);
  if (isHelperBackgroundServer() || !recoveryAllowed) {
    KLOG(
        "[PORT-RECOVERY] Studio MCP proxy {} is already owned; not replacing it (recovery not permitted for this "
        "server)",
        address);
    // The helper background server leaves no record of the held port. If the address could not be
    // split, an empty port is noted.
    if (!isHelperBackgroundServer()) ops.noteUnavailable(port ? *port : std::string());
    return {nullptr, true, address};
  }
  if (!port) {
    KLOG("Warning: failed to start Studio MCP proxy on {}: {}", address, started.error().text());
    KLOG("[PORT-RECOVERY] Could not extract port from {}", base::goQuote(address));
    return {nullptr, true, address};
  }
  // Even a caller that permits recovery gets it for the default port alone; a listener on a
  // configured port is never examined.
  if (*port != kStudioMCPProxyDefaultPort) {
    KLOG("[PORT-RECOVERY] Studio MCP proxy {} is occupied; recovery only runs for the default port {}", address,
         kStudioMCPProxyDefaultPort);
    ops.noteUnavailable(*port);
    return {nullptr, true, address};
  }
  KLOG("[PORT-RECOVERY] Studio MCP proxy port {} is occupied; checking whether it is a stale helper of this user data",
       *port);
  if (auto cleaned = killProcessesListeningOnPort(*port); !cleaned) {
    KLOG(
        "[PORT-RECOVERY] Studio MCP proxy on {} not recovered (listener left running); continuing WITHOUT the Studio "
        "MCP proxy: {}",
        address, cleaned.error().text());
    ops.noteUnavailable(*port);
    return {nullptr, true, address};
  }
  // A single new attempt, without the repeated binds of the main server; the pause at the end of
  // killProcessesListeningOnPort is the only time given for the port to come free.
  auto again = ops.start(address);
  if (again) {
    ops.clearUnavailable();
    KLOG("[PORT-RECOVERY] Successfully recovered Studio MCP proxy on {}", address);
    return {*again, false, address};
  }
  KLOG("Warning: failed to start Studio MCP proxy on {} after recovery: {}", address, again.error().text());
  if (isAddrAlreadyInUse(again.error())) {
    ops.noteUnavailable(*port);
    return {nullptr, true, address};
  }
  // The port is no longer held but the start failed for another reason, so no held port is
  // reported.
  return {nullptr, false, address};
}

studioProxyStart startStudioMCPProxyForServerDetailed(const std::string& serverPort) {
  auto plan = planStudioMCPProxy(serverPort, [](const std::string& name) { return base::env::lookup(name); });
  // Fixed addresses go through the recovery policy. A system-picked port cannot be occupied
  // beforehand, so the code below calls start directly.
  if (!plan.ephemeral) return startStudioMCPProxyWithPolicyDetailed(plan.address, plan.recoveryAllowed);
  auto started = studioProxyOps().start(plan.address);
  if (!started) {
    KLOG("Warning: failed to start ephemeral Studio MCP proxy: {}", started.error().text());
    return {nullptr, false, plan.address};
  }
  // The plan's address ends in port 0, so the usable one has to be built from the port the proxy
  // really got.
  std::string address = "127.0.0.1:" + (*started)->port();
  // Children started from now on find this proxy through the variable.
  base::env::set("KAVRINO_STUDIO_MCP_ADDR", address);
  KLOG("[STUDIO MCP] non-default server port {}: using ephemeral Studio MCP proxy {} (default {} untouched)",
       base::goQuote(serverPort), address, kStudioMCPProxyDefaultPort);
  return {*started, false, address};
}

// Tells whether it is worth trying for the proxy port again later. A held port always is; after
// another failure, only the main server's default proxy port qualifies.
bool studioProxyRebindAllowed(const std::string& serverPort, const std::string& address, bool portHeld) {
  if (portHeld) return true;
  auto plan = planStudioMCPProxy(serverPort, [](const std::string& name) { return base::env::lookup(name); });
  if (!plan.recoveryAllowed) return false;
  auto port = extractPort(address);
  return port && *port == kStudioMCPProxyDefaultPort;
}

// Starts the proxy and publishes it on success. On failure it returns null and either leaves a
// rebinder trying for the address, fills in `refusal`, or, where a rebind is not allowed, does
// nothing more.
studioMCPProxyPtr startStudioMCPProxyForServer(const std::string& serverPort, std::string* refusal) {
  auto result = startStudioMCPProxyForServerDetailed(serverPort);
  if (result.proxy) {
    publishStudioMCPProxy(result.proxy);
    return result.proxy;
  }
  if (!isHelperBackgroundServer() && studioProxyRebindAllowed(serverPort, result.address, result.portHeld)) {
    // `refusal` may be null; the holder is then not looked up and the rebinder starts.
    if (auto port = extractPort(result.address); refusal && result.portHeld && port) {
      if (auto foreign = foreignPortHolder(*port)) {
        *refusal = "Studio MCP proxy " + *foreign;
        // Returns before the rebinder is started: with a foreign holder named, the decision passes
        // to the caller.
        return nullptr;
      }
    }
    studioProxyOps().startRebinder(result.address, result.portHeld);
  }
  return nullptr;
}

}  // namespace kavrino::server
