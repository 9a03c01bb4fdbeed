// The Claude prompt turn against the scripted fake CLI (tests/fakes/fake_claude.cpp): the
// persistent child, write recovery, the one-shot fallback, rewinds, reconstruction, stops,
// deaths and dead air. Every launch gets its own script and record file, so a test can
// script the first child differently from its replacement.
#include "claude/run_prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/fake_cli_for_testing.h"
#include "claude/interpreter_hooks.h"
#include "claude/interpreter_wiring.h"
#include "claude/persistent_process.h"
#include "claude/reconstruction.h"
#include "claude/stdin_writer.h"
#include "claude/watchdog.h"
#include "session/history.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::StreamCallback;

namespace run_prompt_test {

using namespace std::chrono_literals;

// Answers every prompt with one assistant text (its event uuid is u-<line>) and a result.
constexpr const char* kAnswer =
    "@input\n"
    R"(out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"answer {n}"}]}})"
    "\n"
    R"(out {"type":"result","subtype":"success","num_turns":1,"result":"answer {n}"})"
    "\n";
// Starts working on the prompt and then never answers.
constexpr const char* kStartsThenHangs =
    "@input\n"
    R"(out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"working on it"}]}})"
    "\nhang\n";

// Collects a turn's stream messages; safe to call after the test's scope ended.
struct Sink {
  struct State {
    std::mutex mu;
    std::vector<desktopwire::StreamMessage> msgs;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  StreamCallback callback() const {
    // The lambda holds its own reference to the State. A message that the reader delivers after
    // the Sink is gone still lands in live memory, which capturing `this` would not give.
    return [s = st](desktopwire::StreamMessage m) {
      std::lock_guard lock(s->mu);
      s->msgs.push_back(std::move(m));
    };
  }
  // Returns copies made under the lock, in order of arrival, so a test can compare them while the
  // reader thread still appends. Empty when no message of that type came.
  std::vector<std::string> contents(const std::string& type) const {
    std::lock_guard lock(st->mu);
    std::vector<std::string> out;
    for (auto& m : st->msgs)
      if (m.Type == type) out.push_back(m.Content);
    return out;
  }
  size_t count(const std::string& type) const { return contents(type).size(); }
};

// What one launched fake CLI wrote about itself, as launch(n) reads it back: its arguments in
// order, the values of its "in" records, and whether it recorded the end of its input.
struct Launch {
  std::vector<std::string> args, inputs;
  bool eof = false;
};

// True only when the value directly follows the flag. Writing the bound as i + 1 < size keeps the
// unsigned arithmetic from wrapping on an empty list and skips a flag that stands last without a
// value.
bool hasArgPair(const Launch& l, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < l.args.size(); ++i)
    if (l.args[i] == flag && l.args[i + 1] == value) return true;
  return false;
}

// The prompt text of one stream-json input line.
std::string promptText(const std::string& inputLine) {
  // Parsing with exceptions off turns a broken line into a value that is not an object, so it
  // gives "" instead of ending the test. Content that is an array of blocks rather than a plain
  // string gives "" too, as does a missing key, which operator[] creates as null.
  auto j = nlohmann::json::parse(inputLine, nullptr, false);
  if (!j.is_object() || !j["message"]["content"].is_string()) return "";
  return j["message"]["content"].get<std::string>();
}

// Polls every 10 ms for state that another thread or the child process changes. It runs on the
// real steady clock, so a test that installs the manual clock can still use it. The check after
// the loop counts a condition that became true during the last sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class RunPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/claude_run_prompt_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("TMPDIR", dir_);
    // No transcript folder: the resume checks find nothing unusable.
    base::env::set("CLAUDE_CONFIG_DIR", dir_ + "/claude-home");
    resetDriverHooksForTesting();
    setClaudeCLIVersionProbe(claudeCLIVersionProbe);
    // Taken before the next call replaces the hooks, because TearDown puts this set back for the
    // tests that follow.
    savedInterpreter_ = currentInterpreterHooks();
    installClaudeInterpreterHooks();
    // What start-up installs for the session recovery.
    PersistentProcessOps ops;
    ops.KillPersistentProcess = [](ClaudeSession& s) { KillPersistentProcess(s); };
    ops.ensurePersistentProcess = [](ClaudeSession& s, const std::string& mcp, const std::string& model,
                                     const std::string& effort) { return ensurePersistentProcess(s, mcp, model, effort); };
    ops.runPromptPersistentCoreWithWriteRecovery = runPromptPersistentCoreWithWriteRecovery;
    ops.buildContextPrompt = [](ClaudeSession& s, const std::string& p) { return buildContextPrompt(s, p); };
    setPersistentProcessOps(ops);
    // Every launch (persistent or one-shot) looks the binary up once: launch n runs
    // script n (the last script for every later launch) and records into record-n.
    setFindClaudeBinary([this]() -> base::Result<std::string> {
      // The number is used up even when the lookup then fails. With failLaunches_ = {0} and three
      // scripts, lookup 0 fails and the next launch runs script 1, so a list of scripts needs an
      // entry for the failed launch too.
      int n = launches_.fetch_add(1);
      if (failLaunches_.count(n)) return base::fail("claude executable not found");
      // With two scripts, launch 5 gives min(5, 1) = 1, the last script. The two variables are set
      // at lookup time, just before the start, so that the child inherits the values for its own
      // launch number.
      int script = std::min<int>(n, static_cast<int>(scripts_.size()) - 1);
      base::env::set("FAKE_CLAUDE_RECORD", recordPath(n));
      base::env::set("FAKE_CLAUDE_SCRIPT", dir_ + "/script-" + std::to_string(script));
      return std::string(KAVRINO_FAKE_CLAUDE);
    });
    s_ = NewClaudeSession("chat-1", dir_);
    s_->claudeAPIProxyEnabled = false;
    s_->transcriptPersistChecked = true;  // no delayed check outlives the test
  }
  void TearDown() override {
    // Children go first, while the hooks and the folder they use still exist. The binary lookup
    // captures the fixture, so it must be removed before the fixture is destroyed.
    teardownSessionProcesses(*s_, false);
    setFindClaudeBinary(nullptr);
    setChildWriterFactoryForTesting(nullptr);
    setPersistentProcessOps({});
    setPlanModeHooks({});
    setInterpreterHooks(*savedInterpreter_);
    resetDriverHooksForTesting();
    // The installed clock may be the fixture's own member, so the pointer to it has to be dropped
    // before that member goes away.
    base::setClockForTesting(nullptr);
    base::env::unset("FAKE_CLAUDE_RECORD");
    base::env::unset("FAKE_CLAUDE_SCRIPT");
    base::env::unset("CLAUDE_CONFIG_DIR");
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  void scripts(std::vector<std::string> texts) {
    scripts_ = std::move(texts);
    // Each stream is a temporary that closes at the end of the statement, so the script is
    // complete on disk before a launch can read it. Files from an earlier, longer list may stay
    // behind, but the lookup never goes past the current list's size.
    for (size_t i = 0; i < scripts_.size(); ++i) std::ofstream(dir_ + "/script-" + std::to_string(i)) << scripts_[i];
  }
  std::string recordPath(int n) const { return dir_ + "/record-" + std::to_string(n); }
  // Reads the file anew on each call, so it can be polled while the child still writes. A launch
  // that never started has no file and gives an empty Launch.
  Launch launch(int n) const {
    Launch l;
    std::ifstream in(recordPath(n));
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      // A record is a kind, a tab and an escaped value. For a line without a tab, substr(0, npos)
      // takes the whole line as the kind and the value stays empty.
      std::string kind = line.substr(0, tab), val = tab == std::string::npos ? "" : testing::unescapeRecord(line.substr(tab + 1));
      if (kind == "arg") l.args.push_back(val);
      else if (kind == "in") l.inputs.push_back(val);
      else if (kind == "eof") l.eof = true;
    }
    return l;
  }

  // Each call is a new turn: its owner arms the turn signals first, as the desktop does.
  base::Status run(const std::string& prompt, const Sink& sink) {
    s_->beginTurn();
    return RunPrompt(*s_, prompt, {}, "", sink.callback(), "opus", "high");
  }
  std::future<base::Status> runAsync(const std::string& prompt, const Sink& sink) {
    // Armed on the calling thread before the task exists, so a test may stop the turn as soon as
    // this returns, whether or not RunPrompt has begun.
    s_->beginTurn();
    // The prompt and the callback are copied into the task, so neither the caller's string nor the
    // Sink has to outlive it. The future comes from std::async, so its destructor waits for the
    // turn when a failed assertion leaves the test early.
    return std::async(std::launch::async,
                      [this, prompt, cb = sink.callback()] { return RunPrompt(*s_, prompt, {}, "", cb, "opus", "high"); });
  }
  // The first block of each user entry in the history. The tests compare this with what the child
  // received, which differs when the conversation was rebuilt, and count on it to show a turn
  // recorded twice or lost.
  std::vector<std::string> userTurns() const {
    std::vector<std::string> out;
    for (auto& e : s_->history->Entries())
      if (e.Role == "user" && !e.Blocks.empty()) out.push_back(e.Blocks[0].Text);
    return out;
  }
  // Takes the session's lock because the reader and completion threads may change the field while
  // a test looks.
  bool hasHistory() {
    std::lock_guard lock(s_->mu);
    return s_->hasHistory;
  }
  // An ended turn must leave no callback bound, or output that arrives late would reach a chat
  // that considers the turn over.
  bool callbackBound() {
    std::lock_guard lock(s_->callbackMu);
    return static_cast<bool>(s_->currentCallback);
  }

  std::string dir_;
  // One empty entry keeps size() - 1 at 0 for a test that sets no scripts of its own.
  std::vector<std::string> scripts_{""};
  std::atomic<int> launches_{0};
  // Launch numbers whose binary lookup fails, which stands for a child that cannot be started.
  std::set<int> failLaunches_;
  std::shared_ptr<const InterpreterHooks> savedInterpreter_;
  base::ManualClock manualClock_;  // installed by the tests that move time
  ClaudeSessionPtr s_;
};

