#include "feed/subagent_dock.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace kavrino::feed {
namespace subagent_dock_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Throttle timers that fire only when the test says so.
struct ManualTimers {
  struct Armed {
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
  };
  std::map<uint64_t, Armed> armed;
  uint64_t next = 1;
  int cancelled = 0;

  DockTimers hooks() {
    return DockTimers{[this](std::chrono::nanoseconds d, std::function<void()> fn) {
                        armed.emplace(next, Armed{d, std::move(fn)});
                        return next++;
                      },
                      [this](uint64_t id) { cancelled += static_cast<int>(armed.erase(id)); }};
  }
  void fireAll() {
    auto copy = std::move(armed);
    armed.clear();
    for (auto& [id, a] : copy) a.fn();
  }
};

struct Sent {
  std::vector<json> updates;
  Emitter emitter() {
    return [this](desktopwire::StreamMessage m) {
      EXPECT_EQ(m.Type, "subagent_update");
      updates.push_back(json::parse(m.Content));
    };
  }
};

class Dock : public ::testing::Test {
 protected:
  Dock() {
    dock.setClock(&clock);
    dock.setTimers(timers.hooks());
  }
  int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count();
  }
  base::ManualClock clock;
  ManualTimers timers;
  subagentDock dock;
  Sent sent;
};

TEST_F(Dock, FirstObservationCreatesRunningEntryAndSendsAtOnce) {
  dock.observe("  a1 ", sent.emitter(), {.provider = "claude"});
  ASSERT_EQ(sent.updates.size(), 1u);
  EXPECT_EQ(sent.updates[0].dump(),
            json({{"agent_id", "a1"}, {"provider", "claude"}, {"title", "Subagent"}, {"state", "running"},
                  {"started_at", wallMs()}})
                .dump());
  EXPECT_TRUE(dock.known("a1"));
  dock.observe("   ", sent.emitter(), {.provider = "claude"});
  EXPECT_FALSE(dock.known(""));
  EXPECT_EQ(sent.updates.size(), 1u);
}

TEST_F(Dock, TitlesComposePinAndFallBack) {
  const std::string task = "\n---\n## Fix the **spawn** loop\nthen test it";
  dock.observe("a", sent.emitter(), {.role = "worker", .prompt = task});
  EXPECT_EQ(dock.snapshot("a").first.Title, "worker \u00b7 Fix the **spawn** loop");
  dock.observe("b", sent.emitter(), {.role = "DeFault", .prompt = task});
  EXPECT_EQ(dock.snapshot("b").first.Title, "Fix the **spawn** loop");

  dock.observe("c", sent.emitter(), {.title = "Fallback", .titleIsFallback = true});
  EXPECT_EQ(dock.snapshot("c").first.Title, "Fallback");
  dock.observe("c", sent.emitter(), {.role = "explorer"});
  EXPECT_EQ(dock.snapshot("c").first.Title, "explorer");
  dock.observe("c", sent.emitter(), {.title = "Other fallback", .titleIsFallback = true});
  EXPECT_EQ(dock.snapshot("c").first.Title, "explorer");

  dock.observe("d", sent.emitter(), {.title = "  Pinned\n title "});
  dock.observe("d", sent.emitter(), {.role = "r", .prompt = "p"});
  EXPECT_EQ(dock.snapshot("d").first.Title, "Pinned title");
  dock.observe("e", sent.emitter(), {.kind = " default "});
  EXPECT_EQ(dock.snapshot("e").first.Title, "Subagent");
  dock.observe("f", sent.emitter(), {.kind = "reviewer"});
  EXPECT_EQ(dock.snapshot("f").first.Title, "reviewer");
}

TEST_F(Dock, TextsAreCappedOnCharacterBoundaries) {
  EXPECT_EQ(subagentCapText(std::string(300, 'x'), 140), std::string(137, 'x') + "\u2026");
  EXPECT_EQ(subagentCapText(std::string(130, 'x') + "       " + std::string(50, 'y'), 140), std::string(130, 'x') + "\u2026");
  // "€" is three bytes at 136..138: byte 137 is inside it, so the cut moves back to 136.
  std::string euro = std::string(136, 'x') + "\u20ac" + std::string(40, 'z');
  EXPECT_EQ(subagentCapText(euro, 140), std::string(136, 'x') + "\u2026");
  EXPECT_EQ(subagentCapText("  short  ", 140), "short");
  EXPECT_EQ(subagentCapText("abcdef", 2), "\u2026");

  std::string longActivity;
  for (int i = 0; i < 100; ++i) longActivity += "\u00e9";  // 200 bytes of two-byte characters
  longActivity += "!";
  dock.observe("a", sent.emitter(), {.title = std::string(300, 't'), .activity = longActivity});
  auto u = dock.snapshot("a").first;
  EXPECT_EQ(u.Title.size(), 140u);
  EXPECT_LE(u.Activity.size(), 200u);
  EXPECT_EQ(u.Activity, std::string(longActivity.substr(0, 196)) + "\u2026");
}

