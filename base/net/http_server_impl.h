// The HTTP server's state, shared by the files that serve it: the listener and its
// admission (http_server.cpp, http_server_admission.cpp), the requests of a connection
// (http_server_requests.cpp) and the event loops (http_server_loop.cpp). Only those files
// include this.
#pragma once

#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "base/net/http_server.h"
#include "base/net/http_server_hangup.h"
#include "base/net/http_server_streams.h"
#include "base/net/http_server_writer.h"

namespace kavrino::base::net {

// Types the server's state holds: named, not anonymous, so that the state may hold them.
namespace http_server_detail {

// A connection and what is kept for it while it passes between the tasks that serve it:
// a worker reads its first request, an event loop holds it between requests and answers
// the requests it may, and a worker serves each other request.
struct Session {
  explicit Session(std::unique_ptr<Connection> c) : conn(std::move(c)) {}
  // The watch ends before the descriptor closes.
  ~Session() { HangupWatcher::get().unwatch(watchId); }

  std::unique_ptr<Connection> conn;
  bool prepared = false;
  std::string remote, local;
  uint64_t watchId = 0;
  // The head of the next request: being read on the loop, read there and handed over with
  // its request, or begun there and handed over for a task to finish (a long one).
  std::optional<HeaderParser> head;
  std::optional<Request> request;
  // Reply bytes the loop could not write without waiting; a worker writes them, then the
  // connection goes back to the loop or, with closeAfterUnsent, ends.
  std::string unsent;
  bool closeAfterUnsent = false;
  // A head the loop refused: a task writes the refusal and reads what the client still
  // sends before the close, which the loop cannot wait for.
  std::optional<Refusal> refusal;
  // On the loop: when the next request's head must be complete, and the session's place in
  // the loop's list, which is in that order.
  Clock::time_point headDeadline;
  std::list<std::unique_ptr<Session>>::iterator place;
};

// One event loop: an epoll set of parked sessions and an eventfd that wakes it for
// sessions to adopt or for the server's close.
struct EventLoop {
  EventLoop() : poll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventLoop() {
    if (poll >= 0) ::close(poll);
    if (wake >= 0) ::close(wake);
  }
  int poll;
  int wake;
  bool running = false;                          // guarded by the server's mu
  std::vector<std::unique_ptr<Session>> toPark;  // guarded by the server's mu
  std::list<std::unique_ptr<Session>> parked;    // the loop's own, in head-deadline order
};

// A parser for the next request's head on the session, set up by the options.
HeaderParser& newHead(Session& s, const ServerOptions& options);

// Loops for the cores this process may run on, at most four: pinned to one core, one loop.
size_t loopCount();

}  // namespace http_server_detail

using http_server_detail::BodyParser;
using http_server_detail::BodyReaderImpl;
using http_server_detail::Clock;
using http_server_detail::EventLoop;
using http_server_detail::expects100Continue;
using http_server_detail::HangupWatcher;
using http_server_detail::headTooLongForLoop;
using http_server_detail::HeaderParser;
using http_server_detail::lingerDiscard;
using http_server_detail::loopCount;
using http_server_detail::newHead;
using http_server_detail::ReadyBytes;
using http_server_detail::Refusal;
using http_server_detail::replyCloses;
using http_server_detail::ResponseWriterImpl;
using http_server_detail::Session;
using http_server_detail::setTimeout;
using http_server_detail::TimedStream;
using http_server_detail::unreadableHeadRefusal;
using http_server_detail::writeRaw;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ServerOptions options;
  std::string host;
  int boundPort = 0;
  std::atomic<bool> closed{false};
  // Parent of every request's context; close() ends it.
  ContextPtr requests = Context::withCancel(Context::background());

