// Which connections the HTTP server serves and on which task: the caps on connections and
// WebSockets and who is closed for room, the priority requests, and the workers that
// serve connections in turn.
#include <sys/socket.h>

#include <stdexcept>

#include "base/log.h"
#include "base/net/http_server_impl.h"
#include "base/strings.h"
#include "base/thread.h"

namespace kavrino::base::net {

bool isBodilessHealthCheck(const Request& r) {
  if (r.path != "/health" || (r.method != "GET" && r.method != "HEAD")) return false;
  if (r.headers.has("Transfer-Encoding")) return false;
  for (const auto& v : r.headers.values("Content-Length")) {
    if (trimSpaceCopy(v) != "0") return false;
  }
  return true;
}

namespace {

std::mutex starterMu;
std::function<void(std::move_only_function<void()>)> taskStarter;  // guarded by starterMu

void startTask(std::move_only_function<void()> task) {
  std::function<void(std::move_only_function<void()>)> start;
  {
    std::lock_guard lock(starterMu);
    start = taskStarter;
  }
  if (start) return start(std::move(task));
  if (auto s = startDetached("connection task", std::move(task)); !s) throw std::runtime_error(s.error().text());
}

}  // namespace

void setTaskStarterForTesting(std::function<void(std::move_only_function<void()>)> start) {
  std::lock_guard lock(starterMu);
  taskStarter = std::move(start);
}

bool HttpServer::Impl::makeRoom(bool upgraded, bool mayEvict) {
  size_t cap = upgraded ? options.maxWebSockets : options.maxConnections;
  size_t used = 0;
  std::pair<Connection* const, LiveConnection>* victim = nullptr;
  for (auto& entry : live) {
    const LiveConnection& l = entry.second;
    if (l.evicted || l.upgraded != upgraded) continue;
    ++used;
    if (l.priority) continue;
    // A connection that never showed a priority request goes before one that did; among
    // equals the longest-open goes.
    if (victim == nullptr || (!l.earned && victim->second.earned) ||
        (l.earned == victim->second.earned && l.opened < victim->second.opened)) {
      victim = &entry;
    }
  }
  if (used < cap) return true;
  if (victim == nullptr || !mayEvict) return false;
  victim->second.evicted = true;
  // Wakes the connection's task from any wait; it then ends like a closed connection.
  if (victim->second.endUpgraded) {
    victim->second.endUpgraded();
  } else {
    ::shutdown(victim->first->socket.native_handle(), SHUT_RDWR);
  }
  return true;
}

bool HttpServer::Impl::claimUpgrade(Connection& c, bool priority) {
  std::lock_guard lock(mu);
  auto it = live.find(&c);
  if (it == live.end() || closed.load()) return false;
  // Only a priority upgrade may close another WebSocket for its slot.
  if (!makeRoom(true, priority)) return false;
  it->second.upgraded = true;
  return true;
}

void HttpServer::Impl::forget(Connection* c) {
  auto it = live.find(c);
  if (it != live.end()) live.erase(it);
  --tasks;
  idle.notify_all();
}

void HttpServer::Impl::worker(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler) {
  for (;;) {
    bool between = false;
    try {
      between = runConnection(*s, *handler, loopsStarted.load());
    } catch (const std::exception& e) {
      KLOG("http: connection ended by an unexpected error: {}", e.what());
    } catch (...) {
      KLOG("http: connection ended by an unexpected error");
    }
    std::unique_lock lock(mu);
    if (!between || !park(s)) {
      forget(s->conn.get());
      s.reset();
    }
    ++idleWorkers;
    work.wait_for(lock, std::chrono::seconds(5), [&] { return !pending.empty() || closed.load(); });
    --idleWorkers;
    if (pending.empty() || closed.load()) {
      for (; !pending.empty(); pending.pop_front()) forget(pending.front()->conn.get());
      --workers;
      idle.notify_all();
      return;
    }
    s = std::move(pending.front());
    pending.pop_front();
  }
}

void HttpServer::Impl::dispatch(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler,
                                const std::shared_ptr<Impl>& keep) {
  if (idleWorkers > pending.size()) {
    pending.push_back(std::move(s));
    work.notify_one();
    return;
  }
  Connection* raw = s->conn.get();
  try {
    // The task keeps the server's state alive: after shutdown() a request may outlive
    // the HttpServer object.
    startTask([keep, handler, s = std::move(s)]() mutable { keep->worker(std::move(s), handler); });
    ++workers;
  } catch (const std::exception& e) {
    // At the process's thread limit: this connection goes unserved (the failed start
    // has closed it), the others go on.
    KLOG("http: cannot serve a connection: {}", e.what());
    forget(raw);
  }
}

void HttpServer::Impl::setPriority(Connection& c, bool on) {
  std::lock_guard lock(mu);
  auto it = live.find(&c);
  if (it == live.end()) return;
  it->second.priority = on;
  if (on) it->second.earned = true;
}

bool HttpServer::Impl::setHandling(Connection& c, bool on) {
  std::lock_guard lock(mu);
  if (on && closed.load()) return false;
  auto it = live.find(&c);
  if (it != live.end()) it->second.handling = on;
  return true;
}

}  // namespace kavrino::base::net
