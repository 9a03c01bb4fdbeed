/*
 * Sends frames to desktop connections one at a time and remembers which connection is active. A
 * push first runs the flush, then looks up the active connection and joins the direct writes in
 * writeDesktopWS.
 */
#include "desktop/write_path.h"

#include <atomic>
#include <mutex>

#include "base/log.h"

namespace kavrino::desktop {
namespace {

std::mutex gActiveMu;
WebSocketPtr gActive;  // guarded by gActiveMu

// Held for the whole write of one frame; never while gActiveMu is held.
std::mutex gWriteMu;

std::mutex gFlushMu;
std::function<void()> gFlush;  // guarded by gFlushMu

// Held in milliseconds, so the default of 10 seconds is stored as 10000.
std::atomic<int64_t> gDeadlineMs{std::chrono::milliseconds(kDesktopWriteDeadline).count()};

}  // namespace

base::Status writeDesktopWS(const WebSocketPtr& conn, std::string_view bytes) {
  if (!conn) return base::fail("no WebSocket connection");
  std::lock_guard lock(gWriteMu);
  auto written = conn->writeText(bytes, std::chrono::milliseconds(gDeadlineMs.load()));
  if (!written) {
    // The result of closeNetwork decides only whether to log; the write error is returned either
    // way.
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
    std::lock_guard lock(gFlushMu);
    flush = gFlush;
  }
  // Runs with no lock held, so the flush can itself write to the desktop. The connection is looked
  // up afterwards, so a change made meanwhile is seen.
  if (flush) flush();
  WebSocketPtr conn = activeConnection();
  if (!conn) return base::fail("no active WebSocket connection");
  return writeDesktopWS(conn, bytes);
}

WebSocketPtr activeConnection() {
  std::lock_guard lock(gActiveMu);
  return gActive;
}

void setActiveConnection(WebSocketPtr conn) {
  std::lock_guard lock(gActiveMu);
  gActive = std::move(conn);
}

bool clearActiveConnectionIf(const WebSocketPtr& conn) {
  std::lock_guard lock(gActiveMu);
  // A connection that ends after its successor was set must not detach the successor. A null conn
  // matches when none is active, and gives true.
  if (gActive != conn) return false;
  gActive.reset();
  return true;
}

void setFlushBeforePush(std::function<void()> flush) {
  std::lock_guard lock(gFlushMu);
  gFlush = std::move(flush);
}

void setDesktopWriteDeadlineForTesting(std::chrono::milliseconds d) { gDeadlineMs.store(d.count()); }

}  // namespace kavrino::desktop
