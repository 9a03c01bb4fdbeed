#include "server/server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/net/http_server.h"
#include "blender/sandbox_exec.h"
#include "extensions/mcp_config_registry.h"
#include "server/debug_log.h"
#include "server/helper_copy.h"
#include "server/listen.h"
#include "server/local_api_security.h"
#include "server/port.h"
#include "server/routes.h"
#include "server/service_hosts.h"
#include "server/shutdown.h"
#include "server/subcommands.h"
#include "server/ui_watch.h"
#include "server/wiring.h"

namespace kavrino::server {
namespace {

// Children inherit TMPDIR and this process places predictable names there, so it must be
// a folder only this user can use. Falls back to a fresh mkdtemp folder when the usual
// one cannot be trusted.
void preparePrivateTempDir() {
  auto dir = base::ensurePrivateTempDir();
  if (dir) return;
  char pattern[] = "/tmp/kavrino-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) {
    base::env::set("TMPDIR", pattern);
    ::setenv("TMPDIR", pattern, 1);
    KLOG("Warning: {}; using {} as the temporary folder", dir.error().text(), pattern);
  } else {
    KLOG("Warning: {}; no private temporary folder", dir.error().text());
  }
}

int runServer() {
  std::string port = mainServerPort();
  auto security = newLocalAPISecurity(port);
  if (isExistingKavrinoServerHealthy(port)) {
    KLOG("Kavrino Ruroz Server already healthy on 127.0.0.1:{}; reusing existing background server", port);
    return 0;
  }
  spawnHelper();

  wireSubsystems();
  auto studioProxy = startStudioMCPProxyForServer(port);
  if (isHelperBackgroundServer() && !studioProxy) {
    KLOG("[helper] background server did not acquire the Studio MCP proxy; exiting for retry");
    return 0;
  }
  base::net::Router mux;
  registerHTTPRoutes(mux);
  // The desktop watch counts every request, refused ones included, so it sits outermost.
  base::net::Handler handler = uiWatch().countRequests(security->handler(mux.handler()));
  // Requests that keep their connection when a flood of other local connections reaches
  // the server's cap: the health check, whatever proves the local token, and the desktop
  // WebSocket of a mode that lets it in without the token.
  base::net::setPriorityRequestCheck([security](const base::net::Request& r) {
    if (r.path == "/health" || security->requestAuthenticated(r)) return true;
    return r.path == "/ws" && !localapi::Required(security->auth());
  });

  int logFd = -1;
  if (auto fd = openDebugLogFile(); fd) {
    logFd = *fd;
    base::log::setFileOutput(logFd);
    // Rotated while running too: a long session must not grow the log without bound.
    rotateDebugLogWhileRunning();
  } else {
    KLOG("Warning: failed to open debug log file: {}", fd.error().text());
  }
  base::log::enableSourcePositions();

  KLOG("Kavrino Ruroz Server starting on IPv4/IPv6 loopback port {}", port);
  KLOG("WebSocket endpoint: ws://localhost:{}/ws", port);
  KLOG("Debug log path ready (KAVRINO_USERDATA={})", base::goQuote(base::env::trimmed("KAVRINO_USERDATA")));
  KLOG("Claude API proxy endpoint: {}", resolveClaudeAPIProxyBaseURL());
  KLOG("[STARTUP] Not in this build, skipped: Claude Code install recovery and check, "
       "Codex runtime clean-up, plugin auto-update, asset-upload keeper, "
       "attachment sweeper, MCP auto-configuration");

  installShutdownHandler();
  startHelperNoUIWatch();
  std::thread(extensions::startupSecretHousekeeping).detach();

  auto onPortChosen = [&security](const std::string& chosen) {
    // The kernel chose the port: Host checks and children must use the real one.
    security->setPort(chosen);
    base::env::set("PORT", chosen);
  };
  if (auto s = serveHTTPOnLoopbacksWithPortRecovery(port, handler, onPortChosen); !s) {
    KFATAL("Server failed: {}", s.error().text());
  }
  base::log::setFileOutput(-1);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // Before anything else: the sandbox needs a process with one thread and nothing set up.
  if (argc > 1 && std::string_view(argv[1]) == blender::kBlenderSandboxExecName) {
    return blender::runBlenderSandboxExec(std::vector<std::string>(argv + 2, argv + argc));
  }
  setServiceHostFailoverEnabled(true);
  // A write to a peer that went away must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  preparePrivateTempDir();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (isLegacyHelperInvocation(args, [](const std::string& name) { return base::env::lookup(name); })) {
    KLOG("[helper] legacy helper invocation is disabled; exiting");
    return 0;
  }
  if (auto status = runSubcommand(args)) return *status;
  return runServer();
}

}  // namespace kavrino::server
