#include "server/server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/net/http_server.h"
#include "base/thread.h"
#include "extensions/mcp_autoconfig.h"
#include "blender/checkpoints.h"
#include "blender/sandbox_exec.h"
#include "claude/cli_leftovers.h"
#include "extensions/mcp_config_registry.h"
#include "runtimes/codex_runtime_cleanup.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_install_gate.h"
#include "runtimes/claude_install_journal.h"
#include "extensions/mcp_env_exec.h"
#include "media/attachments_sweep.h"
#include "agentenv/local_settings.h"
#include "server/debug_log.h"
#include "sourcecontrol/baselines.h"
#include "base/path.h"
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
#include "studio/beta_feature.h"
#include "studio/plugin_install.h"

namespace kavrino::server {
namespace {

// Repairs an install of the managed Claude Code that a crash cut short (launches of it
// wait meanwhile), then checks the installation; neither stops the server.
void startClaudeInstallRecoveryAndCheck() {
  std::shared_ptr<base::OneShotEvent> recovered;
  if (auto P = runtimes::managedClaudeBinaryPath()) {
    recovered = runtimes::startClaudeStartupRecovery(
        *P, runtimes::claudeStartupRecoveryLimit(), [P = *P](const base::ContextPtr& ctx) {
          return runtimes::recoverInterruptedClaudeInstall(ctx, P, runtimes::verifyClaudeBinaryRunsUnlocked);
        });
  } else {
    recovered = std::make_shared<base::OneShotEvent>();
    recovered->fire();
  }
  base::startDetachedOrLog("", "the Claude installation check", [recovered] {
    recovered->wait();
    if (auto st = runtimes::CheckClaudeInstallation(); !st) {
      KLOG("Warning: {}", st.error().text());
      KLOG("Server remains available - Claude errors will appear when processing requests");
    }
  });
}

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

// Store bodies, uploads and chat documents pass through buffers of up to several MiB on the
// connection's own thread; once the request is answered they are freed, and the pages go
// back to the system so that the resident size follows what the server really holds.
base::net::Handler releaseHeapAfterLargeRequests(base::net::Handler next) {
  return [next = std::move(next)](base::net::ResponseWriter& w, base::net::Request& r) {
    next(w, r);
    size_t declared = 0;
    if (std::string length = r.headers.get("Content-Length"); !length.empty()) {
      declared = static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10));
    }
    if (r.path.starts_with("/storage/") || r.headers.has("Transfer-Encoding")) declared = base::kLargeBufferBytes;
    base::releaseAfterLargeBuffer(declared);
  };
}

// The atomic writers' temporary files that a kill mid-write left behind, in the folders
// they serve that are known at start: the baseline store, the script mirror and the
// settings folder.
void sweepInterruptedAtomicWrites() {
  sourcecontrol::sweepInterruptedSourceControlWrites();
  if (std::string settings = agentenv::kavrinoLocalSettingsPath(); !settings.empty()) {
    int n = base::sweepStaleTempFiles(base::dirName(settings), ".kavrino-tmp-", std::chrono::seconds(60), false);
    if (n > 0) KLOG("removed {} interrupted settings write(s)", n);
  }
}

int runServer() {
  tightenUserDataDir();
  std::string port = mainServerPort();
  auto security = newLocalAPISecurity(port);
  if (auto existing = checkExistingServer(port); existing.verdict == existingServerCheck::Reuse) {
    KLOG("Kavrino Ruroz Server already healthy on 127.0.0.1:{}; reusing existing background server", port);
    return 0;
  } else if (existing.verdict == existingServerCheck::Refuse) {
    KLOG("Kavrino Ruroz Server not started: {}; not reusing it", existing.message);
    return 1;
  }
  spawnHelper();

  wireSubsystems();
  std::string hubRefusal;
  auto studioProxy = startStudioMCPProxyForServer(port, &hubRefusal);
  if (!hubRefusal.empty()) {
    KLOG("Kavrino Ruroz Server not started: {}; not waiting for it", hubRefusal);
    return 1;
  }
  if (isHelperBackgroundServer() && !studioProxy) {
    KLOG("[helper] background server did not acquire the Studio MCP proxy; exiting for retry");
    return 0;
  }
  base::net::Router mux;
  registerHTTPRoutes(mux);
  // The desktop watch counts every request, refused ones included, so it sits outermost.
  base::net::Handler handler = releaseHeapAfterLargeRequests(uiWatch().countRequests(security->handler(mux.handler())));
  // Requests that keep their connection when a flood of other local connections reaches
  // the server's cap: a bodiless health check and whatever proves the local token (the
  // desktop's WebSocket included). Naming a path earns nothing.
  base::net::ServerOptions listenOptions;
  listenOptions.priorityRequest = [security](const base::net::Request& r) {
    return base::net::isBodilessHealthCheck(r) || security->requestAuthenticated(r);
  };
  // The health check's handler waits on no peer and holds no lock for long: answered on the
  // HTTP server's event loop, without a task, as monitors polling it call it most.
  listenOptions.answerInPlace = base::net::isBodilessHealthCheck;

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
  studio::startPluginAutoUpdate();
  studio::startStudioAssetUploadBetaKeeper();
  media::startAttachmentSweeper();
  claude::startClaudeCLILeftoverSweeper();
  // Every prompt of every chat makes or refreshes its Blender checkpoint folder, and only a
  // checkpoint save swept idle ones: without Blender they would pile up for good.
  base::startDetachedOrLog("[BLENDER]", "the checkpoint sweep", [] {
    if (int n = blender::sweepStaleBlenderCheckpoints(); n > 0) {
      KLOG("[BLENDER] Removed {} checkpoint folder(s) of chats idle for 7 days", n);
    }
  });
  // Only files older than a minute go, so the sweep needs no head start on the writers.
  base::startDetachedOrLog("", "interrupted-write sweep", sweepInterruptedAtomicWrites);

  installShutdownHandler();
  if (!isHelperBackgroundServer()) startClaudeInstallRecoveryAndCheck();
  startHelperNoUIWatch();
  base::startDetachedOrLog("", "secret housekeeping", extensions::startupSecretHousekeeping);
  runtimes::startCodexRuntimeCleanup();
  base::startDetachedOrLog("[MCP AUTO]", "MCP auto-configuration",
                           [] { extensions::syncKavrinoMCPAutoConfig("startup"); });

  // After the log file made the user data folder: the identity names its resolved path.
  rememberServerIdentity();
  auto onPortChosen = [&security](const std::string& chosen) {
    // The kernel chose the port: Host checks and children must use the real one.
    security->setPort(chosen);
    base::env::set("PORT", chosen);
    rememberServerIdentity();
  };
  if (auto s = serveHTTPOnLoopbacksWithPortRecovery(port, handler, onPortChosen, listenOptions); !s) {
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
  // The env wrapper becomes a user's MCP server: none of the server's start-up (ignored
  // SIGPIPE, the temporary folder, threads) may happen before it execs.
  if (argc > 1 && std::string_view(argv[1]) == "mcp-env-exec")
    return extensions::runUserMCPEnvExec(std::vector<std::string>(argv + 2, argv + argc));
  // Before any thread starts: the arena count is fixed when the second thread first
  // allocates. The `mcp` subcommand and the server alike live for hours.
  base::boundMallocArenas();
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