  struct LiveConnection {
    uint64_t opened = 0;    // accept order
    bool priority = false;  // serving a priority request: never closed for room
    bool earned = false;    // has presented a priority request: closed for room last
    bool upgraded = false;  // a WebSocket now: counted against maxWebSockets
    bool evicted = false;   // closed for room; its task is ending
    bool handling = false;  // a handler runs for it
    // Ends the WebSocket, which has taken the connection's descriptor over.
    std::function<void()> endUpgraded{};
  };
  std::mutex mu;
  std::condition_variable idle;
  std::map<Connection*, LiveConnection> live;  // guarded by mu
  uint64_t accepted = 0;                       // guarded by mu
  size_t tasks = 0;                            // guarded by mu
  // Tasks that have ended their connection wait a while for the next one: under a flood of
  // short connections, starting a thread per connection is most of the work.
  std::deque<std::unique_ptr<Session>> pending;  // guarded by mu
  size_t idleWorkers = 0;                        // guarded by mu
  size_t workers = 0;                            // guarded by mu, the loops counted in
  std::condition_variable work;

  // The event loops: tasks that hold connections between requests (after a request that
  // options.answerInPlace allows), answer there the requests it allows, and hand any other
  // to a worker, which keeps the connection until it serves such a request again. One per
  // core the process may run on, up to a few, so that in-place answers are not bound to
  // one core. Without any (none could start) a worker keeps its connection for good.
  std::vector<std::unique_ptr<EventLoop>> loops;  // set before serving
  size_t nextLoop = 0;                            // guarded by mu
  std::atomic<bool> loopsStarted{false};

  // Serves the session, then the sessions handed over while idle, until none comes.
  void worker(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler);
  // Under mu: a task for the session, an idle worker or a new one; a session no task can be
  // started for is closed.
  void dispatch(std::unique_ptr<Session> s, const std::shared_ptr<Handler>& handler,
                const std::shared_ptr<Impl>& keep);

  // Once per connection: socket options, addresses, the hang-up watch.
  void prepare(Session& s);
  // Serves requests on the calling task; true when the connection is between requests and
  // goes to a loop (only with mayPark, after a request a loop could have answered), false
  // when it has ended.
  bool runConnection(Session& s, const Handler& handler, bool mayPark);
  // The request of the complete head in s.head; the answer for a malformed one.
  Refusal readRequest(Session& s, Request& req);
  // Whether the request of s.head may be answered on a loop.
  bool answerableInPlace(const Session& s, const Request& req) const;
  // On a task: answers a request that no handler may see (status 0: no answer) and ends
  // the connection.
  void refuse(Session& s, const Refusal& refusal);
  // Handles the request of s.head and completes its reply; true when the connection may
  // serve another. On the loop the reply goes out without waiting: what is left is in
  // s.unsent.
  bool serveRequest(Session& s, Request& req, const Handler& handler, bool onLoop);

  void startLoops(const std::shared_ptr<Impl>& keep, const std::shared_ptr<Handler>& handler);
  void runLoop(EventLoop& loop, const std::shared_ptr<Impl>& keep, const std::shared_ptr<Handler>& handler);
  void wakeLoops();
  // Under mu, from a worker: the connection waits on a loop for its next request; false
  // when no loop takes it (closing, or none running).
  bool park(std::unique_ptr<Session>& s);
  // On a loop: serves what the peer of a parked session has sent.
  enum class Turn { Wait, HandOff, End };
  Turn advance(EventLoop& loop, Session& s, const Handler& handler);
  // On a loop: the session leaves it, for a worker or for good.
  std::unique_ptr<Session> unpark(EventLoop& loop, Session& s);
  void settle(EventLoop& loop, Session& s, Turn turn, const std::shared_ptr<Impl>& keep,
              const std::shared_ptr<Handler>& handler);

  // Under mu: room for one more connection of the kind (plain or upgraded), made by
  // closing one that serves no priority request, never-earned ones first; false when
  // every such connection is priority.
  bool makeRoom(bool upgraded, bool mayEvict = true);
  // Takes a WebSocket slot for c before its upgrade is answered; false at the cap.
  bool claimUpgrade(Connection& c, bool priority);
  void setPriority(Connection& c, bool on);
  // Marks the connection as running a handler; false when the server is closing.
  bool setHandling(Connection& c, bool on);
  // Under mu: the connection's task has ended.
  void forget(Connection* c);
};

}  // namespace kavrino::base::net
