#include "codex/supervision/stall_reconcile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"

namespace kavrino::codex::supervision {
namespace stall_reconcile_test {

using base::Json;
using namespace std::chrono_literals;

const auto kRequested = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01

std::string ev(const char* ts, const std::string& payload) {
  return std::string(R"({"timestamp":")") + ts + R"(","type":"event_msg","payload":)" + payload + "}\n";
}
const std::string kStarted = ev("2026-01-01T00:00:01.5Z", R"({"type":"task_started","turn_id":"t1"})");
const std::string kFinal = ev("2026-01-01T00:00:02Z",
                              R"({"type":"item_completed","thread_id":"th","turn_id":"t1","item":{"type":"AgentMessage","phase":"final_answer","content":[{"type":"Text","text":"Done."}]}})");
const std::string kComplete =
    ev("2026-01-01T00:00:03Z", R"({"type":"task_complete","turn_id":"t1","last_agent_message":"Done."})");

TEST(CodexRolloutRecovery, OnlyACertainEndingIsRecovered) {
  struct Case {
    const char* name;
    std::string tail;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"complete", kStarted + kFinal + kComplete, true},
           {"started a second before the request", ev("2025-12-31T23:59:59.1Z", R"({"type":"task_started","turn_id":"t1"})") + kFinal + kComplete, true},
           {"started too early", ev("2025-12-31T23:59:58Z", R"({"type":"task_started","turn_id":"t1"})") + kFinal + kComplete, false},
           {"second start uses later lines only",
            ev("2025-12-31T00:00:00Z", R"({"type":"task_started","turn_id":"t1"})") + kFinal + kStarted + kComplete, false},
           {"text differs", kStarted + kFinal + ev("2026-01-01T00:00:03Z", R"({"type":"task_complete","turn_id":"t1","last_agent_message":"Other."})"), false},
           {"no final answer phase", kStarted + ev("2026-01-01T00:00:02Z", R"({"type":"item_completed","thread_id":"th","turn_id":"t1","item":{"type":"AgentMessage","content":[{"type":"Text","text":"Done."}]}})") + kComplete, false},
           {"aborted after", kStarted + kFinal + kComplete + ev("2026-01-01T00:00:04Z", R"({"type":"turn_aborted","turn_id":"t1"})"), false},
           {"another turn's error", kStarted + kFinal + kComplete + ev("2026-01-01T00:00:04Z", R"({"type":"error","turn_id":"t9"})"), true},
           {"other thread's lines skipped", kStarted + kFinal + ev("2026-01-01T00:00:02Z", R"({"type":"turn_aborted","thread_id":"other"})") + kComplete, true},
           {"unparsable line", kStarted + "not json\n" + kFinal + kComplete, false},
       }) {
    Json t = codexCompletedTurnFromRollout(c.tail, "th", "t1", kRequested);
    EXPECT_EQ(!t.is_null(), c.want) << c.name;
    if (c.want && !t.is_null()) {
      EXPECT_EQ(t, Json::parse(R"({"id":"t1","status":"completed","items":[{"type":"agentMessage","text":"Done."}]})"));
    }
  }
}

TEST(CodexRolloutRecovery, FilesAreFoundAndReadSafely) {
  char tmpl[] = "/tmp/kavrino-rollout-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = std::string(tmpl) + "/a", second = std::string(tmpl) + "/b";
  ASSERT_TRUE(base::makeDirs(root + "/2026/01/01", 0700));
  ASSERT_TRUE(base::makeDirs(second + "/2026/01/02", 0700));
  const std::string meta = R"({"type":"session_meta","payload":{"id":"th"}})" "\n";
  ASSERT_TRUE(base::atomicWriteFile(root + "/2026/01/01/rollout-1-th.jsonl", meta));
  ASSERT_TRUE(base::atomicWriteFile(root + "/2026/01/01/rollout-2-th.jsonl", meta));
  const std::string good = second + "/2026/01/02/rollout-x-th.jsonl";
  ASSERT_TRUE(base::atomicWriteFile(good, meta + kStarted + kFinal + kComplete));
  // Two matches under one root: that root gives nothing and the next is tried.
  EXPECT_EQ(codexFindRolloutRecoveryPath("th", {root, second}), good);
  EXPECT_EQ(codexFindRolloutRecoveryPath("t/h", {second}), "");
  EXPECT_EQ(codexFindRolloutRecoveryPath("t*", {second}), "");

  codexRolloutRecovery rec{good, kRequested};
  EXPECT_FALSE(rec.completedTurn("th", "t1").is_null());
  EXPECT_TRUE((codexRolloutRecovery{good, {}}.completedTurn("th", "t1").is_null())) << "no request time";
  EXPECT_TRUE(rec.completedTurn("other", "t1").is_null()) << "first line names another thread";

  // A FIFO at the rollout path neither blocks nor answers.
  const std::string fifo = std::string(tmpl) + "/fifo.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(codexRolloutRecovery({fifo, kRequested}).completedTurn("th", "t1").is_null());
  // A file that does not end with a line feed is still being written.
  const std::string partial = std::string(tmpl) + "/partial.jsonl";
  ASSERT_TRUE(base::atomicWriteFile(partial, meta + kStarted + kFinal + base::trimSpaceCopy(kComplete)));
  EXPECT_TRUE((codexRolloutRecovery{partial, kRequested}.completedTurn("th", "t1").is_null()));
  std::filesystem::remove_all(tmpl);
}

TEST(CodexReconcile, TerminalTurnsAndUndeliveredMessages) {
  Json read = Json::parse(R"({"thread":{"id":"th","status":{"type":"idle"},"turns":[
      {"id":"t0","status":"completed"},{"id":"t1","status":"interrupted","items":[
      {"type":"agentMessage","text":"A"},{"type":"reasoning","text":"R"},{"type":"agentMessage","text":"B"},
      {"type":"agentMessage","text":"B"}]}]}})");
  Json t = codexReconciledTerminalTurn(read, "th", "t1");
  EXPECT_EQ(t["status"], "interrupted");
  EXPECT_EQ(codexReconciledAgentMessages(t, {"A"}), std::vector<std::string>{"B"});
  read["thread"]["status"]["type"] = "active";
  EXPECT_TRUE(codexReconciledTerminalTurn(read, "th", "t1").is_null());
  EXPECT_TRUE(codexReconciledTerminalTurn(read, "other", "t1").is_null());
}

}  // namespace stall_reconcile_test
}  // namespace kavrino::codex::supervision
