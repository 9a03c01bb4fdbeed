// The server's listeners on the loopback addresses and the recovery of its port from a
// stale copy of itself, plus the start-up placement of the Studio MCP proxy, which is
// protected by the same verification.
//
// A busy port is recovered only for the well-known ports (the server's default, the
// helper background server's), and only when every process listening there is proven
// to be a stale copy of this server for the same user data folder: by the identity its
// /health reports, or, for copies that answer with none, by its executable, its
// arguments and the user data folder it was started for. Anything else is left alone.
//
// Everything here runs on the start-up task; only the published Studio proxy reference
// is read by other tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "internal/procidentity/procidentity.h"
#include "internal/studiomcp/records.h"
#include "platform/process_inspect.h"

namespace kavrino::server {

inline constexpr std::string_view kMainServerPort = "8765";
inline constexpr std::string_view kHelperBackgroundServerPort = "18765";
inline constexpr std::string_view kStudioMCPProxyDefaultPort = "13469";
inline constexpr std::string_view kStudioMCPProxyDefaultAddr = "127.0.0.1:13469";

using listenerPtr = std::unique_ptr<base::net::HttpServer>;

// Serves handler on 127.0.0.1 (with port recovery) and, when possible, on ::1 on the same
// port. Blocks while the IPv4 server runs and returns its error. When port is "0",
// onPortChosen is told the port the kernel chose before serving starts. Both listeners
// take options.
base::Status serveHTTPOnLoopbacksWithPortRecovery(const std::string& port, base::net::Handler handler,
                                                  const std::function<void(const std::string&)>& onPortChosen = {},
                                                  const base::net::ServerOptions& options = {});

struct loopbackListeners {
  listenerPtr v4;
  listenerPtr v6;  // null when IPv6 could not be bound
};
base::Result<loopbackListeners> listenMainServerLoopbacks(const std::string& port,
                                                          const base::net::ServerOptions& options = {});

// network is "tcp4" or "tcp6"; address is "host:port" with a literal host.
base::Result<listenerPtr> listenWithPortRecoveryNetwork(std::string_view network, const std::string& address,
                                                        const base::net::ServerOptions& options = {});

// "8765", or "18765" for the helper background server. Tests name a port from the
// kernel in KAVRINO_RECOVERY_PORT_FOR_TESTING, so they never touch the real ones.
bool portRecoveryAllowedForMainServer(const std::string& port);

using base::net::extractPort;
using base::net::isAddrAlreadyInUse;

// Proves every listener of the port to be a stale copy of this server and ends them all,
// or ends none. Waits 300 ms after the last one so the port can be bound again.
base::Status killProcessesListeningOnPort(const std::string& port);

// The identity record from GET http://127.0.0.1:<port>/health within 1.5 s.
base::Result<procidentity::Identity> probeHealthIdentity(const std::string& port);

// The reason why pid, one of listenerPIDs on port, is a stale copy of this server, or
// the error that says why it is not. probeError is the identity probe's failure when
// identity is absent.
base::Result<std::string> verifyStaleKavrinoListener(const platform::processOps& ops, const std::string& port, int pid,
                                                     const std::vector<int>& listenerPIDs,
                                                     const std::optional<procidentity::Identity>& identity,
                                                     const base::Error* probeError);

// ---- Studio MCP proxy placement ----

struct studioMCPProxyPlan {
  std::string address;
  bool recoveryAllowed = false;
  bool ephemeral = false;
};
using envLookup = std::function<std::optional<std::string>(const std::string&)>;
studioMCPProxyPlan planStudioMCPProxy(const std::string& serverPort, const envLookup& lookupEnv);

// The Studio MCP proxy as placement sees it; the Studio bridge installs its operations in
// studioProxyOps() at start-up.
using studioMCPProxy = studiomcp::LiveProxy;
using studioMCPProxyPtr = studiomcp::LiveProxyPtr;

struct studioProxyHooks {
  // Creates a proxy for the address and starts it; the listen error unchanged.
  std::function<base::Result<studioMCPProxyPtr>(const std::string& address)> start;
  std::function<void(const std::string& port)> noteUnavailable;
  std::function<void()> clearUnavailable;
  std::function<void(const std::string& address, bool portHeld)> startRebinder;
};
// Defaults describe a build without the proxy: start fails, the rest do nothing.
studioProxyHooks& studioProxyOps();

studioMCPProxyPtr currentStudioMCPProxy();
void publishStudioMCPProxy(studioMCPProxyPtr proxy);

struct studioProxyStart {
  studioMCPProxyPtr proxy;
  bool portHeld = false;
  std::string address;
};
// Starts and publishes the proxy, or starts the rebinder when that is allowed. The
// rebinder never waits out another account's listener on the hub's port (the agents'
// processes would hand it the token): then refusal, when given, names the holder and
// nothing is started.
studioMCPProxyPtr startStudioMCPProxyForServer(const std::string& serverPort, std::string* refusal = nullptr);
studioProxyStart startStudioMCPProxyForServerDetailed(const std::string& serverPort);
bool studioProxyRebindAllowed(const std::string& serverPort, const std::string& address, bool portHeld);
studioProxyStart startStudioMCPProxyWithPolicyDetailed(const std::string& address, bool recoveryAllowed);

}  // namespace kavrino::server
