// The frame coalescer batches a turn's streamed frames: thinking deltas merge per summary
// part and leave at most every `interval` (150 ms for a turn), answer text deltas merge
// per stream and leave at most every `textInterval` (50 ms with live text). Every other
// message of the turn goes out through send(), which flushes first, so the desktop sees
// the turn's messages in the order they were produced. Coalescers that stream live text
// sit in a process-wide registry; the desktop push path flushes them before it writes.
//
// Threading: queue, queueText, send and flush may run at once from the turn's reader, the
// timer task and the desktop push path; mu_ guards the pending frames, the text interval
// and the timer, and frames leave in order because `next` runs under it.
//
// Lock order: a coalescer's lock before the desktop write lock, never after. `next` runs
// under the coalescer's lock and must never flush a coalescer; the push path flushes the
// registry before it takes the write lock, and a turn's own output path never flushes
// the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codex/live_text.h"
#include "codex/reasoning_summaries.h"
#include "session/session_members.h"

namespace kavrino::codex {

// The one-shot timer a coalescer flushes from; replaceable so tests fire it by hand.
struct CoalescerTimers {
  std::function<uint64_t(std::chrono::nanoseconds delay, std::function<void()> fn)> schedule;
  std::function<void(uint64_t id)> cancel;
};
// The process timer task.
CoalescerTimers defaultCoalescerTimers();

class codexThinkingFrameCoalescer : public std::enable_shared_from_this<codexThinkingFrameCoalescer> {
 public:
  // next: where frames go (without it everything is dropped); stopped: asked before
  // pending frames go out, true drops them.
  static std::shared_ptr<codexThinkingFrameCoalescer> create(session::StreamCallback next,
                                                            std::chrono::nanoseconds interval,
                                                            std::function<bool()> stopped,
                                                            CoalescerTimers timers = defaultCoalescerTimers());
  ~codexThinkingFrameCoalescer();

  // 0: answer text waits `interval` too.
  void setTextInterval(std::chrono::nanoseconds d);
  void queue(codexThinkingPayload p);
  void queueText(codexAgentTextDeltaPayload p);
  // Flushes, then passes the message on.
  void send(desktopwire::StreamMessage m);
  void flush();
  // Adds the coalescer to the registry; the answer removes it again.
  std::function<void()> registerActive();

 private:
  codexThinkingFrameCoalescer(session::StreamCallback next, std::chrono::nanoseconds interval,
                              std::function<bool()> stopped, CoalescerTimers timers);
  void flushLocked();
  void startTimerLocked(std::chrono::nanoseconds d);

  std::mutex mu_;
  const session::StreamCallback next_;
  const std::chrono::nanoseconds interval_;
  const std::function<bool()> stopped_;
  const CoalescerTimers timers_;
  std::chrono::nanoseconds textInterval_{0};        // guarded by mu_
  std::vector<codexThinkingPayload> pending_;        // guarded by mu_
  std::vector<codexAgentTextDeltaPayload> pendingText_;  // guarded by mu_
  std::optional<uint64_t> timer_;                    // guarded by mu_
};
using codexFrameCoalescerPtr = std::shared_ptr<codexThinkingFrameCoalescer>;

// Flushes every registered coalescer; the desktop push path runs it before each push.
void flushActiveCodexCoalescers();

}  // namespace kavrino::codex
