/*
 * Gathers small thinking and agent-text frames and passes them on in batches, so the receiver gets
 * fewer messages. Queued pieces are merged under mu_ and leave when the timer fires, when another
 * kind of frame arrives or when someone flushes. Frames sent directly push the queued ones out
 * first, which keeps the order of arrival. A registry of weak references lets one call flush all
 * registered coalescers.
 */
#include "codex/frame_coalescer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timer.h"
#include "base/worker_pool.h"

namespace kavrino::codex {

namespace {

std::mutex gRegistryMu;
std::vector<std::weak_ptr<codexThinkingFrameCoalescer>> gRegistry;  // guarded by gRegistryMu

}  // namespace

CoalescerTimers defaultCoalescerTimers() {
  return {[](std::chrono::nanoseconds delay, std::function<void()> fn) {
            // A flush writes to the desktop and may wait on it: never on the timer task.
            static base::WorkerPool* flushers = new base::WorkerPool(2, 1024);
            // The pool is never deleted, so a timer that fires while the process exits still finds
            // it.
            return base::scheduleAt(std::chrono::steady_clock::now() + delay,
                                    [fn = std::move(fn)] { flushers->submit(fn); });
          },
          [](uint64_t id) { base::cancelTimer(id); }};
}

// Shared ownership is required: the timer and the registry reach the object through
// weak_from_this, which would be empty otherwise.
std::shared_ptr<codexThinkingFrameCoalescer> codexThinkingFrameCoalescer::create(session::StreamCallback next,
                                                                               std::chrono::nanoseconds interval,
                                                                               std::function<bool()> stopped,
                                                                               CoalescerTimers timers) {
  return std::shared_ptr<codexThinkingFrameCoalescer>(
      new codexThinkingFrameCoalescer(std::move(next), interval, std::move(stopped), std::move(timers)));
}

codexThinkingFrameCoalescer::codexThinkingFrameCoalescer(session::StreamCallback next, std::chrono::nanoseconds interval,
                                                         std::function<bool()> stopped, CoalescerTimers timers)
    : next_(std::move(next)), interval_(interval), stopped_(std::move(stopped)), timers_(std::move(timers)) {}

// Frames still queued are dropped, not flushed; call flush first if they matter.
codexThinkingFrameCoalescer::~codexThinkingFrameCoalescer() {
  if (timer_ && timers_.cancel) timers_.cancel(*timer_);
}

void codexThinkingFrameCoalescer::setTextInterval(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  textInterval_ = d;
}

void codexThinkingFrameCoalescer::startTimerLocked(std::chrono::nanoseconds d) {
  // The first frame after a flush starts the timer; later frames never push it back.
  if (timer_ || !timers_.schedule) return;
  // A weak reference, so a pending timer does not keep the coalescer alive.
  std::weak_ptr<codexThinkingFrameCoalescer> weak = weak_from_this();
  timer_ = timers_.schedule(d, [weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

void codexThinkingFrameCoalescer::queue(codexThinkingPayload p) {
  std::lock_guard lock(mu_);
  if (!next_) return;
  // Flushing the other kind first keeps the order between kinds and means only one of the two
  // lists is filled at a time.
  if (!pendingText_.empty()) flushLocked();
  auto same = std::find_if(pending_.begin(), pending_.end(), [&](const codexThinkingPayload& q) {
    return q.itemID == p.itemID && q.summaryIndex == p.summaryIndex;
  });
  if (same != pending_.end()) {
    // The new payload replaces the old one in its place in the list, with the texts joined: "ab"
    // then "c" gives "abc".
    p.delta = same->delta + p.delta;
    *same = std::move(p);
  } else {
    pending_.push_back(std::move(p));
  }
  startTimerLocked(interval_);
}

void codexThinkingFrameCoalescer::queueText(codexAgentTextDeltaPayload p) {
  std::lock_guard lock(mu_);
  if (!next_) return;
  if (!pending_.empty()) flushLocked();
  // Only the last entry can grow, so streams A, B, A stay three entries. The merged entry keeps
  // the first piece's offset: "abc" at 10 followed by "de" goes out as "abcde" at 10.
  if (!pendingText_.empty() && pendingText_.back().streamID == p.streamID) {
    pendingText_.back().delta += p.delta;
  } else {
    pendingText_.push_back(std::move(p));
  }
  // A text interval of zero or less means the general one applies.
  startTimerLocked(textInterval_ > std::chrono::nanoseconds::zero() ? textInterval_ : interval_);
}

void codexThinkingFrameCoalescer::send(desktopwire::StreamMessage m) {
  std::lock_guard lock(mu_);
  // Flush and send share one hold of mu_, so no frame can be queued between them.
  flushLocked();
  if (next_) next_(std::move(m));
}

void codexThinkingFrameCoalescer::flush() {
  std::lock_guard lock(mu_);
  flushLocked();
}

// Needs mu_ held. The lists are emptied before stopped_ is asked, so frames of a stopped turn are
// discarded, not kept for later. next_ is set whenever there is something to emit, since queueing
// does nothing without it.
void codexThinkingFrameCoalescer::flushLocked() {
  if (timer_) {
    if (timers_.cancel) timers_.cancel(*timer_);
    timer_.reset();
  }
  auto thinking = std::move(pending_);
  auto text = std::move(pendingText_);
  pending_.clear();
  pendingText_.clear();
  if (thinking.empty() && text.empty()) return;
  if (stopped_ && stopped_()) return;
  for (const auto& p : thinking) emitCodexThinking(p, next_);
  for (auto& p : text) {
    desktopwire::StreamMessage m;
    m.Type = "agent_text_delta";
    m.Content = base::dumpJson(base::Json{{"stream_id", p.streamID}, {"offset", p.offset}, {"delta", p.delta}});
    next_(std::move(m));
  }
}

std::function<void()> codexThinkingFrameCoalescer::registerActive() {
  std::lock_guard lock(gRegistryMu);
  gRegistry.push_back(weak_from_this());
  return [self = weak_from_this()] {
    std::lock_guard lock(gRegistryMu);
    // Two weak references match when neither orders before the other by owner, which works even
    // after the object is gone. Expired entries are swept out too.
    std::erase_if(gRegistry, [&](const std::weak_ptr<codexThinkingFrameCoalescer>& w) {
      return w.expired() || (!w.owner_before(self) && !self.owner_before(w));
    });
  };
}

void flushActiveCodexCoalescers() {
  std::vector<std::shared_ptr<codexThinkingFrameCoalescer>> active;
  {
    std::lock_guard lock(gRegistryMu);
    for (const auto& w : gRegistry) {
      if (auto c = w.lock()) active.push_back(std::move(c));
    }
  }
  // Runs on strong references without gRegistryMu, so a slow receiver does not block registering
  // or unregistering.
  for (const auto& c : active) c->flush();
}

}  // namespace kavrino::codex
