// Throughput of the Codex app-server client's output reader: a child (this binary with
// --emit N) writes N small notifications, and the client parses, classifies and queues
// them for a turn that reads them. Run bench/codex_reader_bench.mjs beside it for Node's
// readline + JSON.parse on the same stream.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/log.h"
#include "codex/app_server_client.h"
#include "session/session.h"

using namespace kavrino;

static int emit(long n) {
  std::string chunk;
  for (long i = 0; i < n; ++i) {
    chunk += R"({"method":"item/agentMessage/delta","params":{"threadId":"t","turnId":"u","itemId":"i","delta":"x)";
    chunk += std::to_string(i) + "\"}}\n";
    if (chunk.size() > (1 << 16)) {
      (void)!::write(1, chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  (void)!::write(1, chunk.data(), chunk.size());
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

int main(int argc, char** argv) {
  long n = 200000;
  if (argc >= 3 && std::string(argv[1]) == "--emit") return emit(std::atol(argv[2]));
  if (argc >= 2) n = std::atol(argv[1]);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::log::setStderrForTesting(devnull);  // one log line per message would measure the terminal
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  auto session = session::NewClaudeSession("bench", "/tmp");
  // Node's figure is taken from just before it starts the child, so ours leaves out this
  // process's own start (the loader alone is a few per cent of a run) the same way.
  auto cpuNow = [] {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  };
  const double cpuAtStart = cpuNow();
  auto start = std::chrono::steady_clock::now();
  auto client = codex::codexAppServerClient::start(session, self, {"--emit", std::to_string(n)}, std::nullopt);
  if (!client) return 1;
  (*client)->setActiveTurn("t", "u");  // a turn is running: nothing is dropped
  long got = 0;
  // As the turn does: each handled notification goes back to the reader to be freed.
  while (got < n) {
    auto next = (*client)->notifications().receive();
    if (!next) break;
    (*client)->recycleNotification(std::move(*next));
    ++got;
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuNow() - cpuAtStart;
  (*client)->shutdown();
  (*client)->waitForStreamEnd(std::chrono::seconds(5));  // its last log line still goes to /dev/null
  base::log::setStderrForTesting(-1);
  std::printf("codex reader: %ld notifications in %.3f s = %.0f/s, cpu %.3f s\n", got, secs, got / secs, cpu);
  return got == n ? 0 : 1;
}
