// The process's watcher of client hang-ups, which cancels the request a hung-up client
// waits for. Only the http_server*.cpp files of base/net include this.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/thread.h"

namespace kavrino::base::net {
namespace http_server_detail {

// Watches the sockets of connections for a hang-up of the client and cancels the context
// of the request being handled when one comes. Only EPOLLRDHUP and errors are asked for:
// bytes of a pipelined next request are no hang-up. A connection is registered once for
// its life, not per request, and reports once (a hang-up is final); a hang-up seen between
// requests cancels the next request at once. One task for the whole process.
class HangupWatcher {
 public:
  static HangupWatcher& get() {
    static HangupWatcher* w = new HangupWatcher();  // never destroyed: its task runs for good
    return *w;
  }

  // 0 when the socket cannot be watched; its requests then end only with their handlers.
  uint64_t watch(int fd) {
    if (epfd_ < 0) return 0;
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_[id] = {fd, nullptr, false};
    return id;
  }

  // The request now being handled on a watched connection; nullptr when none is.
  void setRequest(uint64_t id, ContextPtr ctx) {
    if (id == 0) return;
    bool cancelNow = false;
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(id);
      if (it == watched_.end()) return;
      cancelNow = it->second.hungUp && ctx;
      if (!cancelNow) it->second.ctx = std::move(ctx);
    }
    if (cancelNow) ctx->cancel();
  }

  // Once this returns no cancellation for the connection is still to come from here.
  void unwatch(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  struct Watch {
    int fd;
    ContextPtr ctx;  // the request being handled, if any
    bool hungUp;
  };

  HangupWatcher() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Without its task no socket is watched: requests then end only with their handlers.
    if (epfd_ >= 0 && !startProcessLoopOrLog("", "the hang-up watcher", [this] { loop(); })) {
      ::close(epfd_);
      epfd_ = -1;
    }
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<ContextPtr> hungUp;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; ++i) {
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          // One-shot: the socket stays registered but reports nothing more.
          it->second.hungUp = true;
          if (it->second.ctx) hungUp.push_back(std::move(it->second.ctx));
          it->second.ctx = nullptr;
        }
      }
      // Outside the lock: cancellation runs the request's callbacks.
      for (auto& ctx : hungUp) ctx->cancel();
    }
  }

  int epfd_;
  std::mutex mu_;
  std::map<uint64_t, Watch> watched_;  // guarded by mu_
  uint64_t nextId_ = 1;                // guarded by mu_
};

}  // namespace http_server_detail
}  // namespace kavrino::base::net
