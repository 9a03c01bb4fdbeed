// Measures the server binary from outside, as the desktop application sees it:
//   - time from exec to the first 200 on /health (median of several starts),
//   - /health throughput and latency under 64 keep-alive loopback connections,
//   - resident memory of the idle server,
// each beside Node's http module answering the same /health body, and the throughput of
// each when pinned to one core (taskset).
// Usage: health_bench --binary PATH [--seconds N] [--connections N] [--starts N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/bench_line.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so nothing reserves the port and the caller should start its
// server at once.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back small writes, and that delay would show up as
  // server latency.
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Sends one GET /health and reads one whole answer; false on any failure.
bool healthOnce(int s, int port, std::string& buf) {
  // HTTP/1.1 connections stay open by default, so no Connection header is needed to reuse the
  // socket for the next request.
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole benchmark. A partial send counts as a failure too.
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  // Clearing the buffer is right only because one request is in flight at a time, so no bytes of a
  // later answer can be waiting in it.
  buf.clear();
  char tmp[4096];
  for (;;) {
    size_t headerEnd = buf.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      // The position check ignores a match inside the body. The name is matched in exactly this
      // spelling; an answer without it is read until the peer closes, and then counts as failed.
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < headerEnd) {
        // 16 is the length of the text "Content-Length: ". With the headers ending at offset 80
        // and a length of 15, the answer is whole at 80 + 4 + 15 = 99 bytes.
        size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= headerEnd + 4 + len) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
      }
    }
    ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
    // Zero means that the peer closed before the answer was whole, a negative value an error.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