TEST_F(RunPromptTest, PromptsShareOneChildAndEachEndsWithOneDone) {
  scripts({kAnswer});
  Sink blank;
  // Blank space alone counts as an empty prompt when there are no images. The refusal comes before
  // the binary is looked up, hence zero launches below.
  auto empty = run(" \n\t", blank);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "prompt cannot be empty");
  EXPECT_EQ(launches_, 0);

  Sink first, second;
  auto r1 = run("build a tower", first);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(first.count("done"), 1u);
  EXPECT_TRUE(hasHistory());
  EXPECT_FALSE(callbackBound());

  s_->SetMessageIndex(2);
  auto r2 = run("paint it red", second);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(second.count("done"), 1u);
  EXPECT_EQ(first.count("done"), 1u);  // nothing of the second turn reached the first
  EXPECT_EQ(launches_, 1);
  EXPECT_TRUE(s_->IsPersistentRunning());
  // The second turn's rewind point is where the first one's answer ended.
  EXPECT_EQ(s_->turnCheckpoints[2], "u-1");
  EXPECT_EQ(userTurns(), (std::vector<std::string>{"build a tower", "paint it red"}));
  auto child = launch(0);
  // Both prompts in one record file show that one process took them, which the launch count alone
  // would not prove.
  ASSERT_EQ(child.inputs.size(), 2u);
  EXPECT_EQ(promptText(child.inputs[1]), "paint it red");
}