TEST_F(Dock, StatesAreStickyAndReopenOnlyWhenAllowed) {
  dock.observe("a", sent.emitter(), {.state = "finished"});
  int64_t endedAt = dock.snapshot("a").first.EndedAt;
  EXPECT_EQ(endedAt, wallMs());
  clock.advance(1s);
  dock.observe("a", sent.emitter(), {.state = "stopped"});
  EXPECT_EQ(dock.snapshot("a").first.State, "finished");
  EXPECT_EQ(dock.snapshot("a").first.EndedAt, endedAt);
  dock.observe("a", sent.emitter(), {.state = "running"});
  EXPECT_EQ(dock.snapshot("a").first.State, "finished");
  dock.observe("a", sent.emitter(), {.state = "running", .allowReopen = true});
  EXPECT_EQ(dock.snapshot("a").first.State, "running");
  EXPECT_EQ(dock.snapshot("a").first.EndedAt, 0);

  dock.observe("b", sent.emitter(), {.state = "stopped"});
  clock.advance(1s);
  dock.observe("b", sent.emitter(), {.state = "finished"});
  EXPECT_EQ(dock.snapshot("b").first.State, "finished");
  EXPECT_EQ(dock.snapshot("b").first.EndedAt, wallMs());
  dock.observe("b", sent.emitter(), {.state = "failed"});
  EXPECT_EQ(dock.snapshot("b").first.State, "failed");
  dock.observe("b", sent.emitter(), {.state = "waiting"});
  EXPECT_EQ(dock.snapshot("b").first.State, "waiting");
  EXPECT_EQ(dock.snapshot("b").first.EndedAt, 0);
}

TEST_F(Dock, CountersOnlyGrowAndStopAfterTheEnd) {
  dock.observe("a", sent.emitter(), {.tokens = 500, .toolCount = 3});
  dock.observe("a", sent.emitter(), {.tokens = 300, .toolDelta = 1});
  EXPECT_EQ(dock.snapshot("a").first.Tokens, 500);
  EXPECT_EQ(dock.snapshot("a").first.ToolCount, 4);

  dock.observe("a", sent.emitter(), {.state = "finished", .activity = "last words"});
  EXPECT_EQ(dock.snapshot("a").first.Activity, "last words");  // merged before the state changed
  dock.observe("a", sent.emitter(),
               {.activity = "ignored", .tokens = 900, .toolCount = 2, .toolDelta = 5, .summary = " done ", .error = "e"});
  auto u = dock.snapshot("a").first;
  EXPECT_EQ(u.Activity, "last words");
  EXPECT_EQ(u.Tokens, 900);
  EXPECT_EQ(u.ToolCount, 4);
  EXPECT_EQ(u.Summary, "done");
  EXPECT_EQ(u.Error, "e");
  dock.observe("a", sent.emitter(), {.background = false, .playtest = true, .toolCount = 7});
  EXPECT_EQ(dock.snapshot("a").first.ToolCount, 7);
  dock.observe("a", sent.emitter(), {.playtest = false});
  EXPECT_TRUE(dock.snapshot("a").first.Playtest);
}

TEST_F(Dock, ActivityIsThrottledPerAgent) {
  dock.observe("a", sent.emitter(), {.provider = "codex"});
  ASSERT_EQ(sent.updates.size(), 1u);
  clock.advance(600ms);
  dock.observe("a", sent.emitter(), {.activity = "Reading A"});
  ASSERT_EQ(sent.updates.size(), 2u);  // the window since the last message is over
  clock.advance(100ms);
  dock.observe("a", sent.emitter(), {.activity = "Reading B"});
  EXPECT_EQ(sent.updates.size(), 2u);
  ASSERT_EQ(timers.armed.size(), 1u);
  EXPECT_EQ(timers.armed.begin()->second.delay, 400ms);
  clock.advance(50ms);
  dock.observe("a", sent.emitter(), {.activity = "Reading C", .toolDelta = 1});
  EXPECT_EQ(timers.armed.size(), 1u);  // one timer per entry

  // Another agent is throttled on its own.
  dock.observe("b", sent.emitter(), {.provider = "codex"});
  EXPECT_EQ(sent.updates.size(), 3u);

  clock.advance(250ms);
  timers.fireAll();
  ASSERT_EQ(sent.updates.size(), 4u);
  EXPECT_EQ(sent.updates[3]["activity"], "Reading C");
  EXPECT_EQ(sent.updates[3]["tool_count"], 1);
  timers.fireAll();
  EXPECT_EQ(sent.updates.size(), 4u);

  // Exactly one window after the last message is not throttled.
  clock.advance(500ms);
  dock.observe("a", sent.emitter(), {.activity = "Reading D"});
  EXPECT_EQ(sent.updates.size(), 5u);
}

