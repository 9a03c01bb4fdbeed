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
#include "server/debug_log.h"
#include "server/local_api_security.h"
#include "server/port.h"
#include "server/routes.h"
#include "server/service_hosts.h"
#include "server/shutdown.h"
#include "server/subcommands.h"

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

// Serves on 127.0.0.1 and, when possible, on ::1 with the same port. Returns only when
// serving ends; the error is fatal to the caller.
base::Status serveHTTPOnLoopbacks(const std::string& port, localAPISecurity& security, const base::net::Handler& handler) {
  auto v4 = base::net::HttpServer::listen("127.0.0.1", port);
  if (!v4) return base::fail(v4.error());
  std::string bound = std::to_string((*v4)->port());
  if (bound != port) {
    // The kernel chose the port: Host checks and children must use the real one.
    security.setPort(bound);
    base::env::set("PORT", bound);
  }
  auto v6 = base::net::HttpServer::listen("::1", bound);
  std::thread v6Task;
  if (v6) {
    v6Task = std::thread([&server = **v6, handler] {
      if (auto s = server.serve(handler); !s) KLOG("IPv6 loopback server stopped: {}", s.error().text());
    });
  } else {
    KLOG("IPv6 loopback listener unavailable: {}", v6.error().text());
  }
  auto result = (*v4)->serve(handler);
  if (v6) (*v6)->close();
  if (v6Task.joinable()) v6Task.join();
  return result;
}

int runServer() {
  std::string port = mainServerPort();
  auto security = newLocalAPISecurity(port);
  if (isExistingKavrinoServerHealthy(port)) {
    KLOG("Kavrino Ruroz Server already healthy on 127.0.0.1:{}; reusing existing background server", port);
    return 0;
  }

  base::net::Router mux;
  registerHTTPRoutes(mux);
  base::net::Handler handler = security->handler(mux.handler());

  int logFd = -1;
  if (auto fd = openDebugLogFile(); fd) {
    logFd = *fd;
    base::log::setFileOutput(logFd);
  } else {
    KLOG("Warning: failed to open debug log file: {}", fd.error().text());
  }
  base::log::enableSourcePositions();

  KLOG("Kavrino Ruroz Server starting on IPv4/IPv6 loopback port {}", port);
  KLOG("WebSocket endpoint: ws://localhost:{}/ws", port);
  KLOG("Debug log path ready (KAVRINO_USERDATA={})", base::goQuote(base::env::trimmed("KAVRINO_USERDATA")));
  KLOG("Claude API proxy endpoint: {}", resolveClaudeAPIProxyBaseURL());
  KLOG("[STARTUP] Not in this build, skipped: Claude Code install recovery and check, helper copy refresh, "
       "secret and Codex runtime clean-up, Studio MCP proxy, plugin auto-update, asset-upload keeper, "
       "attachment sweeper, MCP auto-configuration, Discord presence, no-desktop watch");

  installShutdownHandler();

  if (auto s = serveHTTPOnLoopbacks(port, *security, handler); !s) {
    KFATAL("Server failed: {}", s.error().text());
  }
  base::log::setFileOutput(-1);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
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