TEST_F(RunPromptTest, ChildThatClosedItsInputIsRestartedOnceAndTheTurnGoesThrough) {
  scripts({"closein\n@eof\nhang\n", kAnswer});
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "opus", "high"));
  // The prompt must not be sent before the child has closed its end. A write into a pipe that
  // still has a reader succeeds, and the turn would then wait for an answer instead of failing to
  // send.
  ASSERT_TRUE(waitFor([&] { return launch(0).eof; }));

  Sink sink;
  auto r = run("hello", sink);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sink.contents("working_hint"),
            (std::vector<std::string>{
                R"({"label":"Reconnecting Claude","detail":"the local Claude process stopped; restarting it now"})"}));
  EXPECT_EQ(sink.count("done"), 1u);
  EXPECT_EQ(launches_, 2);
  auto replacement = launch(1);
  ASSERT_EQ(replacement.inputs.size(), 1u);
  EXPECT_EQ(promptText(replacement.inputs[0]), "hello");
  // The user turn is staged once, before the first send, so the second send after the restart must
  // not add another entry.
  EXPECT_EQ(userTurns(), (std::vector<std::string>{"hello"}));
  EXPECT_TRUE(hasHistory());
}

TEST_F(RunPromptTest, SendFailingTwiceRollsTheStagedTurnBackBeforeTheOneShotRun) {
  scripts({kAnswer});
  // Shared because the factory stays installed until TearDown, after this test's locals are gone.
  auto writes = std::make_shared<std::atomic<int>>(0);
  setChildWriterFactoryForTesting([writes](int fd) -> ChildWriter {
    // Counts writers, not writes: the first child and its restarted replacement each get one that
    // fails with EPIPE and reports zero bytes written. The third writer, for the one-shot run, is
    // real.
    if (writes->fetch_add(1) < 2) {
      return [](std::string_view) { return std::pair<long, std::optional<base::Error>>{0, base::errnoError("write", EPIPE)}; };
    }
    return fdChildWriter(fd);
  });

  Sink sink;
  auto r = run("hello", sink);
  ASSERT_TRUE(r) << r.error().text();
  // Two sends failed but only one hint is shown, since the notice belongs to the restart and there
  // is just one restart.
  EXPECT_EQ(sink.count("working_hint"), 1u);
  EXPECT_EQ(sink.count("done"), 1u);
  // Two persistent children refused the prompt, the one-shot run answered it, and a new
  // persistent child waits for the next prompt.
  ASSERT_EQ(launches_, 4);
  EXPECT_TRUE(launch(0).inputs.empty());
  EXPECT_TRUE(launch(1).inputs.empty());
  ASSERT_EQ(launch(2).inputs.size(), 1u);
  EXPECT_EQ(promptText(launch(2).inputs[0]), "hello");
  EXPECT_TRUE(s_->IsPersistentRunning());
  // Without the rollback of the staged entry, "hello" would stand here twice: once from the
  // persistent attempt and once from the one-shot run.
  EXPECT_EQ(userTurns(), (std::vector<std::string>{"hello"}));
}

