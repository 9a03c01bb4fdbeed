/*
 * Sends text frames to desktop connections and keeps the list of those still open. A push runs the
 * flush hook, takes the newest open connection and then uses the same write as a direct send. The
 * list and the hook have separate mutexes, and neither is held during a flush or a write, so a
 * slow connection does not block others from opening or closing.
 */
#include "agentenv/write_path.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace kavrino::agentenv {
namespace {

std::mutex gActiveMu;
std::vector<WebSocketPtr> gOpen;  // guarded by gActiveMu; oldest first, the last is active

std::mutex gFlushMu;
std::function<void()> gFlush;  // guarded by gFlushMu

std::atomic<int64_t> gDeadlineMs{std::chrono::milliseconds(kDesktopWriteDeadline).count()};

}  // namespace

base::Status writeDesktopWS(const WebSocketPtr& conn, std::string_view bytes) {
  if (!conn) return base::fail("no WebSocket connection");
  // The connection serialises whole frames itself: that is the per-connection write lock.
  auto written = conn->writeText(bytes, std::chrono::milliseconds(gDeadlineMs.load()));
  if (!written) {
    if (conn->closeNetwork()) {
      KLOG("[WS] Write to desktop app failed, closing the connection so the app reconnects: {}",
           written.error().text());
    }
  }
  return written;
}

base::Status safeWriteToActiveWS(std::string_view bytes) {
  std::function<void()> flush;
  {
    // The hook is copied under the lock and called after its release, so it may itself call
    // setFlushBeforePush without deadlock.
    std::lock_guard lock(gFlushMu);
    flush = gFlush;
  }
  if (flush) flush();
  WebSocketPtr conn = activeConnection();
  if (!conn) return base::fail("no active WebSocket connection");
  return writeDesktopWS(conn, bytes);
}

WebSocketPtr activeConnection() {
  std::lock_guard lock(gActiveMu);
  return gOpen.empty() ? nullptr : gOpen.back();
}

void openDesktopConnection(WebSocketPtr conn) {
  std::lock_guard lock(gActiveMu);
  gOpen.push_back(std::move(conn));
}

bool closeDesktopConnection(const WebSocketPtr& conn) {
  std::lock_guard lock(gActiveMu);
  // With A, B and C open, closing B leaves C active, while closing C makes B active.
  std::erase(gOpen, conn);
  return gOpen.empty();
}

void setFlushBeforePush(std::function<void()> flush) {
  std::lock_guard lock(gFlushMu);
  gFlush = std::move(flush);
}

void setDesktopWriteDeadlineForTesting(std::chrono::milliseconds d) { gDeadlineMs.store(d.count()); }

}  // namespace kavrino::agentenv
