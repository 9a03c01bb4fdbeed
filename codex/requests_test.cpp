/*
 * Tests the request builders, the status readers, the readiness wait and steering, and also the
 * session's prewarm slot. The pure builders are checked on their exact JSON, while the rest runs
 * against FakeCodex, whose script sets how status requests are answered and whose recorded inputs
 * show what was sent. The readiness cases use real time, so their budgets are part of what is
 * tested.
 */
#include "codex/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "codex/fake_codex_for_testing.h"

namespace kavrino::codex {
namespace {

using namespace std::chrono_literals;
using testing::FakeCodex;

TEST(CodexRequests, ThreadParamsAndTurnInput) {
  auto bare = buildCodexAppServerThreadParams(" /p ", " ", "", false, "");
  std::vector<std::string> keys;
  for (auto it = bare.begin(); it != bare.end(); ++it) keys.push_back(it.key());
  // The list is compared in order, so this also relies on the JSON object keeping insertion order.
  // The blank model and the empty tier and thread identifier must leave no key behind.
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "approvalPolicy", "developerInstructions", "sandbox"}));
  EXPECT_EQ(bare["cwd"], " /p ");
  EXPECT_THAT(bare["developerInstructions"].get<std::string>(), ::testing::StartsWith("## Studio tools"));
  auto full = buildCodexAppServerThreadParams("/p", " m ", "fast", true, " t ", "Mine.");
  // Eight keys are the four fixed ones plus experimentalRawEvents, model, serviceTier and
  // threadId.
  EXPECT_EQ(full.size(), 8u);
  EXPECT_EQ(full["developerInstructions"], "Mine.");
  EXPECT_EQ(full["threadId"], "t");
  EXPECT_EQ(full["model"], "m");

  // Three images cover the three cases: no type falls back to PNG, blank data drops the image, and
  // surrounding blanks are trimmed. The blank text must add no item.
  auto input = buildCodexAppServerTurnInput(" ", {{"", "AAA"}, {"image/jpeg", "  "}, {" image/webp ", " BBB "}});
  EXPECT_EQ(base::dumpJson(input),
            R"([{"type":"image","url":"data:image/png;base64,AAA"},{"type":"image","url":"data:image/webp;base64,BBB"}])");
  EXPECT_TRUE(buildCodexAppServerTurnInput("", {}).empty());
}

TEST(CodexRequests, PlanModeSectionOnlyWhenSwitchedOn) {
  // The padded, mixed-case value checks that the switch is read leniently.
  base::env::set("KAVRINO_ENABLE_PLAN_MODE", " On ");
  EXPECT_THAT(defaultCodexDeveloperInstructions(), ::testing::HasSubstr("KAVRINO_PLAN_MODE_EXIT"));
  // Clearing the variable sets up the second check and also keeps the setting from leaking into
  // tests that run later in the same process.
  base::env::unset("KAVRINO_ENABLE_PLAN_MODE");
  EXPECT_THAT(defaultCodexDeveloperInstructions(), ::testing::Not(::testing::HasSubstr("## Plan mode")));
}

TEST(CodexRequests, StatusSummaries) {
  // The second entry exercises the fallbacks: a blank name, a null authStatus and no serverInfo.
  // The first lists its tools out of order to show that the names are sorted while the summary
  // only counts them.
  auto two = base::Json::parse(R"({"data":[{"name":"kavrino","tools":{"b":{},"a":{}},"authStatus":"ok","serverInfo":{"name":"k"}},
                                             {"name":" ","tools":{},"authStatus":null}]})");
  EXPECT_EQ(codexMCPStatusSummary(two), "kavrino:2:auth=ok:info=k,<unnamed>:0:auth=<nil>:info=");
  EXPECT_EQ(codexMCPStatusToolNames(two, "kavrino"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(codexMCPStatusSummary(base::Json::object()), "none");
  EXPECT_EQ(codexMCPStatusSummary(base::Json::parse(R"({"data":[]})")), "empty");
  base::Error timeout("mcpServerStatus/list failed: timed out waiting for mcpServerStatus/list");
  EXPECT_TRUE(isCodexMCPReadinessStatusInconclusive("none", nullptr));
  // The same summary appears twice, with and without the time-out error, so only the error can
  // account for the different verdicts.
  EXPECT_TRUE(isCodexMCPReadinessStatusInconclusive("x:0:auth=1:info=", &timeout));
  EXPECT_FALSE(isCodexMCPReadinessStatusInconclusive("x:0:auth=1:info=", nullptr));
}

TEST(CodexRequests, ReadinessWait) {
  FakeCodex fake("@request mcpServerStatus/list\nanswer {\"data\":[{\"name\":\"kavrino\",\"tools\":{}}]}\n");
  auto client = fake.start();
  // The wait runs out, since the tools never come; long enough for answers on a loaded machine.
  auto none = waitForMCPServerToolNames(*client, "kavrino", "t", 3s);
  ASSERT_FALSE(none);
  // An answer that lists the server without tools is a finding about that server, so the error
  // must not be inconclusive even though the budget ran out.
  EXPECT_FALSE(none.error().Inconclusive) << "every status answered, the server listed no tools";
  EXPECT_EQ(none.error().text(),
            "timed out waiting for MCP server \"kavrino\" tools; statuses=kavrino:0:auth=<nil>:info=");
  ASSERT_FALSE(fake.inputs().empty());
  EXPECT_THAT(fake.inputs().front(), ::testing::HasSubstr(
                                         R"("params":{"detail":"toolsAndAuthOnly","limit":50,"serverName":"kavrino","threadId":"t"})"));
  // A blank server name succeeds at once with an empty list and uses none of the budget.
  EXPECT_TRUE(waitForMCPServerToolNames(*client, " ", "", 1s)->empty());

  // The engine answered, then a poll ran out with the budget: the answer is the finding.
  FakeCodex late("@request mcpServerStatus/list\nsleep 60000\n@request mcpServerStatus/list 1\n"
                 "answer {\"data\":[{\"name\":\"kavrino\",\"tools\":{}}]}\n");
  // As above: long enough for the first answer from a just started engine on a loaded machine.
  auto cutShort = waitForMCPServerToolNames(*late.start(), "kavrino", "", 3s);
  ASSERT_FALSE(cutShort);
  // The time-out of the last poll must not replace the earlier answer, or the error text would
  // carry the time-out instead of the statuses.
  EXPECT_FALSE(cutShort.error().Inconclusive);
  EXPECT_EQ(cutShort.error().text(),
            "timed out waiting for MCP server \"kavrino\" tools; statuses=kavrino:0:auth=<nil>:info=");
  // Without any answer the time-out stands, and nothing is known of the server.
  FakeCodex silent("@request mcpServerStatus/list\nsleep 60000\n");
  // A short budget is enough here because no answer is awaited; a slow machine gives the same
  // result.
  auto never = waitForMCPServerToolNames(*silent.start(), "kavrino", "", 300ms);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Inconclusive);
  EXPECT_THAT(never.error().text(), ::testing::HasSubstr("timed out waiting for mcpServerStatus/list"));

  FakeCodex ready;  // the default answer lists one tool of "kavrino"
  // The budget is only a ceiling, since the wait returns with the first answer that lists a tool.
  auto r = waitForMCPServerToolNames(*ready.start(), "kavrino", "", 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"kavrino_listchildren"});
}