TEST_F(RunPromptTest, ForcedReconstructionSendsTheRebuiltTextAndRecordsThePlainPrompt) {
  scripts({kAnswer});
  Sink a, b;
  ASSERT_TRUE(run("build a tower", a));
  // The last context message is the prompt about to be sent. The rebuilt text has to carry the
  // earlier messages and still end with that prompt.
  s_->contextMessages = {{"user", "build a tower"}, {"assistant", "answer 1"}, {"user", "paint it red"}};
  s_->forceContextReconstruction = true;

  auto r = run("paint it red", b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(b.count("done"), 1u);
  ASSERT_EQ(launches_, 2);  // the running child was replaced by a fresh conversation
  auto fresh = launch(1);
  // The id is passed with --session-id rather than --resume, which marks a new conversation. It
  // knows nothing of the tower, so the earlier turns have to travel inside the prompt text.
  EXPECT_TRUE(hasArgPair(fresh, "--session-id", s_->claudeSession));
  ASSERT_EQ(fresh.inputs.size(), 1u);
  std::string sent = promptText(fresh.inputs[0]);
  EXPECT_NE(sent.find("build a tower"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("paint it red")) << sent;
  EXPECT_NE(sent, "paint it red");
  // The rebuilt text is meant for the CLI only. The history keeps what the user typed.
  EXPECT_EQ(userTurns(), (std::vector<std::string>{"build a tower", "paint it red"}));
  // Spent by this turn. If it stayed set, the next prompt would be rebuilt again although the new
  // conversation already holds everything.
  EXPECT_FALSE(s_->forceContextReconstruction);
}

TEST_F(RunPromptTest, NativeRewindRunsOneShotAndAFailedOneContinuesAsANormalPrompt) {
  // By launch: 0 is the first persistent child, 1 the rewind that works, 2 the rewind that exits
  // with an error, and 3 the persistent child that takes the prompt after it.
  scripts({kAnswer, kAnswer, "exit 1\n", kAnswer});
  Sink a, b, c;
  ASSERT_TRUE(run("build a tower", a));

  s_->resumeSessionAt = "u-1";
  auto rewound = run("build a castle instead", b);
  ASSERT_TRUE(rewound) << rewound.error().text();
  EXPECT_EQ(b.count("done"), 1u);
  ASSERT_EQ(launches_, 2);
  EXPECT_TRUE(hasArgPair(launch(1), "--resume-session-at", "u-1"));
  EXPECT_FALSE(s_->IsPersistentRunning());  // killed for the rewind, not restarted
  // The rewind point is used once. Left in place, it would send the next prompt back to the same
  // spot.
  EXPECT_TRUE(s_->resumeSessionAt.empty());

  // The CLI cannot rewind (no context to rebuild from): the rewind point is dropped and
  // the prompt goes to a new persistent child.
  s_->resumeSessionAt = "u-1";
  auto normal = run("add a bridge", c);
  ASSERT_TRUE(normal) << normal.error().text();
  ASSERT_EQ(launches_, 4);
  EXPECT_TRUE(hasArgPair(launch(2), "--resume-session-at", "u-1"));
  ASSERT_EQ(launch(3).inputs.size(), 1u);
  EXPECT_EQ(promptText(launch(3).inputs[0]), "add a bridge");
  EXPECT_TRUE(s_->resumeSessionAt.empty());
  EXPECT_TRUE(s_->IsPersistentRunning());
  EXPECT_EQ(c.count("done"), 1u);
  // Three prompts give three entries, so the failed rewind left no second "add a bridge" behind.
  EXPECT_EQ(userTurns(), (std::vector<std::string>{"build a tower", "build a castle instead", "add a bridge"}));
}

TEST_F(RunPromptTest, OneShotThatCannotResumeRetriesWithReconstructionOrStartsFresh) {
  struct Case {
    std::string name;
    bool context;
  } cases[] = {{"with context messages", true}, {"without context messages", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = NewClaudeSession("chat-" + c.name, dir_);
    s_->claudeAPIProxyEnabled = false;
    s_->transcriptPersistChecked = true;
    // Makes the session look as if it had earlier turns, so the CLI is asked to resume a
    // conversation that it does not have.
    s_->hasHistory = true;
    if (c.context)
      s_->contextMessages = {{"user", "build a tower"}, {"assistant", "Tower built."}, {"user", "paint it red"}};
    // Scripts and record files are chosen by launch number, so each case starts again from 0.
    launches_ = 0;
    // launch(n) would otherwise read what the previous case left under the same number. The case
    // with context uses 0 to 3: the failed start, the failed resume, the rebuilt run and the child
    // for the next prompt.
    for (int i = 0; i < 4; ++i) ::unlink(recordPath(i).c_str());
    // The persistent child cannot start; the one-shot run finds no conversation.
    failLaunches_ = {0};
    // The first entry is never run, because lookup 0 fails. It only keeps the others at their
    // launch numbers.
    scripts({"", "err No conversation found with session ID: {session}\nexit 1\n", kAnswer});
    std::string before = s_->claudeSession;

    Sink sink;
    auto r = run("paint it red", sink);
    if (c.context) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(sink.contents("error"),
                (std::vector<std::string>{R"({"message":"Session not found on this device, reconstructing from history..."})"}));
      ASSERT_EQ(launch(2).inputs.size(), 1u);
      std::string sent = promptText(launch(2).inputs[0]);
      EXPECT_NE(sent.find("build a tower"), std::string::npos) << sent;
      EXPECT_EQ(userTurns(), (std::vector<std::string>{"paint it red"}));
      EXPECT_TRUE(s_->IsPersistentRunning());  // started for the next prompt
      EXPECT_FALSE(consumeResumeFailedWithoutWork(*s_));
    } else {
      ASSERT_FALSE(r);
      // With nothing to rebuild from there is no retry: one failed lookup and one failed one-shot
      // run. The new id and the cleared history flag let the next turn start a fresh conversation.
      EXPECT_EQ(launches_, 2);
      EXPECT_NE(s_->claudeSession, before);
      EXPECT_FALSE(hasHistory());
      EXPECT_TRUE(consumeResumeFailedWithoutWork(*s_));
      EXPECT_FALSE(consumeResumeFailedWithoutWork(*s_));  // read once
    }
    teardownSessionProcesses(*s_, false);
  }
}

TEST_F(RunPromptTest, StopEndsTheTurnWithTheInterruptError) {
  scripts({kStartsThenHangs});
  struct Case {
    std::string name;
    std::function<void()> stop;
  } cases[] = {
      {"the user's stop", [this] { InterruptPrompt(*s_); }},
      // No result ever comes and nothing offers the completion: the drain runs out.
      {"a kill without a final result", [this] { s_->signalKilled(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    // The counter holds the number of the next launch, so this is the record file of the child
    // that this turn will start.
    int n = launches_;
    auto turn = runAsync("a long job", sink);
    // Waiting for the first text puts the stop in the middle of the turn, after the child has
    // accepted the prompt.
    ASSERT_TRUE(waitFor([&] { return sink.count("agent_text") > 0; }));
    c.stop();
    // Leaves room for the second case, where the wait for a final result runs its full 3 s before
    // the turn ends.
    ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
    auto r = turn.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errClaudePromptInterrupted())) << r.error().text();
    EXPECT_EQ(sink.count("done"), 0u);
    EXPECT_FALSE(callbackBound());
    // One input means that the stop was not taken for a failure that calls for sending the prompt
    // again.
    EXPECT_EQ(launch(n).inputs.size(), 1u);
    // Clears a child that is still hanging, so the next case's prompt starts launch n as computed
    // above and does not go to the old process.
    teardownSessionProcesses(*s_, false);
  }
}

TEST_F(RunPromptTest, AKillAnywhereBeforeTheChildRunsEndsTheTurnAndStartsNothing) {
  scripts({kAnswer});
  auto stop = [this] { InterruptPrompt(*s_); };
  // Deleting retires the session before its processes are killed. Unlike a stop, it is meant to
  // last beyond this turn, which the end of the test checks with another beginTurn.
  auto deleteChat = [this] {
    s_->retire();
    s_->killProcesses(false);
  };
  struct Case {
    std::string name;
    bool duringFetch;
    std::function<void()> kill;
  } cases[] = {
      {"a stop after the turn began", false, stop},
      {"a delete after the turn began", false, deleteChat},
      {"a stop during the system prompt fetch", true, stop},
      {"the desktop leaving during the system prompt fetch", true, deleteChat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = NewClaudeSession("chat-" + c.name, dir_);
    s_->claudeAPIProxyEnabled = false;
    s_->transcriptPersistChecked = true;
    // The system prompt fetch blocks until released, so a kill can land inside it.
    auto fetching = std::make_shared<base::OneShotEvent>();
    auto release = std::make_shared<base::OneShotEvent>();
    // Captures the events by shared pointer because the fetch can still be blocked here after its
    // turn has returned. The 10 s limit keeps a failing test from blocking it forever.
    driverHooks().BuildSystemPrompt = [fetching, release](const std::string&, const std::string&, const std::string&,
                                                          const std::shared_ptr<extensions::userSkillSet>&) {
      fetching->fire();
      release->waitFor(10s);
      return std::string("system prompt");
    };
    // The counter counts binary lookups, not started children, so it may grow even when nothing
    // ran. The check below therefore looks for record files from this number on.
    int before = launches_;
    Sink sink;
    s_->beginTurn();
    // The kill has to fall between beginTurn and RunPrompt, so this test calls both itself. The
    // run helpers would arm the turn and start it in one step.
    if (!c.duringFetch) c.kill();
    auto turn = std::async(std::launch::async,
                           [this, cb = sink.callback()] { return RunPrompt(*s_, "build", {}, "", cb, "opus", "high"); });
    if (c.duringFetch) {
      ASSERT_TRUE(fetching->waitFor(10s));
      c.kill();
    }
    // The fetch is released only after this, so a turn that is ready here cannot have waited for
    // it.
    ASSERT_EQ(turn.wait_for(10s), std::future_status::ready) << "the kill does not wait for the fetch";
    auto r = turn.get();
    release->fire();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errClaudePromptInterrupted())) << r.error().text();
    EXPECT_EQ(sink.count("done"), 0u);
    EXPECT_FALSE(s_->IsProcessRunning());
    // No child ever started: neither the persistent one nor a fallback or a retry.
    for (int n = before; n < launches_; ++n) EXPECT_FALSE(std::ifstream(recordPath(n)).good()) << "launch " << n;
  }

  // A deleted session stays killed: the next turn on it starts nothing either.
  s_->beginTurn();
  Sink sink;
  // s_ is still the session of the last case, which was deleted. Arming a new turn must not bring
  // it back.
  auto r = RunPrompt(*s_, "again", {}, "", sink.callback(), "opus", "high");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClaudePromptInterrupted()));
  EXPECT_FALSE(s_->IsProcessRunning());
}