pid_t startServer(const std::string& binary, int port, const std::string& userData,
                  const std::vector<std::string>& args = {}) {
  // Its own home, configuration and temporary folders: the server never touches the user's.
  std::vector<std::string> env = {"PORT=" + std::to_string(port), "KAVRINO_USERDATA=" + userData};
  // PATH is the one variable passed on from this process. The child needs it when it starts a
  // program by name itself, as taskset does with node.
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "TMPDIR"}) {
    // Later starts with the same user data find these folders already there; mkdir then fails,
    // which is ignored, and the folders are reused.
    const std::string folder = userData + "/env-" + name;
    ::mkdir(folder.c_str(), 0700);
    env.push_back(std::string(name) + "=" + folder);
  }
  // The pointers are collected only after env is complete, because adding a string could move the
  // others and leave them dangling. The argument list below is built in the same order. Both
  // arrays must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = {binary};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp looks up a bare name such as node in PATH and uses a name with a slash as it
  // stands. It returns an error number on failure, when pid is not meaningful, so pid is set back
  // to -1.
  if (posix_spawnp(&pid, argStore[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The peer: Node's http module answering GET /health with a body of the same size, on the
// PORT it is given, one process (Node's default).
const char* kNodeHealthServer = R"(
const http = require('http');
const body = Buffer.from(process.argv[1]);
http.createServer((req, res) => {
  if (req.url === '/health') { res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': body.length}); res.end(body); }
  else { res.writeHead(404); res.end(); }
}).listen(Number(process.env.PORT), '127.0.0.1');
)";

void stopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  // Waiting for the exit reaps the child, so the next server using the same user data does not
  // overlap this one.
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// Polls until /health answers 200; returns the time since exec, or a negative value.
double waitHealthy(int port, Clock::time_point start) {
  std::string buf;
  // The ten seconds are checked only between attempts; an attempt already under way is not cut
  // short.
  while (Clock::now() - start < std::chrono::seconds(10)) {
    int s = connectTo(port);
    if (s >= 0) {
      bool ok = healthOnce(s, port, buf);
      ::close(s);
      if (ok) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    // A refused connection returns at once, so this pause sets the resolution of the start time,
    // about 0.2 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // strtol skips the blanks after the six characters of the label and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Reorders v but needs no order itself, so it can be called repeatedly on the same samples. For
// 200 samples, p = 0.99 picks index 198; the clamp keeps p = 1 at index 199. No samples give 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct LoadResult {
  double rps = 0, p50 = 0, p99 = 0;
  long failures = 0;
  double cpuSeconds = 0;  // the server's, during the load
};

// The server's CPU time so far (user + system) in seconds, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself contain blanks or parentheses, so
  // splitting starts after the last closing one.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < all.size()) {
    size_t sp = all.find(' ', at);
    if (sp == std::string::npos) sp = all.size();
    fields.push_back(all.substr(at, sp - at));
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The list starts at the third field of the stat line, so indexes 11 and 12 are its fields 14
  // and 15, user and system time in clock ticks. At 100 ticks per second, 250 and 50 ticks give 3
  // seconds.
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / tick;
}

// Each connection has a thread that sends its next request only after the previous answer, so at
// most `connections` requests are in flight and a slower server is also asked less often.
LoadResult loadHealth(int port, int connections, int seconds, pid_t serverPid) {
  const double cpuBefore = cpuSeconds(serverPid);
  std::atomic<bool> stop{false};
  // Sized before the threads start, so the workers' references stay valid. Each worker writes only
  // its own list, and the lists are read after the joins, so no lock is needed.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < connections; ++c) {
    // c is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&, c] {
      int s = connectTo(port);
      std::string buf;
      auto& lat = latencies[static_cast<size_t>(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t = Clock::now();
        // A failed request adds no latency sample. The socket is replaced, since a partly read
        // answer would spoil the next one; if connecting fails as well, the next pass counts
        // another failure and tries again.
        if (s < 0 || !healthOnce(s, port, buf)) {
          ++failures;
          if (s >= 0) ::close(s);
          s = connectTo(port);
          continue;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      }
      if (s >= 0) ::close(s);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // Requests under way when the flag is set still finish and are counted, though the rate below
  // divides by the nominal seconds.
  for (auto& w : workers) w.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  LoadResult r;
  r.cpuSeconds = cpuSeconds(serverPid) - cpuBefore;
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p50 = percentile(all, 0.50);
  r.p99 = percentile(all, 0.99);
  r.failures = failures.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int seconds = 5, connections = 64, starts = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--binary") binary = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::atoi(argv[i + 1]);
    if (a == "--starts") starts = std::atoi(argv[i + 1]);
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: health_bench --binary PATH [--seconds N] [--connections N] [--starts N]\n");
    return 2;
  }
  char tmpl[] = "/tmp/kavrino-bench-XXXXXX";
  // All the servers of this run share this folder, one after another.
  std::string userData = ::mkdtemp(tmpl);

  // Median time from exec to the first 200 on /health over `starts` starts.
  auto medianStart = [&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<double> startMs;
    for (int i = 0; i < starts; ++i) {
      int port = freePort();
      // The clock starts before the spawn, so creating the process is part of the start time.
      auto t0 = Clock::now();
      pid_t pid = startServer(program, port, userData, args);
      double ms = waitHealthy(port, t0);
      stopServer(pid);
      // Starts that never became healthy are left out of the median; if none did, the result is
      // -1.
      if (ms >= 0) startMs.push_back(ms);
    }
    std::sort(startMs.begin(), startMs.end());
    return startMs.empty() ? -1.0 : startMs[startMs.size() / 2];
  };
  const double oursStart = medianStart(binary, {});

  int port = freePort();
  pid_t pid = startServer(binary, port, userData);
  if (waitHealthy(port, Clock::now()) < 0) {
    std::fprintf(stderr, "server did not become healthy\n");
    stopServer(pid);
    return 1;
  }
  std::string body;
  {
    int s = connectTo(port);
    std::string buf;
    // The body of our own answer is kept and handed to the Node peer, so both servers send the
    // same bytes. The 4 skips the blank line after the headers.
    if (s >= 0 && healthOnce(s, port, buf)) body = buf.substr(buf.find("\r\n\r\n") + 4);
    if (s >= 0) ::close(s);
  }
  // Gives the server half a second to settle before its idle memory is read; the peer gets the
  // same pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double oursIdle = static_cast<double>(rssKiB(pid)) / 1024.0;
  LoadResult ours = loadHealth(port, connections, seconds, pid);
  const double oursAfterLoad = static_cast<double>(rssKiB(pid)) / 1024.0;
  stopServer(pid);

  // The same from Node's http module; without it the figures go out with no peer.
  const std::vector<std::string> nodeArgs = {"-e", kNodeHealthServer, body};
  const double nodeStart = medianStart("node", nodeArgs);
  port = freePort();
  pid = startServer("node", port, userData, nodeArgs);
  const bool havePeer = waitHealthy(port, Clock::now()) >= 0;
  double nodeIdle = 0;
  LoadResult node;
  if (!havePeer) {
    std::fprintf(stderr, "node peer did not answer; figures without a peer\n");
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    nodeIdle = static_cast<double>(rssKiB(pid)) / 1024.0;
    node = loadHealth(port, connections, seconds, pid);
  }
  stopServer(pid);
  const std::string peer = havePeer ? "node http" : "";
  const std::string load = ", " + std::to_string(connections) + " connections";
  // Rate times seconds gives back the number of requests: 20,000 per second over 5 seconds at 4
  // CPU-seconds makes 25,000. The lower bound avoids dividing by zero when the tick count did not
  // move.
  auto perCpuSecond = [&](const LoadResult& r) { return r.rps * seconds / std::max(r.cpuSeconds, 1e-3); };
  bench::print({"exec to first 200 on /health, median", oursStart, "ms", peer, nodeStart, 100, false, true});
  bench::print({"/health throughput" + load, ours.rps, "req/s", peer, node.rps, havePeer ? 1.0 : 0, true});
  bench::print({"/health requests per CPU-second of the server", perCpuSecond(ours), "req/cpu-s", peer,
                perCpuSecond(node), havePeer ? 1.0 : 0, true});
  bench::print({"/health p50 latency" + load, ours.p50, "ms", peer, node.p50});
  bench::print({"/health p99 latency" + load, ours.p99, "ms", peer, node.p99});
  bench::print({"/health failed requests" + load, static_cast<double>(ours.failures), "requests", peer,
                static_cast<double>(node.failures)});
  bench::print({"idle resident memory", oursIdle, "MiB", peer, nodeIdle, havePeer ? 1.0 : 0});
  bench::print({"resident memory after the /health load", oursAfterLoad, "MiB"});

  if (havePeer) {
    // Both servers pinned to the same one core: throughput when neither can spread its
    // work over the machine.
    const std::string core = std::to_string(std::max(0L, ::sysconf(_SC_NPROCESSORS_ONLN) - 1));
    // taskset replaces itself with the command it is given, so the process id stays that of the
    // server, and the CPU reading and the stop signal reach the right process. A server that does
    // not become healthy leaves all figures at zero.
    auto pinned = [&](std::vector<std::string> command) {
      command.insert(command.begin(), {"-c", core});
      int pinnedPort = freePort();
      pid_t p = startServer("taskset", pinnedPort, userData, command);
      LoadResult r;
      if (waitHealthy(pinnedPort, Clock::now()) >= 0) r = loadHealth(pinnedPort, connections, seconds, p);
      stopServer(p);
      return r;
    };
    LoadResult oursPinned = pinned({binary});
    std::vector<std::string> nodePinnedArgs = {"node"};
    nodePinnedArgs.insert(nodePinnedArgs.end(), nodeArgs.begin(), nodeArgs.end());
    LoadResult nodePinned = pinned(nodePinnedArgs);
    bench::print({"/health throughput, server pinned to one core", oursPinned.rps, "req/s", "node http",
                  nodePinned.rps, 1.0, true});
  }
  std::string cleanup = "rm -rf '" + userData + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
