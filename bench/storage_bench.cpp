// Measures the chat store where the desktop application feels it:
//   - commit of a 100 KB chat (backup, file and folder flushed), p50 and p99,
//   - load of a 1 MB chat, p50, p99 and max,
//   - with --binary, the same over HTTP from the built server as a client sees them, and
//     loads of 1 to 64 MB per MB beside a plain read of the same file (they must stay
//     linear, within 2 ms per MB) and beside the floor of any load over HTTP, as many
//     bytes sent from memory over a loopback connection, one of a chat that quotes code, one of a chat another
//     program wrote (checked on every load, so without that target), the commit beside Node's
//     writeFile + fsync + rename of the same document, and the server's resident memory
//     before and after the loads (what it gives back once they are answered),
//   - 8 writers committing to 8 different chats at once against one writer doing the
//     same number of commits alone: the speed-up shows whether they queue on one lock.
// Usage: storage_bench [--binary SERVER] [--dir FOLDER] [--commits N] [--loads N]
// FOLDER should sit on the file system under test (the default is a new folder in the
// working directory, not /tmp, which may be memory-backed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/bench_line.h"
#include "storage/service.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A chat as the desktop writes it. With `code`, every message quotes a line of code with
// the characters a reply escapes (<, >, &), so that the stored text is not the form the
// reply sends and a load has to rewrite it.
std::string chatDoc(const std::string& id, uint64_t rev, size_t size, bool code = false) {
  std::string head = "{\"id\":\"" + id + "\",\"storageRevision\":" + std::to_string(rev) + ",\"messages\":[";
  std::string out = head;
  int n = 0;
  const std::string body = code ? "if (a < b && c > d) { return <div/>; } " + std::string(22, 'x') : std::string(60, 'x');
  while (out.size() + 120 < size) {
    if (n > 0) out += ',';
    out += "{\"role\":\"assistant\",\"text\":\"message " + std::to_string(n++) + " " + body + "\"}";
  }
  out += "]}";
  return out;
}

// The peer of a load: the same file read into a buffer of its size, as any program that
// reads it whole would. Returns ms.
double plainReadMs(const std::string& path) {
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror("peer read");
    if (fd >= 0) ::close(fd);
    return 0;
  }
  std::string data;
  data.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* p, size_t n) {
    size_t have = 0;
    while (have < n) {
      ssize_t got = ::read(fd, p + have, n - have);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    return have;
  });
  ::close(fd);
  return ms(Clock::now() - t0);
}

// A client connection to a loopback port, without Nagle's delay as the desktop's.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The floor of a load over HTTP: the same number of bytes sent from memory over a loopback
// TCP connection and read by the same kind of client into a reused buffer. A thread sends
// `bytes` for every byte it is sent.
class LoopbackFloor {
 public:
  LoopbackFloor() {
    data_.assign(65u << 20, 'x');
    buf_.resize(data_.size());
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    sender_ = std::thread([this] {
      int s = ::accept(listener_, nullptr, nullptr);
      char c;
      while (::read(s, &c, 1) == 1) {
        for (size_t off = 0; off < size_;) {
          ssize_t n = ::write(s, data_.data() + off, size_ - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(s);
    });
    fd_ = connectLoopback(ntohs(a.sin_port));
  }
  ~LoopbackFloor() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    sender_.join();
    ::close(listener_);
  }
  // Returns ms for one transfer of `bytes` (at most 65 MiB).
  double transferMs(size_t bytes) {
    size_ = std::min(bytes, data_.size());
    auto t0 = Clock::now();
    if (::write(fd_, "g", 1) != 1) return 0;
    for (size_t have = 0; have < size_;) {
      ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) return 0;
      have += static_cast<size_t>(n);
    }
    return ms(Clock::now() - t0);
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  std::string data_;
  std::vector<char> buf_;
  size_t size_ = 0;  // written before the request byte that the sender reads it after
  std::thread sender_;
};

// A minimal HTTP/1.1 client on one keep-alive connection, reading into a reused buffer, so
// the figures show the server and not the client's buffer growth.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) : host_("127.0.0.1:" + std::to_string(port)), fd_(connectLoopback(port)) {
    buf_.resize(80 << 20);
  }
  ~LoopbackClient() { ::close(fd_); }