TEST_F(RunPromptTest, AStopThatBreaksThePromptWriteIsNotTakenForABrokenTransport) {
  scripts({kStartsThenHangs});
  s_->beginTurn();
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "opus", "high"));
  int before = launches_;
  // The stop lands between the launch and the write: the write finds the input closed.
  InterruptPrompt(*s_);
  Sink sink;
  // Called below RunPrompt so that the stop can be placed exactly between the launch and the
  // write. The failed write looks the same as one to a dead child; only the killed signal tells
  // that a restart would revive a turn the user ended.
  auto r = runPromptPersistentCoreWithWriteRecovery(*s_, "build", "build", {}, sink.callback(), "", "opus", "high");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errClaudePromptInterrupted())) << r.error().text();
  EXPECT_EQ(launches_, before) << "no restart for a stopped turn";
  EXPECT_EQ(sink.count("working_hint"), 0u);
  EXPECT_FALSE(s_->IsPersistentRunning());
}

TEST_F(RunPromptTest, AnOverlongOutputLineEndsTheTurnAndTheNextPromptGetsANewChild) {
  struct Case {
    std::string name, flood;
  } cases[] = {{"output", "longline 65"}, {"error output", "longlineerr 65"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripts({"@input\n" + c.flood + "\nhang\n", kAnswer});
    // Restarts the numbering so that launch 0 runs the flood and launch 1 the answer in both
    // cases.
    launches_ = 0;
    Sink sink;
    auto r = run("make a map", sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errClaudeOutputLineTooLong())) << r.error().text();
    // The child itself would hang on after the long line, so the turn's failure has to remove it.
    // Otherwise the next prompt would go to that process.
    EXPECT_FALSE(s_->IsPersistentRunning());
    EXPECT_FALSE(callbackBound());

    Sink next;
    ASSERT_TRUE(run("and now?", next));
    EXPECT_EQ(next.count("done"), 1u);
    EXPECT_EQ(launches_, 2);
    // The answering child is still running. Left alive, it would take the next case's prompt and
    // the flood script would never run.
    teardownSessionProcesses(*s_, false);
  }
}

