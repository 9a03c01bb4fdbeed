// Measures the server binary from outside, as the desktop application sees it:
//   - time from exec to the first 200 on /health (median of several starts),
//   - /health throughput and latency under 64 keep-alive loopback connections,
//   - resident memory of the idle server,
// and, in the same run, against its peer: a Node `http` server answering the same body.
// Both are measured for requests per CPU-second of the server process, throughput when the
// server is pinned to one core (the load generator kept off that core), and resident memory.
// Usage: health_bench --binary PATH [--seconds N] [--connections N] [--starts N] [--node PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Sends one GET /health and reads one whole answer; false on any failure.
bool healthOnce(int s, int port, std::string& buf) {
  std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  char tmp[4096];
  for (;;) {
    size_t headerEnd = buf.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < headerEnd) {
        size_t len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() >= headerEnd + 4 + len) return buf.compare(0, 12, "HTTP/1.1 200") == 0;
      }
    }
    ssize_t n = ::recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

pid_t spawnWith(const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t startServer(const std::string& binary, int port, const std::string& userData, int pinCore = -1) {
  // Its own home, configuration and temporary folders: the server never touches the user's.
  std::vector<std::string> env = {"PORT=" + std::to_string(port), "KAVRINO_USERDATA=" + userData};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "TMPDIR"}) {
    const std::string folder = userData + "/env-" + name;
    ::mkdir(folder.c_str(), 0700);
    env.push_back(std::string(name) + "=" + folder);
  }
  std::vector<std::string> args;
  if (pinCore >= 0) args = {"taskset", "-c", std::to_string(pinCore)};
  args.push_back(binary);
  return spawnWith(args, env);
}

// The peer: Node's `http` answering every request with the body our server gave, with the
// same content type, on keep-alive connections.
const char* kNodeHealthServer = R"JS(
const http = require('http');
const body = Buffer.from(process.env.HEALTH_BODY);
http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
  res.end(body);
}).listen(Number(process.env.PORT), '127.0.0.1');
)JS";

pid_t startNode(const std::string& node, int port, const std::string& body, int pinCore = -1) {
  std::vector<std::string> env = {"PORT=" + std::to_string(port), "HEALTH_BODY=" + body};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<std::string> args;
  if (pinCore >= 0) args = {"taskset", "-c", std::to_string(pinCore)};
  args.insert(args.end(), {node, "-e", kNodeHealthServer});
  return spawnWith(args, env);
}

void stopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// Polls until /health answers 200; returns the time since exec, or a negative value.
double waitHealthy(int port, Clock::time_point start) {
  std::string buf;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    int s = connectTo(port);
    if (s >= 0) {
      bool ok = healthOnce(s, port, buf);
      ::close(s);
      if (ok) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// User plus system CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name: state is field 3, utime 14 and stime 15.
  const char* p = all.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && *p; ++field) {
    if (field == 14) utime = std::strtoull(p, nullptr, 10);
    if (field == 15) stime = std::strtoull(p, nullptr, 10);
    p = std::strchr(p, ' ');
    if (!p) break;
    ++p;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first answer's body, for the peer to serve.
std::string healthBody(int port) {
  std::string buf;
  int s = connectTo(port);
  if (s < 0 || !healthOnce(s, port, buf)) return "{}";
  ::close(s);
  size_t end = buf.find("\r\n\r\n");
  return end == std::string::npos ? "{}" : buf.substr(end + 4);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct LoadResult {
  double rps = 0, p50 = 0, p99 = 0, cpu = 0;
  long failures = 0;
};

// Drives /health on `port` from `connections` keep-alive connections for `seconds`; the
// load threads stay off `avoidCore` when it is set, so a pinned server has its core alone.
LoadResult load(int port, pid_t server, int connections, int seconds, int avoidCore = -1) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  double cpu0 = cpuSeconds(server);
  for (int c = 0; c < connections; ++c) {
    workers.emplace_back([&, c] {
      if (avoidCore >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        for (int i = 0; i < n; ++i)
          if (i != avoidCore) CPU_SET(i, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      int s = connectTo(port);
      std::string buf;
      auto& lat = latencies[static_cast<size_t>(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t = Clock::now();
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
  for (auto& w : workers) w.join();
  LoadResult r;
  r.cpu = cpuSeconds(server) - cpu0;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p50 = percentile(all, 0.50);
  r.p99 = percentile(all, 0.99);
  r.failures = failures.load();
  return r;
}

// One line of the comparison: ours, the peer, the ratio and the target, "MISSED" when the
// ratio is under it.
void compareLine(const char* what, double ours, double peer, double target, const char* unit) {
  double ratio = peer > 0 ? ours / peer : 0;
  std::printf("%-44s ours %10.1f %s  node %10.1f %s  ratio %.2fx  target >= %.2fx%s\n", what, ours, unit, peer, unit, ratio,
              target, ratio + 1e-9 < target ? "  MISSED" : "");
}

bool waitPeer(int port) { return waitHealthy(port, Clock::now()) >= 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  int seconds = 5, connections = 64, starts = 9;
  std::string node = "node";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--binary") binary = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::atoi(argv[i + 1]);
    if (a == "--starts") starts = std::atoi(argv[i + 1]);
    if (a == "--node") node = argv[i + 1];
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: health_bench --binary PATH [--seconds N] [--connections N] [--starts N] [--node PATH]\n");
    return 2;
  }
  char tmpl[] = "/tmp/kavrino-bench-XXXXXX";
  std::string userData = ::mkdtemp(tmpl);

  std::vector<double> startMs;
  for (int i = 0; i < starts; ++i) {
    int port = freePort();
    auto t0 = Clock::now();
    pid_t pid = startServer(binary, port, userData);
    double ms = waitHealthy(port, t0);
    stopServer(pid);
    if (ms >= 0) startMs.push_back(ms);
  }
  std::sort(startMs.begin(), startMs.end());
  std::printf("exec to first 200 on /health: median %.1f ms over %zu starts\n",
              startMs.empty() ? -1.0 : startMs[startMs.size() / 2], startMs.size());

  int port = freePort();
  pid_t pid = startServer(binary, port, userData);
  if (waitHealthy(port, Clock::now()) < 0) {
    std::fprintf(stderr, "server did not become healthy\n");
    stopServer(pid);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("idle resident memory: %.1f MiB\n", static_cast<double>(rssKiB(pid)) / 1024.0);

  LoadResult ours = load(port, pid, connections, seconds);
  std::printf("/health with %d connections: %.0f requests/s, p50 %.3f ms, p99 %.3f ms, %ld failures\n", connections,
              ours.rps, ours.p50, ours.p99, ours.failures);
  double oursRss = static_cast<double>(rssKiB(pid)) / 1024.0;
  std::printf("resident memory after load: %.1f MiB\n", oursRss);
  const std::string body = healthBody(port);
  stopServer(pid);

  // The peer, unpinned, under the same load.
  int nodePort = freePort();
  pid_t nodePid = startNode(node, nodePort, body);
  if (!waitPeer(nodePort)) {
    std::fprintf(stderr, "node peer did not answer; is node on PATH?\n");
    stopServer(nodePid);
    return 1;
  }
  LoadResult peer = load(nodePort, nodePid, connections, seconds);
  double peerRss = static_cast<double>(rssKiB(nodePid)) / 1024.0;
  stopServer(nodePid);

  // Both pinned to the same one core, the load kept off it.
  const int core = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
  int pinnedPort = freePort();
  pid_t pinned = startServer(binary, pinnedPort, userData, core);
  LoadResult oursPinned;
  if (waitHealthy(pinnedPort, Clock::now()) >= 0) oursPinned = load(pinnedPort, pinned, connections, seconds, core);
  stopServer(pinned);
  int nodePinnedPort = freePort();
  pid_t nodePinned = startNode(node, nodePinnedPort, body, core);
  LoadResult peerPinned;
  if (waitPeer(nodePinnedPort)) peerPinned = load(nodePinnedPort, nodePinned, connections, seconds, core);
  stopServer(nodePinned);

  std::printf("node /health with %d connections: %.0f requests/s, p50 %.3f ms, p99 %.3f ms, %ld failures\n", connections,
              peer.rps, peer.p50, peer.p99, peer.failures);
  compareLine("/health requests per CPU-second", ours.cpu > 0 ? ours.rps * seconds / ours.cpu : 0,
              peer.cpu > 0 ? peer.rps * seconds / peer.cpu : 0, 1.0, "req/cpu-s");
  compareLine("/health throughput, server pinned to one core", oursPinned.rps, peerPinned.rps, 1.0, "req/s");
  // Memory: lower is better, so the ratio is the peer's over ours.
  double memRatio = oursRss > 0 ? peerRss / oursRss : 0;
  std::printf("%-44s ours %10.1f MiB  node %10.1f MiB  node/ours %.2fx  target >= 1.00x (keep the lead)%s\n",
              "resident memory after load", oursRss, peerRss, memRatio, memRatio + 1e-9 < 1.0 ? "  MISSED" : "");
  std::string cleanup = "rm -rf '" + userData + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
