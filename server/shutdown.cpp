#include "server/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/thread.h"
#include "claude/cli_leftovers.h"
#include "claude/engine_stop.h"
#include "codex/supervision/credits_cost.h"
#include "media/bounded_run.h"
#include "server/hooks.h"
#include "session/session.h"

namespace kavrino::server {
namespace {

int gSignalPipe[2] = {-1, -1};

// Ending a session's processes takes milliseconds; the bound is for a machine so loaded
// that it crawls.
constexpr std::chrono::seconds kTeardownWait{10};

void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: once the pipe holds a pending signal, further ones are dropped.
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

void runShutdownSequence() {
  KLOG("Shutting down...");
  hooks().killAllSessionsWithReason("SHUTDOWN");
  // A clean-up begun just before (the desktop leaving at the same moment, an idle eviction,
  // a deleted chat) runs on its own task; the exit below would cut it off and leave its
  // processes running.
  if (!session::awaitSessionTeardowns(kTeardownWait) || !claude::awaitPendingTerminations(kTeardownWait)) {
    KLOG("[SHUTDOWN] Timed out after {} waiting for session clean-ups", base::goDuration(kTeardownWait));
  }
  // The CLIs are gone now: what those killed outright left (their sockets, file-watch
  // probes), today and since the last hourly sweep, would otherwise wait for the next start.
  if (int n = claude::sweepClaudeCLILeftovers(base::tempDir(), claude::cliProcessAlive); n > 0) {
    KLOG("[SHUTDOWN] Removed {} leftover file(s) of ended Claude Code processes", n);
  }
  media::stopRunningMediaChildren();
  hooks().cleanupCodexRuntimeCopies();
  hooks().stopFirstOutputSwitchRefreshers();
  // Cost confirmations and loop waivers stop waiting between their attempts.
  codex::supervision::stopCodexCreditsBackground();
  {
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(5));
    if (auto s = hooks().shutdownStudioMCPProxy(ctx); !s) KLOG("Studio MCP proxy shutdown error: {}", s.error().text());
    ctx->cancel();
  }
  hooks().shutdownEventBridge();
  hooks().closeDiscordPresence();
  KLOG("Cleaning up temp files...");
  hooks().cleanupTempFiles();
  KLOG("Shutdown complete");
  // Other tasks are still running; skip static destruction under them.
  ::_exit(0);
}

}  // namespace

void installShutdownHandler() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    KLOG("Warning: cannot install the shutdown handler: {}", std::strerror(errno));
    return;
  }
  auto watch = base::startDetached("the shutdown handler", [] {
    unsigned char b = 0;
    for (;;) {
      // The read end is non-blocking too; wait for it to become readable.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(gSignalPipe[0], &set);
      if (::select(gSignalPipe[0] + 1, &set, nullptr, nullptr, nullptr) < 0 && errno != EINTR) return;
      if (::read(gSignalPipe[0], &b, 1) == 1) break;
    }
    runShutdownSequence();
  });
  if (!watch) {
    // The signals keep their default action: they end the process without the clean-up.
    KLOG("Warning: cannot install the shutdown handler: {}", watch.error().text());
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void fatal(const char* file, int line, const std::string& message) {
  base::log::write(file, line, message);
  ::_exit(1);
}

}  // namespace kavrino::server