TEST_F(RunPromptTest, ChildExitingRightAfterItsResultStillCountsAsSuccess) {
  scripts({R"(@input
out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"done and leaving"}]}}
out {"type":"result","subtype":"success","num_turns":1,"result":"done and leaving"}
exit 0
)"});
  // Each prompt starts a new child that exits as soon as it answered; the exit races
  // with the turn's own end, so it is tried a few times.
  for (int i = 0; i < 3; ++i) {
    Sink sink;
    auto r = run("prompt " + std::to_string(i), sink);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    EXPECT_EQ(sink.count("done"), 1u);
    EXPECT_TRUE(hasHistory());
    // The next prompt must find the child gone. Sent while the exit is still under way, it could
    // hit the closing input and go through write recovery, so the case would no longer test the
    // exit after a result.
    ASSERT_TRUE(waitFor([&] { return !s_->IsPersistentRunning(); }));
  }
  EXPECT_EQ(launches_, 3);
}

TEST_F(RunPromptTest, DeathMidTurnReportsTheExitStatusAndTheErrorOutput) {
  scripts({"@input\nerr Segmentation fault in renderer\nsleep 200\nexit 3\n"});
  Sink sink;
  auto r = run("render the map", sink);
  ASSERT_FALSE(r);
  // The exit status comes first and the error output follows on its own line. The exact comparison
  // covers both parts and their order.
  EXPECT_EQ(r.error().text(), "persistent claude process died: exit status 3\nSegmentation fault in renderer");
  EXPECT_EQ(sink.count("done"), 0u);
  EXPECT_FALSE(callbackBound());
}

