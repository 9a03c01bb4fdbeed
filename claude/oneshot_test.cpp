// The one-shot run against the scripted fake CLI (tests/fakes/fake_claude.cpp).
#include "claude/oneshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "claude/driver_hooks.h"
#include "claude/interpreter_hooks.h"
#include "claude/interpreter_wiring.h"
#include "claude/persistent_process.h"
#include "claude/watchdog.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::NewClaudeSession;

namespace oneshot_test {

// Gives a test its own temporary directory, session and scripted CLI. A test writes the CLI's
// behaviour with script(), calls run(), then compares the messages in sent and the arguments the
// CLI recorded. run() adds to sent without clearing it, so a test with several runs has to empty
// it in between.
class OneShotRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/claude_oneshot_XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Temporary files of the run land in the test's directory; the planted-file test counts on
    // this to know the prompt file's path.
    base::env::set("TMPDIR", dir);
    base::env::set("FAKE_CLAUDE_RECORD", dir + "/record");
    base::env::set("FAKE_CLAUDE_SCRIPT", dir + "/script");
    // FindClaudeBinary asks this hook before it looks anywhere else, so an installed CLI is not
    // picked up.
    setFindClaudeBinary([]() -> base::Result<std::string> { return std::string(KAVRINO_FAKE_CLAUDE); });
    resetDriverHooksForTesting();
    s = NewClaudeSession("oneshot-chat", dir);
    s->claudeAPIProxyEnabled = false;
  }
  void TearDown() override {
    setFindClaudeBinary(nullptr);
    resetDriverHooksForTesting();
    base::env::unset("FAKE_CLAUDE_RECORD");
    base::env::unset("FAKE_CLAUDE_SCRIPT");
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
  }
  // The temporary stream closes at the end of the statement, so the script is on disk before run()
  // starts the CLI.
  void script(const std::string& text) { std::ofstream(dir + "/script") << text; }
  // Each message becomes its type, then a space and the content when there is some, such as "done"
  // or "agent_text {...}". The callback locks mu because the stop test reads sent from a second
  // thread while the run is still going.
  OneShotResult run(const std::string& prompt = "make a part") {
    s->beginTurn();
    return runPromptInternal(*s, prompt, {}, "", false, "sonnet", "high",
                             [this](desktopwire::StreamMessage m) {
                               std::lock_guard lock(mu);
                               sent.push_back(m.Type + (m.Content.empty() ? "" : " " + m.Content));
                             });
  }
  // Picks the recorded lines that start with "arg" and a tab and cuts those four characters off.
  // An empty argument comes back as an empty element, so positions match the real command line.
  std::vector<std::string> args() {
    std::ifstream in(dir + "/record");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("arg\t")) out.push_back(line.substr(4));
    }
    return out;
  }
  std::string record() {
    std::stringstream ss;
    ss << std::ifstream(dir + "/record").rdbuf();
    return ss.str();
  }

  std::string dir;
  ClaudeSessionPtr s;
  std::mutex mu;
  std::vector<std::string> sent;
};

TEST_F(OneShotRun, NewConversationStreamsTheTurnAndEndsWithDone) {
  script(R"(out {"type":"system","subtype":"init","session_id":"{session}","mcp_servers":[]}
out {"type":"assistant","message":{"content":[{"type":"text","text":"Part added."}]},"uuid":"u1"}
out {"type":"result","subtype":"success","num_turns":1,"result":"Part added."}
)");
  auto r = run();
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(sent, (std::vector<std::string>{R"(agent_text {"text":"Part added."})", "done"}));
  auto a = args();
  // The indexing below needs this size; without the ASSERT a short list would be read out of
  // range.
  ASSERT_GE(a.size(), 8u);
  EXPECT_EQ(a[5], "--setting-sources");
  EXPECT_EQ(a[6], "");
  EXPECT_EQ(a[a.size() - 2], "--input-format");
  EXPECT_EQ(a.back(), "stream-json");
  auto at = std::find(a.begin(), a.end(), "--system-prompt-file");
  ASSERT_NE(at, a.end());
  struct stat st;
  EXPECT_NE(::stat((at + 1)->c_str(), &st), 0);  // removed when the run returned
  EXPECT_NE(std::find(a.begin(), a.end(), "--session-id"), a.end());
  // Looked for as a JSON field in the whole record, because no command-line flag carries the
  // prompt.
  EXPECT_NE(record().find("\"content\":\"make a part\""), std::string::npos);
  EXPECT_TRUE(s->hasHistory);
  auto entries = s->history->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Blocks[0].Text, "make a part");
  EXPECT_EQ(entries[1].Blocks[0].Text, "Part added.");
}

