// Server overhead of a desktop prompt: from the moment the desktop application writes its
// prompt frame to the moment the engine is called (decode, normalisation, session
// preparation, MCP configuration, turn task start). The desktop's "/ws" handler serves a
// real WebSocket client on loopback; the engine answers "done" at once so turns follow one
// another. Prints p50/p90/p99 in microseconds for prompts without a key, with a key and a
// no-op plugin auto-update trigger, and with a key and the real trigger while the plugin
// site stalls (it accepts connections and never answers).
//
// Peer: what the same hop costs at the least, a minimal Node `ws` server
// (bench/prompt_overhead_peer.mjs, a child of this bench) that takes the same frame from the
// same client over its own loopback WebSocket, parses it with JSON.parse and answers
// "done". Its "engine called" is the moment its handler has parsed the frame. That moment is
// stamped in the peer's process and sent back in its "done": Node's process.hrtime and our
// steady clock both read CLOCK_MONOTONIC, so both sides are measured from the same stamp
// taken before the frame is written to the same kind of stamp at the engine, with no answer
// path included on either side. A stamp outside the round trip would mean the clocks differ;
// the bench counts and reports such answers. Frames of the two alternate, so both see the
// same machine load.
//
//   prompt_overhead_bench [prompts per case, default 2000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/net/http_server.h"
#include "base/net/websocket_client.h"
#include "base/process.h"
#include "bench/lib/bench_line.h"
#include "bench/lib/result_output.h"
#include "desktop/prompt_handler.h"
#include "desktop/settings_messages.h"
#include "desktop/ws_conn.h"
#include "studio/plugin_install.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPeerName = "node ws+JSON.parse";

// The Node peer, started as our child with its own home and temporary folder.
struct NodePeer {
  base::ProcessPtr process;
  base::UniqueFd input;  // closing it ends the peer
  std::shared_ptr<base::net::WebSocketConn> conn;
  std::string problem;  // why there is no peer, when there is none

  static NodePeer start(const std::string& tmp, const base::net::WebSocketDialOptions& options) {
    NodePeer peer;
    // Beside this source file: the compiler names it relative to the build folder, which is
    // where the executable sits; else from the repository's root, where `make bench` runs.
    fs::path source = fs::path(__FILE__).parent_path();
    std::error_code ec;
    if (source.is_relative()) source = fs::read_symlink("/proc/self/exe", ec).parent_path() / source;
    std::string script;
    for (const fs::path& candidate :
         {source / "prompt_overhead_peer.mjs", fs::path("bench") / "prompt_overhead_peer.mjs"}) {
      if (fs::exists(candidate)) {
        script = candidate.string();
        break;
      }
    }
    auto node = base::lookPath("node");
    if (script.empty() || !node) {
      peer.problem = script.empty() ? "prompt_overhead_peer.mjs not found" : node.error().text();
      return peer;
    }
    const std::string home = tmp + "/node-peer";
    fs::create_directories(home);
    base::SpawnOptions o;
    o.path = *node;
    o.args = {script};
    o.env = std::vector<std::string>{"PATH=" + base::env::get("PATH"), "HOME=" + home, "TMPDIR=" + home};
    o.stderrMode = base::Stdio::Inherit;
    auto p = base::Process::spawn(o);
    if (!p) {
      peer.problem = p.error().text();
      return peer;
    }
    peer.process = *p;
    peer.input = peer.process->takeStdin();
    base::LineReader out(peer.process->takeStdout());
    std::string port;
    if (auto got = out.next(port); !got || !*got || port.empty()) {
      peer.problem = "the peer did not start (is ws installed in tests/e2e/node_modules?)";
      return peer;
    }
    auto conn = base::net::dialWebSocket("ws://127.0.0.1:" + port + "/ws", options);
    if (!conn) {
      peer.problem = conn.error().text();
      return peer;
    }
    peer.conn = *conn;
    return peer;
  }

  void stop() {
    if (conn) (void)conn->closeNetwork();
    input.reset();
    if (process && !process->waitFor(std::chrono::seconds(5))) {
      (void)process->killTree(SIGKILL);
      (void)process->wait();
    }
  }
};

nlohmann::json promptFrame(int i, bool keyed, const std::string& projectDir) {
  nlohmann::json frame = {{"session_id", "bench-chat-" + std::to_string(i % 8)},
                          {"prompt", "make the door open when touched"},
                          {"provider", "claude"},
                          {"project_dir", projectDir},
                          {"message_index", 1}};
  if (keyed) frame["api_key"] = "kavrino_bench_key_0123456789";
  return frame;
}