TEST_F(RunPromptTest, DeadAirEndsTheTurnAfterTheSilenceBudget) {
  base::ManualClock& clock = manualClock_;
  // Installed before the turn starts, so its silence is measured on this clock. The waits in the
  // test itself stay on real time.
  base::setClockForTesting(&clock);
  auto awaitingUser = std::make_shared<std::atomic<bool>>(false);
  PlanModeHooks plan;
  plan.isPlanModeEnabled = [] { return true; };
  plan.isAwaitingAskUserAnswer = [awaitingUser](ClaudeSession&) { return awaitingUser->load(); };
  setPlanModeHooks(plan);
  // The second event opens a tool use and no result for it ever follows, so the count of open
  // tools stays at 1.
  const std::string toolUse =
      "@input\n"
      R"(out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"running it"}]}})"
      "\n"
      R"(out {"type":"assistant","uuid":"v-{n}","message":{"content":[{"type":"tool_use","id":"toolu_{n}","name":"Bash","input":{"command":"sleep 1000"}}]}})"
      "\nhang\n";

  // The numbers enclose the budget. Without an open tool 719 s must pass quietly and 719 + 16 =
  // 735 s must end the turn. With one open 721 s is still allowed, which is beyond the first
  // budget, and 721 + 180 = 901 s is not. While the user's answer is awaited, even 5000 s ends
  // nothing.
  struct Case {
    std::string name, script;
    bool awaiting;
    int openTools;
    std::chrono::seconds quiet;  // silence that must not end the turn
    std::chrono::seconds more;   // further silence that ends it; 0: never
  } cases[] = {
      // The watchdog looks every 15 s, so the ending silence passes one more tick.
      {"no tool open", kStartsThenHangs, false, 0, 719s, 16s},
      {"a tool open", toolUse, false, 1, 721s, 180s},
      {"waiting for the user's answer", kStartsThenHangs, true, 0, 5000s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single script serves all later launches, so the launch counter can keep running from case
    // to case.
    scripts({c.script});
    *awaitingUser = c.awaiting;
    Sink sink;
    auto turn = runAsync("a long job", sink);
    // Both conditions make sure that the script's last output has been handled before time moves.
    // A line read after the jump would count as fresh activity and start the silence anew.
    ASSERT_TRUE(waitFor([&] { return sink.count("agent_text") > 0 && s_->openPersistentToolUseCount() == c.openTools; }));

    clock.advance(c.quiet);
    // Real time for the watchdog to act on the new clock value if it wrongly would.
    EXPECT_EQ(turn.wait_for(300ms), std::future_status::timeout);
    if (c.more == 0s) {
      // This turn would never end by itself, so a stop ends it and the error must be the
      // interrupt, not dead air.
      InterruptPrompt(*s_);
    } else {
      clock.advance(c.more);
    }
    ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
    auto r = turn.get();
    ASSERT_FALSE(r);
    if (c.more == 0s) {
      EXPECT_TRUE(r.error().is(errClaudePromptInterrupted())) << r.error().text();
      continue;
    }
    EXPECT_TRUE(r.error().is(errClaudeDeadAir())) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("The AI stopped responding and the turn was ended.")) << r.error().text();
    EXPECT_FALSE(s_->IsPersistentRunning());  // the wedged child is gone; the next prompt starts one
    EXPECT_FALSE(callbackBound());
  }
}

