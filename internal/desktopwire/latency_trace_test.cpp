/*
 * Drives traces with made-up times and checks the JSON they leave in the trace file and in the
 * message callback. The fixture gives each test its own temporary folder through KAVRINO_USERDATA
 * and gathers sent messages in one vector. The tests cover a full turn, missing or disordered
 * marks, racing emitters, and the file's path, permissions, rotation and failure to open. The
 * environment, the working folder and the rotation limit belong to the whole process, so changes
 * to them are undone before the next test starts.
 */
#include "internal/desktopwire/latency_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/json.h"

namespace kavrino::desktopwire {
namespace latency_trace_test {

using namespace std::chrono_literals;

// Times count milliseconds from the epoch, so the spans can be checked by subtracting the numbers
// in a test; at(0) would read as an unmarked step.
WallTime at(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// A file that cannot be opened gives an empty list, which the size checks then report. Each line
// must be valid JSON.
std::vector<base::Json> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<base::Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(*base::parseJson(line));
  return out;
}

class LatencyTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/latency-trace-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // A folder that does not exist yet: the first emission creates it.
    base::env::set("KAVRINO_USERDATA", "  " + dir_ + "/userdata  ");
  }
  void TearDown() override {
    base::env::unset("KAVRINO_USERDATA");
    std::filesystem::remove_all(dir_);
  }
  std::string traceFile() const { return dir_ + "/userdata/kavrino-latency-trace.jsonl"; }

  // A trace whose emissions are collected in sent.
  LatencyTracePtr trace(const std::string& provider, int64_t clientSentMs, int64_t readMs) {
    InferenceRequest req;
    req.SessionID = "chat-1";
    req.Provider = provider;
    req.ClientSentAtMS = clientSentMs;
    // The callback keeps a pointer to the fixture, so a trace made here must not emit after its
    // test has ended.
    return newRequestLatencyTrace(at(readMs), [this](const StreamMessage& m) { sent.push_back(m); }, req);
  }

  std::string dir_;
  std::vector<StreamMessage> sent;
};

TEST_F(LatencyTraceTest, ClaudeTurnWritesOneLineAndSendsOneMessage) {
  auto t = trace("claude", 1000, 1040);
  t->MarkRequestParsed(at(1041));
  t->MarkSessionReady(at(1100));
  t->SetBuildMCPConfigDuration(7900us);  // cut toward zero: 7
  t->MarkProviderStart(at(1110));
  // Taking this second time would turn "prepare_to_process_start_ms" from 10 into 8899.
  t->MarkProviderStart(at(9999));  // first call only
  t->SetFindBinaryDuration(3ms);
  t->SetBuildSystemPromptDuration(12ms);
  t->SetBuildAgentsDuration(1ms);
  t->MarkProcessStart(at(1200));
  t->MarkStdinWriteStart(at(1300));
  t->MarkStdinWritten(at(1302));
  t->MarkClaudeFirstStdoutLine(at(1500), "system", "init", "");
  // A first line at 1600 would lie after the acknowledgement at 1550 and make
  // "first_stdout_to_claude_ack_ms" vanish.
  t->MarkClaudeFirstStdoutLine(at(1600), "user", "", "");  // ignored
  t->MarkClaudeInputAck(at(1550));
  t->EmitFirstProviderEvent("claude_persistent_first_non_user_event", at(1700));
  t->EmitFirstProviderEvent("claude_persistent_first_non_user_event", at(1800));

  // Each span is the difference of two marks, for example 1302 - 1200 = 102 from process start to
  // stdin written and 1500 - 1302 = 198 from there to the first line. Comparing whole objects also
  // proves that "first_stdout_event_name" is absent, since its text was empty.
  base::Json want = base::Json::parse(R"({
    "session_id": "chat-1", "provider": "claude", "phase": "claude_persistent_first_non_user_event",
    "timestamp_ms": 1700, "client_to_ws_ms": 40, "ws_to_prepare_done_ms": 60, "prepare_to_process_start_ms": 10,
    "stdin_write_ms": 2, "process_start_to_stdin_write_ms": 102, "process_start_to_first_stdout_ms": 300,
    "stdin_write_to_first_stdout_ms": 198, "first_stdout_to_claude_ack_ms": 50,
    "first_stdout_to_first_provider_event_ms": 200, "stdin_write_to_claude_ack_ms": 248,
    "claude_ack_to_first_provider_event_ms": 150, "process_start_to_first_provider_event_ms": 500,
    "build_mcp_config_ms": 7, "build_system_prompt_ms": 12, "find_binary_ms": 3, "build_agents_ms": 1,
    "first_stdout_event_type": "system", "first_stdout_event_subtype": "init"})");

  auto lines = readLines(traceFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], want);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "latency_trace");
  EXPECT_EQ(sent[0].SessionID, "chat-1");
  EXPECT_EQ(*base::parseJson(sent[0].Content), want);
  EXPECT_EQ(t->receivedAt(), at(1040));
}

