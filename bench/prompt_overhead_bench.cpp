// Server overhead of a desktop prompt: from the moment the desktop application writes its
// prompt frame to the moment the engine is called (decode, normalisation, session
// preparation, MCP configuration, turn task start). The desktop's "/ws" handler serves a
// real WebSocket client on loopback; the engine answers "done" at once so turns follow one
// another. Prints p50/p90/p99 in microseconds for prompts without a key, with a key and a
// no-op plugin auto-update trigger, and with a key and the real trigger while the plugin
// site stalls (it accepts connections and never answers).
//
//   prompt_overhead_bench [prompts per case, default 2000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/net/http_server.h"
#include "base/net/websocket_client.h"
#include "desktop/prompt_handler.h"
#include "desktop/settings_messages.h"
#include "desktop/ws_conn.h"
#include "studio/plugin_install.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/kavrino-prompt-bench-XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  base::env::set("TMPDIR", tmp);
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
  base::env::set("XDG_CONFIG_HOME", tmp + "/config");

  for (int mode : {0, 1, 2}) {
    bool keyed = mode > 0;
    if (mode == 2) desktop::settingsHooks().startPluginAutoUpdateWithAPIKey = studio::startPluginAutoUpdateWithAPIKey;
    std::vector<double> micros;
    for (int i = 0; i < n; ++i) {
      nlohmann::json frame = {{"session_id", "bench-chat-" + std::to_string(i % 8)},
                              {"prompt", "make the door open when touched"},
                              {"provider", "claude"},
                              {"project_dir", tmp},
                              {"message_index", 1}};
      if (keyed) frame["api_key"] = "kavrino_bench_key_0123456789";
      engineAt = 0;
      auto sent = Clock::now();
      (void)conn->writeText(frame.dump(), std::chrono::seconds(5));
      auto done = conn->read();  // the engine's "done"
      if (!done) break;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::duration(engineAt.load()) -
                                                                 sent.time_since_epoch())
                           .count());
      // The turn releases its mark right after "done"; give it that moment.
      while (desktop::wsConn(nullptr, false).isProcessing(frame["session_id"])) std::this_thread::yield();
    }
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    const char* label = mode == 0 ? "without key" : mode == 1 ? "key, no-op trigger" : "key, stalled site";
    std::printf("%-20s n=%zu  p50=%.0fus  p90=%.0fus  p99=%.0fus\n", label,
                micros.size(), at(0.5), at(0.9), at(0.99));
  }
  (void)conn->closeNetwork();
  server->close();
  serving.join();
  ::close(stalled);
  std::filesystem::remove_all(tmp);
  return 0;
}