  int get(const std::string& path) { return exchange("GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"); }

  // Sent with every POST, as the desktop application sends it.
  void setToken(const std::string& token) { token_ = token; }

  // Returns the status code; 0 on a broken exchange.
  int post(const std::string& path, const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Type: application/json\r\n";
    if (!token_.empty()) req += "X-Kavrino-Local-Token: " + token_ + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    return exchange(req);
  }

 private:
  int exchange(const std::string& req) {
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, 0);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    size_t have = 0;
    size_t headEnd = std::string::npos;
    size_t total = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n <= 0) return 0;
      have += static_cast<size_t>(n);
      std::string_view got(buf_.data(), have);
      if (headEnd == std::string::npos) {
        headEnd = got.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        size_t cl = got.find("Content-Length: ");
        total = headEnd + 4 + std::strtoull(buf_.data() + cl + 16, nullptr, 10);
      }
      if (have >= total) return std::atoi(buf_.data() + 9);
      if (have == buf_.size()) buf_.resize(buf_.size() * 2);
    }
  }

  std::string host_;  // the server checks that Host names its own port
  std::string token_;
  int fd_ = -1;
  std::vector<char> buf_;
};

// The built server on a free port with the store in `dir`, in its default authentication
// mode; its own home and configuration folders. Waits for /health.
pid_t startServer(const std::string& binary, const std::string& dir, int& port) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::close(probe);
  std::vector<std::string> env = {"PORT=" + std::to_string(port), "KAVRINO_USERDATA=" + dir};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "TMPDIR"}) {
    const std::string folder = dir + "/env-" + name;
    ::mkdir(folder.c_str(), 0700);
    env.push_back(std::string(name) + "=" + folder);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid < 0) return -1;
  for (int i = 0; i < 2000; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = a;
    to.sin_port = htons(static_cast<uint16_t>(port));
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(s);
    if (up) {
      LoopbackClient probeClient(port);
      if (probeClient.get("/health") == 200) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

void stopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The process's resident size in MiB, 0 when /proc cannot tell.
double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What an application pays for the same durable replace without us: Node writes the
// 100 KB document to a temporary file, flushes it and renames it over the chat. p50 in ms,
// or 0 when node is missing.
double nodeCommitP50(const std::string& dir, int commits) {
  const std::string doc = dir + "/peer-doc.json";
  std::ofstream(doc, std::ios::binary) << chatDoc("peer", 1, 100 * 1024);
  const std::string script = R"(
const fs = require('fs'); const path = require('path');
const [doc, folder, n] = process.argv.slice(2);
const body = fs.readFileSync(doc); const target = path.join(folder, 'chat.json'); const t = [];
for (let i = 0; i < Number(n); i++) {
  const s = process.hrtime.bigint(); const tmp = target + '.tmp';
  const fd = fs.openSync(tmp, 'w'); fs.writeSync(fd, body); fs.fsyncSync(fd); fs.closeSync(fd);
  fs.renameSync(tmp, target);
  const d = fs.openSync(folder, 'r'); fs.fsyncSync(d); fs.closeSync(d);
  t.push(Number(process.hrtime.bigint() - s) / 1e6);
}
t.sort((a, b) => a - b); console.log(t[Math.floor(t.length / 2)]);
)";
  const std::string folder = dir + "/peer";
  ::mkdir(folder.c_str(), 0700);
  const std::string scriptPath = dir + "/peer.js";
  std::ofstream(scriptPath) << script;
  const std::string cmd = "node " + scriptPath + " " + doc + " " + folder + " " + std::to_string(commits);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double v = 0;
  if (std::fscanf(p, "%lf", &v) != 1) v = 0;
  ::pclose(p);
  return v;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  return {at(0.50), at(0.99), samples.back()};
}

// p50, p99 and max of `samples` (ms) as three result lines.
void report(const std::string& what, const std::vector<double>& samples) {
  const Percentiles p = percentiles(samples);
  const std::string n = " (n=" + std::to_string(samples.size()) + ")";
  bench::print({what + ", p50" + n, p.p50, "ms"});
  bench::print({what + ", p99" + n, p.p99, "ms"});
  bench::print({what + ", max" + n, p.max, "ms"});
}

// Commits `count` revisions to one chat each in `writers` threads; returns the wall time.
Clock::duration parallelCommits(storage::projectStorageService& svc, int writers, int count, const std::string& tag) {
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      std::string id = tag + std::to_string(w);
      for (int rev = 1; rev <= count; ++rev) {
        auto a = svc.commit("chat", "bench", id, chatDoc(id, rev, 100 * 1024), rev - 1, false);
        if (a.status != 200) std::fprintf(stderr, "commit failed: %s\n", a.reply.Error.c_str());
      }
    });
  }
  for (auto& t : threads) t.join();
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, binary;
  int commits = 300;
  int loads = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--commits")) commits = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--loads")) loads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--binary")) binary = argv[i + 1];
  }
  bool ownDir = dir.empty();
  if (ownDir) {
    std::string pattern = (std::filesystem::current_path() / "storage-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  auto svc = *storage::projectStorageService::create(dir);

  std::vector<double> samples;
  for (int rev = 1; rev <= commits; ++rev) {
    std::string doc = chatDoc("c100k", rev, 100 * 1024);
    auto t0 = Clock::now();
    auto a = svc->commit("chat", "bench", "c100k", doc, rev - 1, false);
    samples.push_back(ms(Clock::now() - t0));
    if (a.status != 200) std::fprintf(stderr, "commit failed: %s\n", a.reply.Error.c_str());
  }
  report("commit 100 KB chat (service)", samples);

  svc->commit("chat", "bench", "c1m", chatDoc("c1m", 1, 1024 * 1024), 0, false);
  samples.clear();
  for (int i = 0; i < loads; ++i) {
    auto t0 = Clock::now();
    auto a = svc->load("chat", "bench", "c1m");
    samples.push_back(ms(Clock::now() - t0));
    if (a.status != 200) std::fprintf(stderr, "load failed: %s\n", a.reply.Error.c_str());
  }
  report("load 1 MB chat (service)", samples);

  // The same over HTTP from the built server, as the desktop application calls it: what a
  // client sees, with the server's own reading, encoding and writing included.
  if (!binary.empty()) {
    for (size_t mb : {1, 4, 8, 16, 64}) {
      std::string id = "load" + std::to_string(mb);
      svc->commit("chat", "bench", id, chatDoc(id, 1, mb << 20), 0, false);
    }
    svc->commit("chat", "bench", "code16", chatDoc("code16", 1, 16 << 20, true), 0, false);
    // Put in place by another program: the server has not checked it, so every load does.
    std::filesystem::create_directories(dir + "/projects/bench/chats");
    std::ofstream(dir + "/projects/bench/chats/other16.json", std::ios::binary) << chatDoc("other16", 1, 16 << 20);
    int port = 0;
    pid_t server = startServer(binary, dir, port);
    if (server < 0) {
      std::fprintf(stderr, "server did not start\n");
    } else {
      LoopbackClient client(port);
      // The desktop application proves itself with the local token: without it, each request
      // would also pay for looking up the owner of its socket.
      std::string token;
      std::ifstream(dir + "/local-api-token-v1") >> token;
      client.setToken(token);
      auto post = [&](const std::string& route, const std::string& body) {
        if (client.post("/storage/v1/" + route, body) != 200) std::fprintf(stderr, "%s failed\n", route.c_str());
      };
      samples.clear();
      for (int rev = 1; rev <= commits; ++rev) {
        std::string body = R"({"kind":"chat","project_id":"bench","chat_id":"h100k","expected_revision":)" +
                           std::to_string(rev - 1) + ",\"content\":" + chatDoc("h100k", rev, 100 * 1024) + "}";
        auto t0 = Clock::now();
        post("commit", body);
        samples.push_back(ms(Clock::now() - t0));
      }
      const Percentiles commit = percentiles(samples);
      const double peerP50 = nodeCommitP50(dir, commits);
      const std::string n = " (n=" + std::to_string(samples.size()) + ")";
      bench::print({"commit 100 KB chat over HTTP, p50" + n, commit.p50, "ms",
                    peerP50 > 0 ? "node writeFile+fsync+rename" : "", peerP50});
      bench::print({"commit 100 KB chat over HTTP, p99" + n, commit.p99, "ms"});
      bench::print({"commit 100 KB chat over HTTP, max" + n, commit.max, "ms"});
      // A request on the same connection is served only once the one before it, heap
      // release included, is done: what the server holds is then read at rest.
      client.get("/health");
      bench::print({"server resident memory before the loads", residentMiB(server), "MiB"});
      // Each load is followed by the peer's read of the same file, so both meet the same
      // load on the machine.
      LoopbackFloor floor;
      auto loadCase = [&](const std::string& id, size_t mb, const std::string& label, double target = 2.0) {
        samples.clear();
        std::vector<double> peer, wire;
        const int n = mb >= 16 ? std::max(3, loads / 50) : std::max(5, loads / 10);
        const std::string body = R"({"kind":"chat","project_id":"bench","chat_id":")" + id + "\"}";
        const std::string file = dir + "/projects/bench/chats/" + id + ".json";
        for (int i = 0; i < n; ++i) {
          auto t0 = Clock::now();
          post("load", body);
          samples.push_back(ms(Clock::now() - t0));
          peer.push_back(plainReadMs(file));
          wire.push_back(floor.transferMs(std::filesystem::file_size(file)));
        }
        report(label, samples);
        bench::print({label + ", p50 per MB", median(samples) / double(mb), "ms", "plain read of the file",
                      median(peer) / double(mb), target, false, true});
        bench::print({label + ", p50 per MB", median(samples) / double(mb), "ms", "loopback TCP send of as many bytes",
                      median(wire) / double(mb)});
      };
      for (size_t mb : {1, 4, 8, 16, 64}) loadCase("load" + std::to_string(mb), mb, "load " + std::to_string(mb) + " MB chat over HTTP");
      loadCase("code16", 16, "load 16 MB chat quoting code (<, >, &) over HTTP");
      loadCase("other16", 16, "load 16 MB chat the server did not write over HTTP", 0);
      client.get("/health");
      bench::print({"server resident memory after the loads, at rest", residentMiB(server), "MiB"});
      stopServer(server);
    }
  } else {
    std::printf("(no --binary: the HTTP figures are left out)\n");
  }

  const int perWriter = std::max(10, commits / 10);
  auto one = parallelCommits(*svc, 1, 8 * perWriter, "solo");
  auto eight = parallelCommits(*svc, 8, perWriter, "par");
  const std::string total = std::to_string(8 * perWriter) + " commits of 100 KB";
  bench::print({"1 writer, " + total + ", wall time", ms(one), "ms"});
  bench::print({"1 writer, " + total + ", rate", 8 * perWriter / (ms(one) / 1000), "commits/s", "", 0, 0, true});
  bench::print({"8 writers, " + total + ", wall time", ms(eight), "ms"});
  bench::print({"8 writers, " + total + ", rate", 8 * perWriter / (ms(eight) / 1000), "commits/s", "", 0, 0, true});
  bench::print({"8 writers over 1 writer, speed-up", ms(one) / ms(eight), "x", "", 0, 0, true});

  if (ownDir) std::filesystem::remove_all(dir);
  return 0;
}