// Which keys a payload carries, for requests that skip steps or carry odd clocks.
TEST_F(LatencyTraceTest, KeyPresenceFollowsTheMarksThatWereMade) {
  struct Case {
    std::string name;
    std::string provider;
    int64_t clientSentMs;
    std::function<void(requestLatencyTrace&)> marks;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> durations = {"build_mcp_config_ms", "build_system_prompt_ms", "find_binary_ms",
                                              "build_agents_ms"};
  // The socket read is at 1000 and the first event at 1050 in every case. A desktop clock at 1100
  // is ahead of the read and gives no span, while one at 900 gives 100.
  std::vector<Case> cases = {
      {"no client time", "claude", 0, [](auto&) {}, {}, {"client_to_ws_ms"}},
      {"negative client time", "claude", -5, [](auto&) {}, {}, {"client_to_ws_ms"}},
      {"desktop clock ahead", "claude", 1100, [](auto&) {}, {}, {"client_to_ws_ms"}},
      {"codex turn", "codex", 900,
       [](requestLatencyTrace& t) {
         t.MarkSessionReady(at(1010));
         t.MarkProviderStart(at(1020));
         t.MarkStdinWritten(at(1030));
       },
       {"client_to_ws_ms", "ws_to_prepare_done_ms", "prepare_to_process_start_ms", "build_mcp_config_ms",
        "build_system_prompt_ms", "find_binary_ms", "build_agents_ms"},
       {"stdin_write_ms", "first_stdout_to_claude_ack_ms", "stdin_write_to_first_stdout_ms",
        "stdin_write_to_claude_ack_ms", "claude_ack_to_first_provider_event_ms",
        "first_stdout_to_first_provider_event_ms", "first_stdout_event_type"}},
      {"claude process already running", "claude", 900,
       [](requestLatencyTrace& t) {
         // Without a process start, the spans that begin there are left out, while those from the
         // stdin write remain: 1031 - 1030 = 1 and 1040 - 1031 = 9.
         t.MarkStdinWriteStart(at(1030));
         t.MarkStdinWritten(at(1031));
         t.MarkClaudeFirstStdoutLine(at(1040), "user", "", "");
         t.MarkClaudeInputAck(at(1040));
       },
       {"stdin_write_ms", "stdin_write_to_first_stdout_ms", "stdin_write_to_claude_ack_ms"},
       {"process_start_to_stdin_write_ms", "process_start_to_first_stdout_ms",
        "process_start_to_first_provider_event_ms"}},
      {"unparsed first line", "claude", 900,
       [](requestLatencyTrace& t) { t.MarkClaudeFirstStdoutLine(at(1040), "unparsed", "", ""); },
       {"first_stdout_event_type"}, {"first_stdout_event_subtype", "first_stdout_event_name"}},
      {"blank names", "claude", 900,
       [](requestLatencyTrace& t) { t.MarkClaudeFirstStdoutLine(at(1040), "assistant", " ", "\t"); },
       {"first_stdout_event_type"}, {"first_stdout_event_subtype", "first_stdout_event_name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so messages of the case before must go; the trace file keeps
    // growing and is not read here.
    sent.clear();
    auto t = trace(c.provider, c.clientSentMs, 1000);
    c.marks(*t);
    t->EmitFirstProviderEvent(c.provider == "codex" ? "codex_first_event" : "claude_persistent_first_non_user_event",
                              at(1050));
    ASSERT_EQ(sent.size(), 1u);
    base::Json p = *base::parseJson(sent[0].Content);
    for (const char* k : {"session_id", "provider", "phase", "timestamp_ms"}) EXPECT_TRUE(p.contains(k)) << k;
    for (const auto& k : durations) EXPECT_TRUE(p.contains(k)) << k;
    for (const auto& k : c.present) EXPECT_TRUE(p.contains(k)) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(p.contains(k)) << k;
    if (c.provider == "codex") {
      for (const auto& k : durations) EXPECT_EQ(p[k], 0) << k;
    }
    if (c.name == "unparsed first line") {
      EXPECT_EQ(p["first_stdout_event_type"], "unparsed");
    }
  }
}

TEST_F(LatencyTraceTest, RacingEmittersProduceOneLineAndOneMessage) {
  // Atomic because the callback runs outside the trace's lock, where a second emission would make
  // it race with itself.
  std::atomic<int> messages{0};
  InferenceRequest req;
  req.SessionID = "race";
  req.Provider = "codex";
  auto t = newRequestLatencyTrace(at(1000), [&](const StreamMessage&) { messages++; }, req);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { t->EmitFirstProviderEvent("codex_first_event", at(2000)); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(messages.load(), 1);
  EXPECT_EQ(readLines(traceFile()).size(), 1u);
}

// Also: a trace file that an older build left readable by every account becomes 0600.
TEST_F(LatencyTraceTest, WithoutEmitFunctionTheLineIsStillWritten) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/userdata");
  // The temporary stream creates an empty file and closes it at the end of the statement; being
  // empty, the file is not rotated.
  std::ofstream(traceFile()).flush();
  fs::permissions(traceFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  InferenceRequest req;
  req.SessionID = "quiet";
  auto t = newRequestLatencyTrace(at(1000), nullptr, req);
  t->EmitFirstProviderEvent("claude_nonpersistent_first_non_user_event", at(1001));
  auto lines = readLines(traceFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["session_id"], "quiet");
  EXPECT_EQ(fs::status(traceFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LatencyTraceTest, WithoutUserDataTheFileIsInTheWorkingFolder) {
  base::env::unset("KAVRINO_USERDATA");
  EXPECT_EQ(latencyTraceFilePath(), "kavrino-latency-trace.jsonl");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The relative path is resolved when the file is opened, so the emission must happen between the
  // two chdir calls; going back matters because TearDown deletes this folder.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  trace("claude", 0, 1000)->EmitFirstProviderEvent("claude_persistent_first_non_user_event", at(1001));
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(readLines(dir_ + "/kavrino-latency-trace.jsonl").size(), 1u);
}

TEST_F(LatencyTraceTest, TheFileRotatesToOldAndStaysBounded) {
  constexpr size_t kLimit = 1000;
  setLatencyTraceRotateAboveForTesting(kLimit);
  // Thirty lines are far more than two files of 1000 bytes hold, so rotation happens repeatedly
  // and ".old" is replaced along the way.
  for (int i = 0; i < 30; i++) {
    InferenceRequest req;
    req.SessionID = "chat-" + std::to_string(i);
    newRequestLatencyTrace(at(1000), nullptr, req)->EmitFirstProviderEvent("codex_first_event", at(1001 + i));
  }
  // Restored before the checks, because a failing ASSERT returns early and would leave the small
  // limit to later tests.
  setLatencyTraceRotateAboveForTesting(0);
  std::string old = traceFile() + ".old";
  EXPECT_LE(std::filesystem::file_size(traceFile()), kLimit);
  EXPECT_LE(std::filesystem::file_size(old), kLimit);
  // Nothing between the two files is lost: the old one ends where the live one begins.
  auto live = readLines(traceFile());
  auto before = readLines(old);
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(live.back()["session_id"], "chat-29");
  std::string first = live.front()["session_id"];
  // Drops "chat-" and steps back one: if the live file starts at chat-25, the old one must end at
  // chat-24.
  EXPECT_EQ(before.back()["session_id"], "chat-" + std::to_string(std::stoi(first.substr(5)) - 1));
}

TEST_F(LatencyTraceTest, AnUnwritableFileStillSendsTheMessage) {
  // Opening a folder for writing fails, so the line is lost, but the append reports nothing back
  // and the message still goes out.
  std::filesystem::create_directories(dir_ + "/userdata/kavrino-latency-trace.jsonl");  // a folder in the way
  trace("claude", 0, 1000)->EmitFirstProviderEvent("claude_persistent_first_non_user_event", at(1001));
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace kavrino::desktopwire
