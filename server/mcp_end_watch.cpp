/*
 * Turns SIGTERM and SIGHUP into bytes on a pipe, so that one detached thread can wait in poll for
 * a signal or the end of input. The handler only writes its byte; ending the children and the
 * process happens on the thread, outside signal context. The pipe is opened before the handlers
 * are installed, so they have a descriptor to write to.
 */
#include "server/mcp_end_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "media/bounded_run.h"

namespace kavrino::server {
namespace {

int gSignalPipe[2] = {-1, -1};

void onEndSignal(int signo) {
  // write can change errno, and the interrupted code may be about to read its own value.
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void watchMCPProcessEnd(int inputFd) {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    KLOG("MCP end watch: pipe: {}", std::strerror(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  std::thread([inputFd] {
    bool inputOpen = true;
    for (;;) {
      // POLLRDHUP: a socket whose writer shut down; a pipe reports POLLHUP once no writer is
      // left. Neither asks for data, so pending requests never wake this task.
      pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {inputFd, static_cast<short>(inputOpen ? POLLRDHUP : 0), 0}};
      int n = ::poll(fds, inputOpen ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        unsigned char signo = 0;
        if (::read(gSignalPipe[0], &signo, 1) == 1) {
          media::endMediaChildrenForGood();
          ::signal(signo, SIG_DFL);
          ::raise(signo);
        }
      }
      if (inputOpen && (fds[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
        // A closed input stays ready for good; left in the set, it would make each poll return at
        // once and spin the loop.
        inputOpen = false;
        media::endMediaChildrenForGood();
      }
    }
  }).detach();
}

}  // namespace kavrino::server