TEST_F(RunPromptTest, UnresumableConversationStartsTheNextTurnFreshWithReconstruction) {
  // The resumed child finds no conversation; the recovery cannot start a replacement.
  scripts({"@input\nerr No conversation found with session ID: {session}\nsleep 200\nexit 1\n", "", kAnswer});
  // Launch 1 is the replacement that the recovery asks for. Its failure makes the turn end with an
  // error, and the script list holds an empty entry in its place.
  failLaunches_ = {1};
  s_->hasHistory = true;
  s_->contextMessages = {{"user", "build a tower"}, {"assistant", "Tower built."}, {"user", "paint it red"}};
  std::string before = s_->claudeSession;

  Sink first;
  auto failed = run("paint it red", first);
  ASSERT_FALSE(failed);
  // The history flag set above is what makes the child resume the old id. The next turn must use
  // --session-id with the new one.
  EXPECT_TRUE(hasArgPair(launch(0), "--resume", before));
  EXPECT_TRUE(consumeResumeFailedWithoutWork(*s_));
  EXPECT_FALSE(consumeResumeFailedWithoutWork(*s_));
  EXPECT_NE(s_->claudeSession, before);
  // Set together with the new id: the new conversation is empty, so the next prompt has to bring
  // the earlier messages along.
  EXPECT_TRUE(s_->forceContextReconstruction);

  Sink second;
  auto r = run("paint it red", second);
  ASSERT_TRUE(r) << r.error().text();
  auto fresh = launch(2);
  EXPECT_TRUE(hasArgPair(fresh, "--session-id", s_->claudeSession));
  ASSERT_EQ(fresh.inputs.size(), 1u);
  std::string sent = promptText(fresh.inputs[0]);
  EXPECT_NE(sent.find("build a tower"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("paint it red"));
  EXPECT_EQ(second.count("done"), 1u);
}

TEST(DropUnresumableClaudeSession, MarksTheNextTurnFreshOnlyForAConversationThatIsGone) {
  // error and stderrLine are the two places where the lost conversation can be reported. reset
  // expects a new id and a cleared history flag, noWork the mark that
  // consumeResumeFailedWithoutWork reads.
  struct Case {
    std::string name, error, stderrLine;
    bool didWork, context;
    bool reset, noWork;
  } cases[] = {
      {"not found in the error, no work", "persistent claude process died: No conversation found with session ID: x",
       "", false, true, true, true},
      {"not found on the error stream after work", "persistent claude process died: exit status 1",
       "Error: Failed to resume session x", true, false, true, false},
      {"another failure", "persistent claude process died: exit status 3", "Segmentation fault", false, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewClaudeSession("drop-chat", "/tmp");
    s->hasHistory = true;
    if (c.context) s->contextMessages = {{"user", "earlier"}};
    // The second case depends on this line: its error gives only an exit status, and the error
    // output alone says that the resume failed.
    if (!c.stderrLine.empty()) s->appendPersistentStderr(c.stderrLine);
    // An assistant event counts as work done, so the session is still reset but the failure is not
    // marked as one without work.
    if (c.didWork) s->notePersistentWorkEvent(base::Json{{"type", "assistant"}});
    std::string before = s->claudeSession;

    dropUnresumableClaudeSession(*s, base::Error(c.error));
    EXPECT_EQ(s->claudeSession != before, c.reset);
    EXPECT_EQ(s->hasHistory, !c.reset);
    // Both conditions are needed. The second case is reset without context messages, so there is
    // nothing to rebuild and the flag stays off.
    EXPECT_EQ(s->forceContextReconstruction, c.reset && c.context);
    EXPECT_EQ(consumeResumeFailedWithoutWork(*s), c.noWork);
  }
}

TEST(RetryPersistentPromptSend, OneRestartAndOneSecondSendForASendFailureOnly) {
  auto sendFailed = [] {
    // Shaped like a real send failure: the cause is wrapped in the outer message and the error
    // carries the send failure's kind, so is() recognises it despite the added text.
    base::Error e = base::wrap(base::Error("write: Broken pipe"), errPersistentPromptSend().message());
    e.withKind(errPersistentPromptSend().kind());
    return base::Status(base::fail(e));
  };
  struct Case {
    std::string name;
    std::vector<base::Status> sends;
    base::Status restart;
    int wantSends, wantRestarts;
    std::string wantError;  // empty: success
  } cases[] = {
      {"first send succeeds", {base::Status{}}, {}, 1, 0, ""},
      {"a turn error is final", {base::fail("model overloaded")}, {}, 1, 0, "model overloaded"},
      {"restart then success", {sendFailed(), base::Status{}}, {}, 2, 1, ""},
      {"restart fails", {sendFailed()}, base::fail("claude executable not found"), 1, 1,
       "persistent claude prompt send failed: automatic restart failed: claude executable not found"},
      {"second send fails too", {sendFailed(), sendFailed()}, {}, 2, 1,
       "persistent claude prompt send failed: write: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sends = 0, restarts = 0, notes = 0;
    // Each call returns the next scripted result, so the number of calls shows how often the
    // prompt was sent.
    auto r = retryPersistentPromptSend([&] { return c.sends[sends++]; },
                                       [&] {
                                         ++restarts;
                                         return c.restart;
                                       },
                                       [&] { ++notes; });
    EXPECT_EQ(sends, c.wantSends);
    EXPECT_EQ(restarts, c.wantRestarts);
    // One notice for each restart, including one that fails. A first send that succeeds, or an
    // error from the turn itself, gives none.
    EXPECT_EQ(notes, c.wantRestarts);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.wantError);
      // Only the errors with this prefix may count as send failures. "model overloaded" comes from
      // a turn that did run, and sending that prompt again could do the work twice.
      EXPECT_EQ(r.error().is(errPersistentPromptSend()), c.wantError.starts_with("persistent claude prompt send"));
    }
  }
}

TEST(PromptAfterTransportRestart, RebuildsThePendingTextOnlyForAFreshConversation) {
  auto s = NewClaudeSession("restart-chat", "/tmp");
  s->contextMessages = {{"user", "build a tower"}, {"assistant", "Tower built."}, {"user", "paint it red"}};
  s->forceContextReconstruction = true;
  std::string id = s->claudeSession;

  // The id is unchanged, so the restarted child resumes the same conversation and the pending text
  // is enough. The flag must survive, because nothing was rebuilt.
  EXPECT_EQ(promptAfterTransportRestart(*s, "paint it red", "pending text", id), "pending text");
  EXPECT_TRUE(s->forceContextReconstruction);

  // An id that differs from the session's current one means that the restart began a new
  // conversation. The result is then built from the context messages and the plain prompt, and the
  // pending text is dropped.
  std::string rebuilt = promptAfterTransportRestart(*s, "paint it red", "pending text", "an-older-conversation");
  EXPECT_NE(rebuilt.find("build a tower"), std::string::npos) << rebuilt;
  EXPECT_TRUE(rebuilt.ends_with("paint it red"));
  // Rebuilding spends the flag, so that the following turn does not send the earlier messages a
  // second time.
  EXPECT_FALSE(s->forceContextReconstruction);
}

}  // namespace
}  // namespace kavrino::claude