double microsBetween(Clock::time_point from, int64_t toTicks) {
  return std::chrono::duration<double, std::micro>(Clock::duration(toTicks) - from.time_since_epoch()).count();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  FILE* out = bench::resultOutput();
  char tmpl[] = "/tmp/kavrino-prompt-bench-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  // The turn's session preparation and MCP configuration write where these point: keep
  // them out of the user's own folders.
  for (const char* name :
       {"TMPDIR", "HOME", "XDG_CONFIG_HOME", "KAVRINO_USERDATA", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) {
    const std::string folder = name == std::string("TMPDIR") ? tmp : tmp + "/env-" + name;
    fs::create_directories(folder);
    base::env::set(name, folder);
  }
  base::log::setStderrForTesting(::open("/dev/null", O_WRONLY));

  std::atomic<int64_t> engineAt{0};
  desktop::registerPromptHandler();
  desktop::turnHooks().claudePromptForTesting =
      [&](session::ClaudeSession&, const std::string&, const std::vector<desktopwire::PromptImage>&,
          const std::string&, const session::StreamCallback& cb, const std::string&, const std::string&) {
        engineAt = Clock::now().time_since_epoch().count();
        desktopwire::StreamMessage done;
        done.Type = "done";
        cb(done);
        return base::Status{};
      };

  auto server = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
  std::thread serving([&] { (void)server->serve(desktop::handleWebSocket); });
  base::net::WebSocketDialOptions options;
  options.headers.set("Origin", "https://app.kavrino.com");
  options.headers.set("Sec-WebSocket-Protocol", "kavrino.v1");
  auto conn = *base::net::dialWebSocket("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws", options);
  NodePeer peer = NodePeer::start(tmp, options);

  // A plugin site that takes connections into its backlog and never answers.
  int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::listen(stalled, 64);
  (void)::getsockname(stalled, reinterpret_cast<sockaddr*>(&addr), &len);
  base::env::set("KAVRINO_EDGE_URL", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/edge");
  base::env::set("KAVRINO_PLUGINS_DIR", tmp + "/Plugins");

  std::fprintf(out, "prompt overhead: frame written to engine called, %d prompts per case\n", n);
  if (!peer.conn) std::fprintf(out, "no Node peer: %s\n", peer.problem.c_str());
  for (int mode : {0, 1, 2}) {
    bool keyed = mode > 0;
    if (mode == 2) desktop::settingsHooks().startPluginAutoUpdateWithAPIKey = studio::startPluginAutoUpdateWithAPIKey;
    std::vector<double> micros, peerMicros;
    int peerClockMismatches = 0;
    for (int i = 0; i < n; ++i) {
      const nlohmann::json frame = promptFrame(i, keyed, tmp);
      const std::string text = frame.dump();
      engineAt = 0;
      auto sent = Clock::now();
      (void)conn->writeText(text, std::chrono::seconds(5));
      auto done = conn->read();  // the engine's "done"
      if (!done) break;
      micros.push_back(microsBetween(sent, engineAt.load()));
      // The turn releases its mark right after "done"; give it that moment.
      while (desktop::wsConn(nullptr, false).isProcessing(frame["session_id"])) std::this_thread::yield();

      if (!peer.conn) continue;
      sent = Clock::now();
      (void)peer.conn->writeText(text, std::chrono::seconds(5));
      auto answer = peer.conn->read();
      const auto received = Clock::now();
      if (!answer) {
        std::fprintf(out, "the Node peer stopped answering: %s\n", answer.error().text().c_str());
        peer.conn.reset();
        continue;
      }
      auto reply = nlohmann::json::parse(*answer, nullptr, false);
      if (reply.is_discarded() || !reply.contains("engine_at_ns") || !reply["engine_at_ns"].is_string()) {
        std::fprintf(out, "the Node peer answered something else: %.120s\n", answer->c_str());
        peer.conn.reset();
        continue;
      }
      const int64_t stamp = std::stoll(reply["engine_at_ns"].get<std::string>());
      if (stamp < sent.time_since_epoch().count() || stamp > received.time_since_epoch().count()) {
        ++peerClockMismatches;
        continue;
      }
      peerMicros.push_back(microsBetween(sent, stamp));
    }
    const char* label = mode == 0 ? "without key" : mode == 1 ? "key, no-op trigger" : "key, stalled site";
    if (micros.size() < static_cast<size_t>(n))
      std::fprintf(out, "%s: only %zu of %d prompts answered\n", label, micros.size(), n);
    if (peerClockMismatches > 0)
      std::fprintf(out, "%s: %d Node stamps fell outside their round trip and were left out\n", label,
                  peerClockMismatches);
    for (auto [q, name] : {std::pair{0.5, "p50"}, std::pair{0.9, "p90"}, std::pair{0.99, "p99"}}) {
      const std::string what = std::string("prompt overhead ") + name + ", " + label;
      if (peerMicros.empty()) {
        bench::print({what, percentile(micros, q), "us"}, out);
      } else {
        bench::print({what, percentile(micros, q), "us", kPeerName, percentile(peerMicros, q)}, out);
      }
    }
  }
  peer.stop();
  (void)conn->closeNetwork();
  server->close();
  serving.join();
  ::close(stalled);
  fs::remove_all(tmp);
  return 0;
}
