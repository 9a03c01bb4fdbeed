// Measures chat sync where a user waits on it or where it could exhaust memory:
//   - a dry-run push over a 10,000-file, 200 MB project beside
//     `find . -type f -print0 | xargs -0 sha256sum` over the same tree (page cache warm for
//     both), and the peak RSS growth of the push;
//   - the Codex rollout lookup of the resolve route among 20,000 rollouts named with their
//     thread ids beside `find sessions -name '*<id>*' -print -quit`;
//   - the read route streaming a 200 MB transcript to a client on loopback: peak RSS growth.
// Usage: chat_sync_bench [--dir FOLDER] [--files N] [--mb N] [--rollouts N] [--transcript-mb N]
// FOLDER should sit on the file system under test (default: a new folder in the working
// directory, removed at the end).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/net/http_server.h"
#include "bench/lib/bench_line.h"
#include "storage/chat_sync_push.h"
#include "storage/chat_sync_routes.h"
#include "storage/transcripts.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// VmHWM and VmRSS of this process in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Resets the peak so the next VmHWM shows only what follows.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double runShell(const std::string& cmd) {
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return seconds(Clock::now() - start);
}

void writeFile(const std::string& path, size_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(std::min<size_t>(size, 1 << 20), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : chunk) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Mostly text, so both encodings are exercised.
    c = (seed % 4 == 0) ? static_cast<char>(x) : static_cast<char>('a' + x % 26);
  }
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double best(int runs, const std::function<double()>& f) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) b = std::min(b, f());
  return b;
}

void benchPush(const std::string& root, int files, size_t totalMB) {
  std::string project = root + "/project";
  size_t big = files / 100;  // half the bytes in 1% of the files
  size_t bigSize = totalMB * (1 << 20) / 2 / std::max<size_t>(big, 1);
  size_t smallSize = totalMB * (1 << 20) / 2 / (files - big);
  for (int i = 0; i < files; ++i) {
    std::string dir = project + "/d" + std::to_string(i % 100);
    std::filesystem::create_directories(dir);
    writeFile(dir + "/f" + std::to_string(i), static_cast<size_t>(i) < big ? bigSize : smallSize, i);
  }
  std::string find = "cd '" + project + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  runShell(find);  // warm the page cache
  double baseline = best(3, [&] { return runShell(find); });

  storage::chatSyncPushRequest req;
  req.project_dir = project;
  req.dry_run = true;
  long rssBefore = statusKiB("VmRSS:");
  resetPeak();
  double push = best(3, [&] {
    auto start = Clock::now();
    auto out = storage::buildChatSyncResponse(nullptr, req);
    double t = seconds(Clock::now() - start);
    if (out.status != 200 || out.response.summary.project_file_count != files) {
      std::fprintf(stderr, "push failed: %d %s\n", out.status, out.response.error.c_str());
    }
    return t;
  });
  long growth = statusKiB("VmHWM:") - rssBefore;
  const std::string name = "dry-run push, " + std::to_string(files) + " files, " + std::to_string(totalMB) + " MB";
  bench::print({name + ", best of 3", push, "s", "find | xargs sha256sum", baseline, 1.3});
  bench::print({name + ", peak RSS growth", growth / 1024.0, "MiB", "", 0, 64});
}

void benchResolve(const std::string& root, int rollouts) {
  std::string sessions = root + "/codex/sessions";
  std::string wanted;
  for (int i = 0; i < rollouts; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "019a%04x-1111-7222-8333-%012d", i % 65536, i);
    std::string dir = sessions + "/2026/" + std::to_string(1 + (i / 1000) % 12) + "/" + std::to_string(1 + i % 28);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/rollout-2026-12-15T08-00-00-" + id + ".jsonl")
        << R"({"type":"session_meta","payload":{"id":")" << id << R"(","cwd":"/p","instructions":")"
        << std::string(400, 'x') << "\"}}\n";
    if (i == rollouts / 2) wanted = id;
  }
  base::env::set("CODEX_HOME", root + "/codex");
  base::env::set("HOME", root + "/home");
  base::env::set("USERPROFILE", "");
  std::string find = "find '" + sessions + "' -name '*" + wanted + "*' -print -quit > /dev/null";
  runShell(find);
  double baseline = best(5, [&] { return runShell(find); });
  double resolve = best(5, [&] {
    auto start = Clock::now();
    auto found = storage::resolveCodexRolloutPath(wanted);
    if (!found) std::fprintf(stderr, "resolve failed: %s\n", found.error().text().c_str());
    return seconds(Clock::now() - start);
  });
  bench::print({"rollout resolve among " + std::to_string(rollouts) + ", best of 5", resolve * 1000, "ms",
                "find -print -quit", baseline * 1000, 2});
}

void benchRead(const std::string& root, size_t mb) {
  std::string path = root + "/home/.claude/projects/-p/big.jsonl";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    std::string line = R"({"sessionId":"s","message":")" + std::string(900, 'm') + "\u00e9\"}\n";
    for (size_t written = 0; written < mb << 20; written += line.size()) out << line;
  }
  base::env::set("HOME", root + "/home");
  base::net::Router mux;
  mux.handle("/chat-sync/read", "POST", storage::handleChatSyncRead);
  auto server = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
  std::thread serving([&] { (void)server->serve(mux.handler()); });

  long rssBefore = statusKiB("VmRSS:");
  resetPeak();
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  std::string body = "{\"filePath\":\"" + path + "\"}";
  std::string req = "POST /chat-sync/read HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::vector<char> buf(1 << 16);
  size_t received = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) received += static_cast<size_t>(n);
  ::close(fd);
  double t = seconds(Clock::now() - start);
  long growth = statusKiB("VmHWM:") - rssBefore;
  server->close();
  serving.join();
  bench::print(
      {"read " + std::to_string(mb) + " MB transcript, one run, " + std::to_string(received) + " bytes", t, "s"});
  bench::print({"read " + std::to_string(mb) + " MB transcript, peak RSS growth", growth / 1024.0, "MiB", "", 0, 32});
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int files = 10000;
  size_t mb = 200;
  int rollouts = 20000;
  size_t transcriptMB = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--dir") dir = argv[i + 1];
    if (k == "--files") files = std::atoi(argv[i + 1]);
    if (k == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (k == "--rollouts") rollouts = std::atoi(argv[i + 1]);
    if (k == "--transcript-mb") transcriptMB = std::strtoul(argv[i + 1], nullptr, 10);
  }
  bool owned = dir.empty();
  if (owned) {
    std::string pattern = (std::filesystem::current_path() / "chat-sync-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  base::env::set("CODEX_HOME", dir + "/codex");
  base::env::set("HOME", dir + "/home");
  benchPush(dir, files, mb);
  benchResolve(dir, rollouts);
  benchRead(dir, transcriptMB);
  if (owned) std::filesystem::remove_all(dir);
  return 0;
}
