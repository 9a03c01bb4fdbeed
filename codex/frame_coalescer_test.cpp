/*
 * Drives the coalescer with timers the test fires by hand and a sink that stores each outgoing
 * message, so merging, order and chosen delays can be checked without waiting. One test uses the
 * process timer instead, to show that a frame leaves with no explicit flush. The remaining tests
 * feed JSON straight to the reasoning summary tracker and its helper functions. In each coalescer
 * test the timers and sink are declared before the coalescer, because its callbacks point into
 * them and it must be destroyed first.
 */
#include "codex/frame_coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "codex/reasoning_summaries.h"

namespace kavrino::codex {
namespace frame_coalescer_test {

using namespace std::chrono_literals;
using base::Json;

// Timers that only fire when the test says so.
struct HandTimers {
  // Keyed by timer id; the delay is kept beside the callback so a test can check which interval
  // was chosen.
  std::map<uint64_t, std::pair<std::chrono::nanoseconds, std::function<void()>>> armed;
  uint64_t nextID = 0;
  CoalescerTimers timers() {
    // Both callbacks capture this, so the object must neither move nor die while a coalescer holds
    // them.
    return {[this](std::chrono::nanoseconds d, std::function<void()> fn) {
              armed[++nextID] = {d, std::move(fn)};
              return nextID;
            },
            [this](uint64_t id) { armed.erase(id); }};
  }
  void fire() {
    ASSERT_EQ(armed.size(), 1u);
    // The callback is copied out and the map cleared before the call, so a callback that cancels
    // or schedules a timer cannot destroy itself or lose the new entry.
    auto fn = armed.begin()->second.second;
    armed.clear();
    fn();
  }
};

// Records messages in arrival order without a lock, so it suits only tests whose frames arrive on
// the test's own thread.
struct Sink {
  std::vector<desktopwire::StreamMessage> out;
  session::StreamCallback fn() {
    return [this](desktopwire::StreamMessage m) { out.push_back(std::move(m)); };
  }
  std::string types() const {
    std::string t;
    for (const auto& m : out) t += (t.empty() ? "" : ",") + m.Type;
    return t;
  }
  Json content(size_t i) const { return *base::parseJson(out.at(i).Content); }
};

// text is the whole part so far and delta only the newest piece, as in "B b" with " b"; completed
// stays false.
codexThinkingPayload thinking(const std::string& item, int64_t index, const std::string& text, const std::string& delta) {
  return {item, index, text, delta, false};
}

desktopwire::StreamMessage message(const char* type) {
  desktopwire::StreamMessage m;
  m.Type = type;
  return m;
}

// Part 1 arrives before part 0 and so leaves first. Its deltas "B" and " b" join to "B b" in one
// frame, and three queued payloads share one timer.
TEST(CodexFrameCoalescer, MergesPerPartAndKeepsFirstArrivalOrder) {
  HandTimers t;
  Sink sink;
  auto c = codexThinkingFrameCoalescer::create(sink.fn(), 150ms, nullptr, t.timers());
  c->queue(thinking("r", 1, "B", "B"));
  c->queue(thinking("r", 0, "A", "A"));
  c->queue(thinking("r", 1, "B b", " b"));
  ASSERT_EQ(t.armed.size(), 1u);
  EXPECT_EQ(t.armed.begin()->second.first, 150ms);
  EXPECT_TRUE(sink.out.empty());
  t.fire();
  ASSERT_EQ(sink.types(), "thinking,thinking");
  EXPECT_EQ(sink.content(0), Json::parse(R"({"item_id":"r","summary_index":1,"text":"B b","delta":"B b","completed":false})"));
  EXPECT_EQ(sink.content(1)["summary_index"], 0);
}

TEST(CodexFrameCoalescer, KindsNeverOvertakeAndSendFlushesFirst) {
  HandTimers t;
  Sink sink;
  auto c = codexThinkingFrameCoalescer::create(sink.fn(), 150ms, nullptr, t.timers());
  c->setTextInterval(50ms);
  c->queue(thinking("r", 0, "think", "think"));
  c->queueText({"f1:a", 0, "Hel"});  // the thinking frame leaves now
  EXPECT_EQ(sink.types(), "thinking");
  // The 150 ms thinking timer is gone: its frame has left, and the text now waits on its own 50 ms
  // timer.
  ASSERT_EQ(t.armed.size(), 1u);
  EXPECT_EQ(t.armed.begin()->second.first, 50ms);
  // Offset 3 continues the three characters of "Hel", so both pieces leave as one frame at offset
  // 0 with "Hello". Stream f1:b keeps a frame of its own.
  c->queueText({"f1:a", 3, "lo"});
  c->queueText({"f1:b", 0, "x"});
  c->send(message("agent_text"));
  EXPECT_EQ(sink.types(), "thinking,agent_text_delta,agent_text_delta,agent_text");
  EXPECT_EQ(sink.content(1), Json::parse(R"({"stream_id":"f1:a","offset":0,"delta":"Hello"})"));
  EXPECT_EQ(sink.content(2)["stream_id"], "f1:b");
  // The flush inside send must also cancel the timer, or it would fire later with nothing pending.
  EXPECT_TRUE(t.armed.empty());
  c->flush();  // idle: nothing
  EXPECT_EQ(sink.out.size(), 4u);
}

TEST(CodexFrameCoalescer, StoppedSessionDropsPendingFrames) {
  HandTimers t;
  Sink sink;
  bool stopped = false;
  auto c = codexThinkingFrameCoalescer::create(sink.fn(), 150ms, [&] { return stopped; }, t.timers());
  c->queueText({"f1:a", 0, "x"});
  // The flag flips after the text was queued, which shows that stopped is asked when frames leave,
  // not when they are queued.
  stopped = true;
  t.fire();
  c->flush();
  EXPECT_TRUE(sink.out.empty());
}

TEST(CodexFrameCoalescer, RegistryFlushesOnlyRegisteredCoalescers) {
  HandTimers t;
  Sink a, b;
  auto ca = codexThinkingFrameCoalescer::create(a.fn(), 150ms, nullptr, t.timers());
  auto cb = codexThinkingFrameCoalescer::create(b.fn(), 150ms, nullptr, t.timers());
  auto unregister = ca->registerActive();
  ca->queueText({"f1:a", 0, "x"});
  cb->queueText({"f2:a", 0, "y"});
  flushActiveCodexCoalescers();
  EXPECT_EQ(a.types(), "agent_text_delta");
  EXPECT_TRUE(b.out.empty());
  unregister();
  // After unregistering, the coalescer still accepts text, but the registry no longer reaches it,
  // so "z" stays pending and the count stays at 1.
  ca->queueText({"f1:a", 1, "z"});
  flushActiveCodexCoalescers();
  EXPECT_EQ(a.out.size(), 1u);
}

TEST(CodexFrameCoalescer, RealTimerFlushes) {
  std::atomic<int> frames{0};
  auto c = codexThinkingFrameCoalescer::create([&](desktopwire::StreamMessage) { frames.fetch_add(1); frames.notify_all(); },
                                               1ms, nullptr);
  c->queueText({"f1:a", 0, "x"});
  // Blocks until the callback has changed the count from 0; its notify_all is what wakes this
  // wait.
  frames.wait(0);
  EXPECT_EQ(frames.load(), 1);
}

TEST(CodexReasoningSummaries, DeltasPartsAndCompletion) {
  codexReasoningSummaryTracker tr;
  // Announces part 1 before it has text; a part announced this way may receive its deltas later.
  tr.observePartAdded(Json{{"itemId", "r1"}, {"summaryIndex", 1}});
  EXPECT_FALSE(tr.observeTextDelta(Json{{"itemId", "r1"}, {"summaryIndex", 0}, {"delta", "  "}}));  // blanks wait
  // Both key spellings reach the same part. The blanks held back earlier do not show up in its
  // text or delta.
  auto p = tr.observeTextDelta(Json{{"item_id", "r1"}, {"summary_index", 0}, {"textDelta", "Plan"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "Plan");
  EXPECT_EQ(p->delta, "Plan");
  tr.observeTextDelta(Json{{"itemId", "r1"}, {"summaryIndex", 1}, {"delta", "streamed one"}});
  EXPECT_FALSE(tr.observeTextDelta(Json{{"summaryIndex", 0}, {"delta", "x"}}));  // no item

  // The summary wins part by part; a part missing from it still completes; the item id
  // comes from params when the item has none.
  auto done = tr.completeItem(Json{{"itemId", "r1"}}, Json{{"type", "reasoning"}, {"summary", Json::array({"Final zero"})}});
  // Only part 0 is in the final summary, so "Final zero" replaces "Plan", while part 1 falls back
  // to its streamed text.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].text, "Final zero");
  EXPECT_EQ(done[1].text, "streamed one");
  EXPECT_TRUE(done[1].completed && done[1].delta.empty());
  EXPECT_TRUE(tr.completeAll().empty());  // forgotten
  EXPECT_TRUE(tr.completeItem(Json::object(), Json{{"type", "agentMessage"}, {"id", "x"}}).empty());
}

// "rb" streams first, yet "ra" completes first. The deltas carry no summary index and are still
// accepted.
TEST(CodexReasoningSummaries, CompleteAllInIdentifierOrder) {
  codexReasoningSummaryTracker tr;
  tr.observeTextDelta(Json{{"itemId", "rb"}, {"delta", "second"}});
  tr.observeTextDelta(Json{{"itemId", "ra"}, {"delta", "first"}});
  auto all = tr.completeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].itemID, "ra");
  EXPECT_EQ(all[1].itemID, "rb");
}

TEST(CodexReasoningSummaries, IndexesAndParts) {
  // Negative numbers clamp to 0, fractions are cut off, and strings or null count as 0.
  EXPECT_EQ(codexSummaryIndex(Json(-3)), 0);
  EXPECT_EQ(codexSummaryIndex(Json(2.9)), 2);
  EXPECT_EQ(codexSummaryIndex(Json("2")), 0);
  EXPECT_EQ(codexSummaryIndex(Json()), 0);
  EXPECT_EQ(codexSummaryIndex(Json(7u)), 7);
  auto parts = codexReasoningSummaryParts(Json::parse(R"([{"text":" a "}, 5, {"type":"summary_text","text":"c"}])"));
  // The number 5 yields no part but still uses up position 1, so "c" keeps index 2.
  EXPECT_EQ(parts, (std::map<int64_t, std::string>{{0, "a"}, {2, "c"}}));
  EXPECT_EQ(codexReasoningSummaryParts(Json("solo")), (std::map<int64_t, std::string>{{0, "solo"}}));
  EXPECT_TRUE(codexReasoningSummaryParts(Json(3)).empty());

  Sink sink;
  EXPECT_FALSE(emitCodexThinking({"r", 0, "  ", "", true}, sink.fn()));
  EXPECT_FALSE(emitCodexThinking({"r", 0, "x", "", true}, nullptr));
  EXPECT_TRUE(emitCodexThinking({"r", 0, "x", "", true}, sink.fn()));
  // Index 0 holds the third call's frame, which proves that the refused blank text sent nothing.
  EXPECT_EQ(sink.content(0), Json::parse(R"({"item_id":"r","summary_index":0,"text":"x","delta":"","completed":true})"));
}

}  // namespace frame_coalescer_test
}  // namespace kavrino::codex
