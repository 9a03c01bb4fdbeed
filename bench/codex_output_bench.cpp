// Streamed Codex output: a recorded-style stream of answer text and reasoning deltas
// replayed at 2,000 deltas/s through the frame coalescer into a counting sink, beside the
// same stream with the coalescer off (frames per second, latency from a delta's arrival
// to the frame that carries it); and live text's observe over a 1 MiB answer in 10-byte
// deltas (the safe length is computed from the line holding the sent count).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/bench_line.h"
#include "codex/frame_coalescer.h"
#include "codex/live_text.h"
#include "codex/reasoning_summaries.h"

using namespace kavrino;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  int textFrames = 0, thinkingFrames = 0;
  double seconds = 0;
  double maxTextLatencyMs = 0, maxThinkingLatencyMs = 0;
};

// Replays `deltas` deltas at `rate` per second; the first half is reasoning, the second
// half answer text (a model thinks, then answers).
Result replay(bool coalesce, int deltas, int rate) {
  Result r;
  std::mutex mu;
  std::optional<Clock::time_point> since;  // guarded by mu: the oldest delta not yet in a frame
  auto sink = [&](desktopwire::StreamMessage m) {
    std::lock_guard lock(mu);
    const double ms = since ? std::chrono::duration<double, std::milli>(Clock::now() - *since).count() : 0;
    since.reset();
    if (m.Type == "agent_text_delta") {
      ++r.textFrames;
      r.maxTextLatencyMs = std::max(r.maxTextLatencyMs, ms);
    } else if (m.Type == "thinking") {
      ++r.thinkingFrames;
      r.maxThinkingLatencyMs = std::max(r.maxThinkingLatencyMs, ms);
    }
  };
  auto coalescer = codex::codexThinkingFrameCoalescer::create(sink, 150ms, nullptr);
  coalescer->setTextInterval(50ms);
  codex::codexLiveText live(
      true, "f1:",
      [&](codex::codexAgentTextDeltaPayload p) {
        if (coalesce) {
          coalescer->queueText(std::move(p));
          return;
        }
        desktopwire::StreamMessage m;
        m.Type = "agent_text_delta";
        sink(std::move(m));
      },
      [](desktopwire::StreamMessage) {});
  codex::codexReasoningSummaryTracker reasoning;
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto start = Clock::now();
  for (int i = 0; i < deltas; ++i) {
    std::this_thread::sleep_until(start + i * step);
    {
      std::lock_guard lock(mu);
      if (!since) since = Clock::now();
    }
    if (i < deltas / 2) {
      auto p = reasoning.observeTextDelta(
          base::Json{{"itemId", "rs_1"}, {"summaryIndex", i / 2000}, {"delta", "word "}});
      if (!p) continue;
      if (coalesce) {
        coalescer->queue(std::move(*p));
      } else {
        codex::emitCodexThinking(*p, sink);
      }
    } else {
      live.observe("msg_1", "some text ");
    }
  }
  coalescer->flush();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count() / 2;  // each kind ran half the time
  return r;
}

double observeMiB() {
  codex::codexLiveText live(true, "f1:", [](codex::codexAgentTextDeltaPayload) {},
                            [](desktopwire::StreamMessage) {});
  std::string piece = "0123456789";
  const int n = (1 << 20) / 10;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    piece[9] = (i % 97 == 0) ? '\n' : ' ';  // lines of about a kilobyte
    live.observe("msg_1", piece);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const int deltas = 8000, rate = 2000;
  std::printf("codex output: %d deltas at %d/s through the frame coalescer, beside it switched off\n", deltas, rate);
  const Result on = replay(true, deltas, rate);
  const Result off = replay(false, deltas, rate);
  const std::string peer = "coalescer off";
  bench::print({"text frames per second, coalescer on", on.textFrames / on.seconds, "frames/s", peer,
                off.textFrames / off.seconds});
  bench::print({"text delta to frame, max, coalescer on", on.maxTextLatencyMs, "ms", peer, off.maxTextLatencyMs});
  bench::print({"thinking frames per second, coalescer on", on.thinkingFrames / on.seconds, "frames/s", peer,
                off.thinkingFrames / off.seconds});
  bench::print({"thinking delta to frame, max, coalescer on", on.maxThinkingLatencyMs, "ms", peer,
                off.maxThinkingLatencyMs});
  bench::print({"live text observe, 1 MiB in 10-byte deltas", observeMiB(), "ms"});
  return 0;
}
