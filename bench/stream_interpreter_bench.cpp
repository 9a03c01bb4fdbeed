// Measures the Claude stream-json interpreters on recorded output: each line is decoded
// (claude/stream_event.h) and interpreted as the persistent reader and the one-shot run
// do it, with a callback that takes every message. The turn mixes assistant text, text
// deltas, Write tool uses, tool results and a result, every line about the given size.
// Prints MB/s of line bytes for lines of about 1 KB and 1 MB.
// Usage: stream_interpreter_bench [--mb N] [--size BYTES]   (N: megabytes of lines per measurement)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bench/lib/bench_line.h"
#include "claude/oneshot_interpreter.h"
#include "claude/stream_event.h"
#include "claude/stream_interpreter.h"
#include "session/history.h"
#include "session/session.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

namespace {

// Text of about n bytes that looks like an agent's Luau answer: line breaks, quotes and
// some non-ASCII.
std::string sampleText(size_t n) {
  static const std::string chunk =
      "local part = Instance.new(\"Part\")\n\tpart.Name = \"Caf\xC3\xA9 sign\" -- placed by the agent\n";
  std::string out;
  out.reserve(n + chunk.size());
  while (out.size() < n) out += chunk;
  out.resize(n);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::vector<std::string> turnLines(size_t size, int turn) {
  std::string text = base::jsonQuote(sampleText(size));
  std::string id = "toolu_" + std::to_string(turn);
  return {
      R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":)" +
          text + R"(}],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":340}},"parent_tool_use_id":null,"session_id":"s1","uuid":"u1"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + text + "}}",
      R"({"type":"assistant","message":{"id":"msg_2","role":"assistant","content":[{"type":"tool_use","id":")" + id +
          R"(","name":"Write","input":{"file_path":"/tmp/bench/src/Main.server.lua","content":)" + text +
          R"(}}]},"parent_tool_use_id":null,"session_id":"s1","uuid":"u2"})",
      R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
          R"(","type":"tool_result","content":)" + text + R"(,"is_error":false}]},"parent_tool_use_id":null,"session_id":"s1"})",
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1200,"num_turns":2,"result":)" + text +
          R"(,"session_id":"s1","total_cost_usd":0.0123,"usage":{"input_tokens":12,"output_tokens":340}})",
  };
}

struct Measurement {
  double mbPerSec;
  size_t lines;
};

template <class Fn>
Measurement measure(size_t lineSize, size_t targetBytes, Fn&& interpret) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (int turn = 0; bytes < targetBytes; ++turn) {
    for (auto& l : turnLines(lineSize, turn)) {
      bytes += l.size();
      lines.push_back(std::move(l));
    }
  }
  // One warm-up pass, then the timed one; a new session per pass keeps the history small.
  for (int pass = 0; pass < 2; ++pass) {
    auto s = session::NewClaudeSession("bench", "/tmp");
    size_t messages = 0;
    session::StreamCallback cb = [&messages](desktopwire::StreamMessage) { ++messages; };
    auto start = Clock::now();
    for (const auto& line : lines) {
      interpret(*s, line, cb);
      if (s->history->Len() > 64) s->history->TrimToRecentUserTurns(0);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (pass == 1) return {bytes / 1e6 / secs, lines.size()};
  }
  return {};
}

// The peer: Node's readline + JSON.parse over the same lines from a file, MB/s of line
// bytes; 0 when node is missing.
double nodeMBps(size_t size, size_t bytes) {
  char tmpl[] = "/tmp/stream_interpreter_bench_XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return 0;
  size_t written = 0;
  for (int turn = 0; written < bytes; ++turn) {
    for (auto& l : turnLines(size, turn)) {
      l += '\n';
      if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) break;
      written += l.size();
    }
  }
  ::close(fd);
  const std::string cmd = std::string("node -e \"") +
                          "const rl=require('readline').createInterface({input:require('fs').createReadStream(process.argv[1])});"
                          "let n=0;const t=process.hrtime.bigint();rl.on('line',l=>{JSON.parse(l);n++});"
                          "rl.on('close',()=>console.log(Number(process.hrtime.bigint()-t)/1e9));\" " +
                          tmpl;
  double secs = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &secs) != 1) secs = 0;
    ::pclose(p);
  }
  ::unlink(tmpl);
  return secs > 0 ? double(written) / 1e6 / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 64;
  std::vector<size_t> sizes = {1024, 1024 * 1024};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--size") == 0) sizes = {std::strtoul(argv[i + 1], nullptr, 10)};
  }
  // The interpreters' progress lines go to standard output; keep them out of the figures' way.
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);

  std::fprintf(stderr, "Claude stream interpreters, %zu MB of recorded lines per measurement\n", mb);
  for (size_t size : sizes) {
    auto decodeOnly = measure(size, mb << 20, [](session::ClaudeSession&, const std::string& line, auto&) {
      auto ev = claude::decodeClaudeStreamEvent(line);
      if (!ev) std::abort();
    });
    auto persistent = measure(size, mb << 20, [](session::ClaudeSession& s, const std::string& line, auto& cb) {
      auto ev = claude::decodeClaudeStreamEvent(line);
      if (!ev) std::abort();
      bool output = false, subagent = false;
      std::string last;
      claude::processStreamEventOwned(s, line, *ev, cb, output, last, subagent, nullptr);
    });
    claude::OneShotRunState state;
    auto oneShot = measure(size, mb << 20, [&state](session::ClaudeSession& s, const std::string& line, auto& cb) {
      claude::processOneShotStreamLine(s, line, "sonnet", "/tmp/mcp.json", state, cb);
      state.lastTextResponse.clear();
    });
    // Node reads and parses each line once: the decode's own work, which the interpreters
    // do and then more.
    const double node = nodeMBps(size, mb << 20);
    const std::string peer = node > 0 ? "node readline+JSON.parse" : "";
    const std::string lines = "lines of " + std::to_string(size) + " bytes";
    bench::print({"decode only, " + lines, decodeOnly.mbPerSec, "MB/s", peer, node, 0, true}, stderr);
    bench::print({"persistent interpreter, " + lines, persistent.mbPerSec, "MB/s", peer, node, 0, true}, stderr);
    bench::print({"one-shot interpreter, " + lines, oneShot.mbPerSec, "MB/s", peer, node, 0, true}, stderr);
  }
  return 0;
}