TEST_F(Dock, SignificantChangeSendsPendingStateAtOnce) {
  dock.observe("a", sent.emitter(), {.provider = "claude"});
  dock.observe("a", sent.emitter(), {.activity = "Searching"});
  ASSERT_EQ(timers.armed.size(), 1u);
  dock.observe("a", sent.emitter(), {.model = "fast-model"});
  ASSERT_EQ(sent.updates.size(), 2u);
  EXPECT_EQ(sent.updates[1]["activity"], "Searching");
  EXPECT_EQ(sent.updates[1]["model"], "fast-model");
  EXPECT_TRUE(timers.armed.empty());
  EXPECT_EQ(timers.cancelled, 1);

  dock.observe("a", sent.emitter(), {.activity = "Searching"});
  Sent other;
  dock.observe("a", other.emitter(), {.model = "fast-model"});
  EXPECT_EQ(sent.updates.size(), 2u);
  EXPECT_TRUE(other.updates.empty());
}

TEST_F(Dock, FlushAndStopRunning) {
  Sent claudeSent;
  dock.observe("c1", claudeSent.emitter(), {.provider = "claude"});
  dock.observe("x1", sent.emitter(), {.provider = "codex"});
  dock.observe("x2", sent.emitter(), {.provider = "codex", .state = "finished"});
  EXPECT_FALSE(dock.anyRunning("gemini"));
  EXPECT_TRUE(dock.anyRunning("codex"));
  EXPECT_TRUE(dock.anyRunning(""));

  dock.observe("x1", sent.emitter(), {.activity = "Working"});
  size_t before = sent.updates.size();
  dock.flushPending();
  ASSERT_EQ(sent.updates.size(), before + 1);
  EXPECT_EQ(sent.updates.back()["activity"], "Working");

  Sent stopSent;
  dock.stopRunning("codex", stopSent.emitter());
  ASSERT_EQ(stopSent.updates.size(), 1u);
  EXPECT_EQ(stopSent.updates[0]["agent_id"], "x1");
  EXPECT_EQ(stopSent.updates[0]["state"], "stopped");
  EXPECT_EQ(dock.snapshot("x2").first.State, "finished");
  EXPECT_FALSE(dock.anyRunning("codex"));
  EXPECT_TRUE(dock.anyRunning("claude"));

  dock.stopRunning("codex", nullptr);
  EXPECT_EQ(stopSent.updates.size(), 1u);
}

TEST_F(Dock, EvictsEarliestFinishedPastNinetySix) {
  for (int i = 0; i < 96; ++i) dock.observe("r" + std::to_string(i), nullptr, {.provider = "codex"});
  dock.observe("extra", nullptr, {.provider = "codex"});
  EXPECT_TRUE(dock.known("r0"));
  EXPECT_TRUE(dock.known("extra"));

  subagentDock second;
  second.setClock(&clock);
  second.setTimers(timers.hooks());
  for (int i = 0; i < 96; ++i) second.observe("r" + std::to_string(i), nullptr, {});
  second.observe("r5", nullptr, {.state = "finished"});
  second.observe("r3", nullptr, {.state = "stopped"});
  second.observe("r7", nullptr, {.state = "failed"});
  second.observe("r7", nullptr, {.activity = "pending change"});  // throttled: pending, kept
  second.observe("new1", nullptr, {});
  EXPECT_FALSE(second.known("r3"));
  EXPECT_TRUE(second.known("r5"));
  second.observe("new2", nullptr, {});
  EXPECT_FALSE(second.known("r5"));
  EXPECT_TRUE(second.known("r7"));
  second.observe("r3", nullptr, {});
  EXPECT_EQ(second.snapshot("r3").first.State, "running");
}

TEST(DockText, HintActivityAndAgentID) {
  EXPECT_EQ(subagentHintActivity(R"({"label":" Reading ","detail":" a.lua "})"), "Reading a.lua");
  EXPECT_EQ(subagentHintActivity(R"({"label":"Planning","detail":""})"), "Planning");
  EXPECT_EQ(subagentHintActivity("[1]"), "");
  EXPECT_EQ(withHintAgentID(R"({"label":"L","detail":"D","command":"c"})", " t1 "),
            R"({"agent_id":"t1","command":"c","detail":"D","label":"L"})");
  EXPECT_EQ(withHintAgentID(R"({"label":"L"})", "  "), R"({"label":"L"})");
  EXPECT_EQ(withHintAgentID("not json", "t1"), "not json");
  EXPECT_EQ(withHintAgentID("null", "t1"), "null");
  EXPECT_EQ(subagentFirstLine("\r\n-----\r\n> * `code` first\r\nsecond"), "code` first");
  EXPECT_EQ(subagentOneLine("  a \n\t b  "), "a b");
}

}  // namespace
}  // namespace kavrino::feed
