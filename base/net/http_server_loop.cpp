// The HTTP server's event loops: connections between requests wait there instead of
// holding a task, and the requests that ServerOptions::answerInPlace allows are answered
// there.
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/net/http_server_impl.h"
#include "base/thread.h"

namespace kavrino::base::net {

namespace http_server_detail {

// Loops for the cores this process may run on, at most four: pinned to one core, one loop.
size_t loopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<size_t>(std::clamp(cores, 1, 4));
}

}  // namespace http_server_detail

void HttpServer::Impl::startLoops(const std::shared_ptr<Impl>& keep, const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mu);
  if (closed.load()) return;
  for (auto& owned : loops) {
    EventLoop* loop = owned.get();
    if (loop->running) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up; every other entry is a Session
    if (loop->poll < 0 || loop->wake < 0 || ::epoll_ctl(loop->poll, EPOLL_CTL_ADD, loop->wake, &ev) != 0) {
      KLOG("http: an event loop is missing: {}", std::strerror(errno));
      continue;
    }
    if (auto started = startDetached("http event loop", [keep, handler, loop] { keep->runLoop(*loop, keep, handler); });
        !started) {
      KLOG("http: an event loop is missing: {}", started.error().text());
      continue;
    }
    loop->running = true;
    loopsStarted = true;
    ++workers;
  }
}

void HttpServer::Impl::wakeLoops() {
  uint64_t one = 1;
  for (auto& loop : loops) {
    if (loop->wake >= 0) [[maybe_unused]] auto n = ::write(loop->wake, &one, sizeof one);
  }
}

bool HttpServer::Impl::park(std::unique_ptr<Session>& s) {
  if (closed.load()) return false;
  for (size_t tries = 0; tries < loops.size(); ++tries) {
    EventLoop& loop = *loops[nextLoop++ % loops.size()];
    if (!loop.running) continue;
    loop.toPark.push_back(std::move(s));
    // The loop takes its whole queue at once: one wake-up for all that came meanwhile.
    if (loop.toPark.size() == 1) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(loop.wake, &one, sizeof one);
    }
    return true;
  }
  return false;
}

std::unique_ptr<Session> HttpServer::Impl::unpark(EventLoop& loop, Session& s) {
  ::epoll_ctl(loop.poll, EPOLL_CTL_DEL, s.conn->socket.native_handle(), nullptr);
  std::unique_ptr<Session> owned = std::move(*s.place);
  loop.parked.erase(s.place);
  return owned;
}

HttpServer::Impl::Turn HttpServer::Impl::advance(EventLoop& loop, Session& s, const Handler& handler) {
  Connection& c = *s.conn;
  // One read per turn: what it brings is served, then the other connections have their turn.
  ReadyBytes ready(c.socket.native_handle(), c.buffer);
  for (;;) {
    HeaderParser& hp = s.head ? *s.head : newHead(s, options);
    beast::error_code ec;
    try {
      while (!hp.is_header_done() && !ec) {
        // A long head is read on by a task, with the head's time left as it is.
        if (headTooLongForLoop(c.buffer)) return Turn::HandOff;
        bhttp::read_some(ready, c.buffer, hp, ec);
      }
    } catch (const std::exception& e) {
      KLOG("http: dropped a request from {} that could not be read: {}", s.remote, e.what());
      s.refusal = Refusal{400, "400 Bad Request"};
      return Turn::HandOff;
    }
    if (ec == asio::error::would_block) return headTooLongForLoop(c.buffer) ? Turn::HandOff : Turn::Wait;
    if (ec) {
      Refusal refusal = unreadableHeadRefusal(ec);
      if (refusal.status == 0) return Turn::End;
      s.refusal = refusal;
      return Turn::HandOff;
    }
    Request req;
    if (Refusal refusal = readRequest(s, req); refusal.status != 0) {
      s.refusal = refusal;
      return Turn::HandOff;
    }
    if (!answerableInPlace(s, req)) {
      s.request = std::move(req);
      return Turn::HandOff;
    }
    bool reusable = serveRequest(s, req, handler, true);
    if (!s.unsent.empty()) {
      s.closeAfterUnsent = !reusable;
      return Turn::HandOff;
    }
    if (!reusable) return Turn::End;
    // Between requests again: the next head has its own time.
    s.headDeadline = Clock::now() + options.headerTimeout;
    loop.parked.splice(loop.parked.end(), loop.parked, s.place);
  }
}

void HttpServer::Impl::settle(EventLoop& loop, Session& s, Turn turn, const std::shared_ptr<Impl>& keep,
                              const std::shared_ptr<Handler>& handler) {
  if (turn == Turn::Wait) return;
  std::unique_ptr<Session> owned = unpark(loop, s);
  std::lock_guard lock(mu);
  if (turn == Turn::HandOff && !closed.load()) return dispatch(std::move(owned), handler, keep);
  forget(owned->conn.get());
}

void HttpServer::Impl::runLoop(EventLoop& loop, const std::shared_ptr<Impl>& keep,
                               const std::shared_ptr<Handler>& handler) {
  auto turnOf = [&](Session& s) {
    try {
      return advance(loop, s, *handler);
    } catch (const std::exception& e) {
      KLOG("http: connection ended by an unexpected error: {}", e.what());
    } catch (...) {
      KLOG("http: connection ended by an unexpected error");
    }
    return Turn::End;
  };
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    if (!loop.parked.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(loop.parked.front()->headDeadline - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
    }
    int n = ::epoll_wait(loop.poll, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      KLOG("http: event loop ended: {}", std::strerror(errno));
      break;
    }
    // Each connection appears at most once in a batch, and only a connection still parked
    // is handled from it: one that left the loop has left its epoll set too.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        [[maybe_unused]] auto r = ::read(loop.wake, &count, sizeof count);
        std::vector<std::unique_ptr<Session>> arrived;
        {
          std::lock_guard lock(mu);
          arrived.swap(loop.toPark);
        }
        for (auto& owned : arrived) {
          Session& s = *owned;
          s.headDeadline = Clock::now() + options.headerTimeout;
          s.place = loop.parked.insert(loop.parked.end(), std::move(owned));
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &s;
          if (::epoll_ctl(loop.poll, EPOLL_CTL_ADD, s.conn->socket.native_handle(), &ev) != 0) {
            settle(loop, s, Turn::End, keep, handler);
            continue;
          }
          // Bytes already read (a pipelined request) raise no event of their own.
          if (s.conn->buffer.size() > 0) settle(loop, s, turnOf(s), keep, handler);
        }
        continue;
      }
      Session& s = *static_cast<Session*>(events[i].data.ptr);
      settle(loop, s, turnOf(s), keep, handler);
    }
    // Heads that did not come in time: the connection is dropped without an answer.
    const auto now = Clock::now();
    while (!loop.parked.empty() && loop.parked.front()->headDeadline <= now) {
      settle(loop, *loop.parked.front(), Turn::End, keep, handler);
    }
    if (closed.load()) break;
  }
  std::lock_guard lock(mu);
  loop.running = false;
  for (auto& s : loop.toPark) forget(s->conn.get());
  loop.toPark.clear();
  for (auto& s : loop.parked) forget(s->conn.get());
  loop.parked.clear();
  --workers;
  idle.notify_all();
}

}  // namespace kavrino::base::net
