// Measures the chat store where the desktop application feels it:
//   - commit of a 100 KB chat (backup, file and folder flushed), p50 and p99,
//   - load of a 1 MB chat, p50, p99 and max,
//   - the same two over the HTTP routes on loopback,
//   - 8 writers committing to 8 different chats at once against one writer doing the
//     same number of commits alone: the speed-up shows whether they queue on one lock.
// Usage: storage_bench [--dir FOLDER] [--commits N] [--loads N]
// FOLDER should sit on the file system under test (the default is a new folder in the
// working directory, not /tmp, which may be memory-backed).
#include <arpa/inet.h>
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
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/net/http_server.h"
#include "storage/routes.h"
#include "storage/service.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string chatDoc(const std::string& id, uint64_t rev, size_t size) {
  std::string head = "{\"id\":\"" + id + "\",\"storageRevision\":" + std::to_string(rev) + ",\"messages\":[";
  std::string out = head;
  int n = 0;
  while (out.size() + 120 < size) {
    if (n > 0) out += ',';
    out += "{\"role\":\"assistant\",\"text\":\"message " + std::to_string(n++) + " " + std::string(60, 'x') + "\"}";
  }
  out += "]}";
  return out;
}

// A minimal HTTP/1.1 client on one keep-alive connection, reading into a reused buffer, so
// the figures show the server and not the client's buffer growth.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf_.resize(8 << 20);
  }
  ~LoopbackClient() { ::close(fd_); }

  // Returns the status code; 0 on a broken exchange.
  int post(const std::string& path, const std::string& body) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    req += body;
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
    }
  }

 private:
  int fd_ = -1;
  std::vector<char> buf_;
};

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  std::printf("%-44s n=%-5zu p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", what, samples.size(), at(0.50), at(0.99),
              samples.back());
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
  std::string dir;
  int commits = 300;
  int loads = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--commits")) commits = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--loads")) loads = std::atoi(argv[i + 1]);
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

  // The same over the routes, as the desktop application calls them.
  base::env::set("KAVRINO_USERDATA", dir);
  base::net::Router mux;
  storage::registerStorageRoutes(mux);
  auto server = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
  // Time inside the route handler (decode, operation, encoding), apart from the server's
  // own reading and writing of the connection.
  std::vector<double> handlerSamples;
  auto routes = mux.handler();
  std::thread serving([&] {
    (void)server->serve([&](base::net::ResponseWriter& w, base::net::Request& r) {
      auto t0 = Clock::now();
      routes(w, r);
      handlerSamples.push_back(ms(Clock::now() - t0));
    });
  });
  LoopbackClient client(server->port());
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
  report("commit 100 KB chat (HTTP)", samples);
  report("  of which in the route handler", handlerSamples);
  handlerSamples.clear();
  samples.clear();
  for (int i = 0; i < loads; ++i) {
    auto t0 = Clock::now();
    post("load", R"({"kind":"chat","project_id":"bench","chat_id":"c1m"})");
    samples.push_back(ms(Clock::now() - t0));
  }
  report("load 1 MB chat (HTTP)", samples);
  report("  of which in the route handler", handlerSamples);
  server->close();
  serving.join();

  const int perWriter = std::max(10, commits / 10);
  auto one = parallelCommits(*svc, 1, 8 * perWriter, "solo");
  auto eight = parallelCommits(*svc, 8, perWriter, "par");
  std::printf("1 writer,  %4d commits of 100 KB: %8.1f ms (%.0f commits/s)\n", 8 * perWriter, ms(one),
              8 * perWriter / (ms(one) / 1000));
  std::printf("8 writers, %4d commits of 100 KB: %8.1f ms (%.0f commits/s), speed-up %.2fx\n", 8 * perWriter, ms(eight),
              8 * perWriter / (ms(eight) / 1000), ms(one) / ms(eight));

  if (ownDir) std::filesystem::remove_all(dir);
  return 0;
}