TEST(CodexRequests, SteerExpectedTurnOnlyForTheWatchedTurn) {
  FakeCodex fake;
  auto client = fake.start();
  client->setActiveTurn("th", "tu");
  EXPECT_EQ(steerExpectedTurn(*client, "th", "other", "note", 5s).error().text(), "codex turn changed; steer dropped");
  EXPECT_EQ(steerExpectedTurn(*client, "th", "tu", "  ", 5s).error().text(), "empty Codex steering input");
  // Both refusals have to happen before anything is written to the engine, so no input may have
  // been recorded yet.
  EXPECT_TRUE(fake.inputs().empty());
  EXPECT_TRUE(steerExpectedTurn(*client, "th", "tu", "note", 5s));
  EXPECT_EQ(client->activeTurn().second, "tu");
}

TEST(CodexPrewarmSlot, ParkConsumeAndSupersede) {
  FakeCodex fake;
  auto& s = *fake.session();
  auto client = fake.start();
  {
    std::lock_guard lock(s.mu);
    s.codexClient = client;
  }
  ASSERT_TRUE(s.BeginCodexPrewarm());
  EXPECT_FALSE(s.BeginCodexPrewarm()) << "one prewarm at a time";
  // The generation ties a publish to the prewarm that was begun; it is read after the begin and
  // handed back when publishing.
  uint64_t gen = s.codexPrewarmGeneration();
  std::vector<std::shared_ptr<extensions::userSkillSet>> unpin;
  ASSERT_TRUE(s.publishCodexPrewarmedThread(gen, client, " th-1 ", true, "gpt-5.4", nullptr, "fast", unpin));
  EXPECT_TRUE(s.IsCodexThreadPrewarmed());
  std::shared_ptr<extensions::userSkillSet> set;
  // The thread was published with tier "fast" and is asked for with none, so it is refused
  // although client and model agree.
  EXPECT_FALSE(s.consumeCodexPrewarmedThread(client, "gpt-5.4", "", set)) << "another service tier";
  EXPECT_FALSE(s.IsCodexThreadPrewarmed()) << "the slot is emptied either way";
  {
    std::lock_guard lock(s.mu);
    // The session keeps the thread identifier, trimmed, after the slot is gone; refusing the
    // prewarmed thread does not forget it.
    EXPECT_EQ(s.codexThreadID, "th-1");
    EXPECT_TRUE(s.codexThreadUseKavrinoCredits);
  }
  s.FinishCodexPrewarm();
  EXPECT_TRUE(s.WaitForCodexPrewarm(1s).second);

  // A new prewarm can begin because the first was finished; without that call this would fail like
  // the second begin above.
  ASSERT_TRUE(s.BeginCodexPrewarm());
  gen = s.codexPrewarmGeneration();
  s.killProcesses(false);  // a teardown while the prewarm runs
  // The teardown made the generation read before it stale, so the late publish is refused and the
  // slot stays empty.
  EXPECT_FALSE(s.publishCodexPrewarmedThread(gen, client, "th-2", false, "m", nullptr, "", unpin));
  EXPECT_FALSE(s.IsCodexThreadPrewarmed());
  s.FinishCodexPrewarm();
}

}  // namespace
}  // namespace kavrino::codex