// The system prompt carries the product's instructions and the user's own prompt: a file
// another account left at its name (readable and writable by all) is never written into.
TEST_F(OneShotRun, SystemPromptNeverGoesIntoAFileLeftAtItsName) {
  // Giving a file to another user with chown needs root, so other accounts skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another account";
  script(R"(out {"type":"result","subtype":"success","num_turns":1,"result":"ok"}
)");
  // Must be the name the run itself picks for this session; with another name the run would not
  // meet the planted file and the test would prove nothing.
  std::string planted = dir + "/kavrino-system-prompt-" + s->claudeSession + ".txt";
  std::ofstream(planted) << "";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  // Opened before the run because a descriptor stays with the planted file even after its name is
  // removed or reused. Opening by name afterwards could show the run's own new file instead.
  int watched = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(watched, 0);
  auto r = run();
  EXPECT_FALSE(r.error) << r.error->text();
  struct stat st {};
  ASSERT_EQ(::fstat(watched, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the prompt was written into the planted file";
  ::close(watched);
  auto a = args();
  // Shows that the prompt still went into a file, so the run did not get past the planted one by
  // falling back to the stock prompt.
  EXPECT_NE(std::find(a.begin(), a.end(), "--system-prompt-file"), a.end());
}

TEST_F(OneShotRun, EndsOfARun) {
  struct Case {
    std::string name, script;
    bool resumed;
    std::string error;  // prefix; empty for success
    bool resumeFailed;
    std::vector<std::string> sent;
  } cases[] = {
      {"failure before any output is an error, not done", "err boom: bad flag\nexit 3\n", false,
       "claude exited with status 3: boom: bad flag", false, {"error {\"message\":\"boom: bad flag\"}"}},
      {"resumed conversation failing without text", "exit 1\n", true, "session resume failed (exit code 1)", true, {}},
      {"stream idle on standard error", "err API Error: Stream idle timeout - partial response received\n", false,
       "[From Claude Code] API Error: Stream idle timeout", false, {}},
      {"only tool-call text is emitted at the end",
       R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"[Tool Call] Read"}]}})" "\n", false, "",
       false, {R"(emit {"message":"[Tool Call] Read"})", "done"}},
      {"no text at all", R"(out {"type":"result","subtype":"success","num_turns":1})" "\n", false, "", false,
       {R"(emit {"message":"I processed your request but no response text was captured. Please try again."})", "done"}},
  };
  // The rows share one session and one directory, so the messages, the history flag, the rewind
  // point and the record are set afresh for each. Without that, a row could pass or fail on what
  // an earlier one left behind.
  for (const auto& c : cases) {
    sent.clear();
    s->hasHistory = c.resumed;
    s->resumeSessionAt = c.resumed ? "uuid-9" : "";
    ::unlink((dir + "/record").c_str());
    script(c.script);
    auto r = run();
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error->text();
    } else {
      ASSERT_TRUE(r.error) << c.name;
      // A prefix is enough here, as the text after it may carry more of the CLI's own message.
      EXPECT_TRUE(r.error->text().starts_with(c.error)) << c.name << ": " << r.error->text();
    }
    EXPECT_EQ(r.sessionResumeFailed, c.resumeFailed) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
    if (c.resumed) {
      auto a = args();
      EXPECT_EQ(std::count(a.begin(), a.end(), "--resume-session-at"), 1) << c.name;
      EXPECT_EQ(s->resumeSessionAt, "") << c.name;  // used once
    }
  }
}

TEST_F(OneShotRun, StopEndsWithTheInterruptAndNoDone) {
  script(R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}}
hang
)");
  // Waits for the first message so that the stop lands in the middle of an answer. The wait ends
  // after 200 rounds of 10 ms, about two seconds, and then stops the run anyway, since the script
  // hangs and would not end by itself.
  std::thread stopper([this] {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (!sent.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Signalled before the child is killed, so that the exit that follows is read as a stop; the
    // verdict checks killed ahead of the exit code.
    s->signalKilled();
    std::shared_ptr<base::Process> child;
    {
      // The pointer is copied under the lock and used after it is released. The shared copy keeps
      // the process object alive even if the run drops its own meanwhile.
      std::lock_guard lock(s->mu);
      child = s->cmd;
    }
    if (child) (void)child->killTree(SIGKILL);
  });
  auto r = run();
  // Joined before the assertions: a failed ASSERT would otherwise return with a joinable thread,
  // which ends the program. It also means sent can be read below without the lock.
  stopper.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "claude prompt interrupted");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "done"), 0);
  EXPECT_FALSE(s->running);
}

TEST_F(OneShotRun, MarksTheRequestLatencyAndForgetsInteractiveToolsOfEarlierTurns) {
  auto saved = currentInterpreterHooks();
  installClaudeInterpreterHooks();
  // Held through shared pointers because the hook that captures them stays installed until
  // TearDown, after this function's locals are gone.
  auto marks = std::make_shared<std::vector<std::string>>();
  auto marksMu = std::make_shared<std::mutex>();
  driverHooks().latencyMark = [marks, marksMu](ClaudeSession&, std::string_view mark, std::string_view detail) {
    std::lock_guard lock(*marksMu);
    marks->push_back(std::string(mark) + (detail.empty() ? "" : " " + std::string(detail)));
  };
  auto resets = std::make_shared<int>(0);
  PlanModeHooks plan;
  plan.resetInteractiveToolTracking = [resets](ClaudeSession&) { ++*resets; };
  setPlanModeHooks(plan);
  // The user echo comes first on purpose: the mark for the first output line then carries user//,
  // while the mark for the first non-user event has to come from a later line.
  script(R"(@input
out {"type":"user","message":{"content":[{"type":"text","text":"echo"}]}}
out {"type":"assistant","message":{"content":[{"type":"text","text":"Part added."}]}}
out {"type":"result","subtype":"success","num_turns":1,"result":"Part added."}
)");
  auto r = run();
  // The global hooks are put back before the first ASSERT, so a failure here does not leak them
  // into later tests.
  setPlanModeHooks({});
  setInterpreterHooks(*saved);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(*resets, 1);
  std::lock_guard lock(*marksMu);
  // Checks that each mark was made, not the order they came in.
  for (const char* want : {"MarkProcessStart", "MarkStdinWriteStart", "MarkStdinWritten",
                           "MarkClaudeFirstStdoutLine user//", "MarkClaudeInputAck",
                           "EmitFirstProviderEvent claude_nonpersistent_first_non_user_event"}) {
    EXPECT_NE(std::find(marks->begin(), marks->end(), want), marks->end()) << want;
  }
}

}  // namespace
}  // namespace kavrino::claude
