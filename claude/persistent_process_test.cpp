// The persistent Claude child against the scripted fake CLI (tests/fakes/fake_claude.cpp):
// command line and environment, reuse and restarts, turns, stale generations, deaths,
// the error stream and the user's stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testing_eventually.h"
#include "claude/driver_hooks.h"
#include "claude/errors.h"
#include "claude/persistent_process.h"
#include "claude/prompt_completion.h"
#include "claude/run_prompt.h"
#include "claude/stdin_writer.h"
#include "claude/watchdog.h"
#include "session/session.h"

namespace kavrino::claude {

using session::ClaudeSession;
using session::ClaudeSessionPtr;
using session::NewClaudeSession;
using session::setSkillSetFingerprint;
using session::StreamCallback;

namespace persistent_process_test {

using namespace std::chrono_literals;

// The file read into this holds every launch of the fake CLI in turn. pids and inputs gather over
// all launches, while args, env and ready describe the latest one, so pids.size() counts launches.
struct Record {
  std::vector<std::string> pids, args, env, inputs;
  std::string cwd;
  bool ready = false;  // the launch's arguments and environment are all written
};

// Undoes the escaping of one recorded value: backslash-t gives a tab, backslash-n a newline, and a
// backslash before another character gives that character. A single backslash at the very end has
// nothing to escape and is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parses the whole file anew on each call, so it can be polled while a child is still writing. A
// missing file gives an empty Record with ready false, which simply makes the poll go on.
Record readRecord(const std::string& path) {
  Record r;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    // A line without a tab is all kind and no value: substr(0, npos) takes the whole line, which
    // is how a bare "ready" is recognised.
    std::string kind = line.substr(0, tab), val = tab == std::string::npos ? "" : unescape(line.substr(tab + 1));
    if (kind == "pid") {
      r.pids.push_back(val);
      // A new pid line starts the next launch. Without these resets its arguments would be
      // appended to those of the child before it, and the old ready would end a wait too early.
      r.args.clear();
      r.env.clear();
      r.ready = false;
    } else if (kind == "arg") r.args.push_back(val);
    else if (kind == "env") r.env.push_back(val);
    else if (kind == "in") r.inputs.push_back(val);
    else if (kind == "cwd") r.cwd = val;
    else if (kind == "ready") r.ready = true;
  }
  return r;
}

// "<absent>" keeps a variable that is not set apart from one set to an empty value. The "=" is
// part of the compared prefix, so asking for CLAUDECODE does not match a longer name that begins
// with it.
std::string envValue(const Record& r, const std::string& name) {
  for (auto& e : r.env)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "<absent>";
}

// Collects the stream messages of one prompt.
struct Sink {
  // Messages are delivered from the stream readers' tasks while the test thread looks at the list,
  // so both sides take this lock.
  std::mutex mu;
  std::vector<desktopwire::StreamMessage> msgs;
  // The returned callback captures this, not a copy, so the Sink has to outlive every delivery
  // made through it.
  StreamCallback callback() {
    return [this](desktopwire::StreamMessage m) {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    };
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mu);
    std::vector<std::string> t;
    for (auto& m : msgs) t.push_back(m.Type);
    return t;
  }
  // Gives one "type:content" line per message. As long as the contents hold no newline, counting
  // newlines counts messages, which the stale generation test relies on.
  std::string all() {
    std::lock_guard lock(mu);
    std::string t;
    for (auto& m : msgs) t += m.Type + ":" + m.Content + "\n";
    return t;
  }
};

class PersistentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/claude_proc_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The system prompt file is expected under TMPDIR. Pointing it at the test's own directory
    // keeps tests apart and lets TearDown remove the file with the rest.
    base::env::set("TMPDIR", dir_);
    base::env::set("FAKE_CLAUDE_RECORD", dir_ + "/record");
    base::env::set("FAKE_CLAUDE_SCRIPT", dir_ + "/script");
    binary_ = KAVRINO_FAKE_CLAUDE;
    // Reads binary_ at each lookup instead of copying it, so a test can switch to another
    // executable between launches. It captures the fixture, which is why TearDown restores the
    // default lookup.
    setFindClaudeBinary([this]() -> base::Result<std::string> { return binary_; });
    resetDriverHooksForTesting();
    // Installs the real probe, so the version comes from running the fake executable with
    // --version, and a wrapper can choose what it reports.
    setClaudeCLIVersionProbe(claudeCLIVersionProbe);
    s_ = NewClaudeSession("chat-1", dir_);
    s_->claudeAPIProxyEnabled = false;
  }
  void TearDown() override {
    // The children end first, while the hooks, the record path and the directory they use still
    // exist; only then are these reset and removed.
    s_->killProcesses(false);
    // The server installs the process teardown at start-up; a test ends its children itself.
    teardownSessionProcesses(*s_, false);
    setFindClaudeBinary(nullptr);
    setUserMCPSecretRedactor(nullptr);
    resetDriverHooksForTesting();
    base::env::unset("FAKE_CLAUDE_RECORD");
    base::env::unset("FAKE_CLAUDE_SCRIPT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  void script(const std::string& text) {
    // Replaces the whole script. The temporary stream closes at the end of the statement, so the
    // text is written out before the caller launches a child.
    std::ofstream(dir_ + "/script") << text;
  }
  // A binary at another path reports another version (versions are cached per path).
  std::string fakeWithVersion(const std::string& version) {
    std::string d = dir_ + "/v" + version;
    ::mkdir(d.c_str(), 0700);
    std::string wrapper = d + "/claude";
    // exec makes the fake take over the shell's process, so the pid the session holds is that of
    // the fake itself. The quoted "$@" passes arguments on unsplit, including the empty one after
    // --setting-sources.
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_VERSION='" << version << " (Claude Code)' exec " << KAVRINO_FAKE_CLAUDE
                           << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
  }
  uint64_t generation() {
    std::lock_guard lock(s_->mu);
    return s_->persistentProcessGeneration;
  }
  // Returns -1 when the session has no child, so a missing child never equals a real pid in a
  // comparison.
  pid_t pid() {
    std::lock_guard lock(s_->mu);
    return s_->persistentCmd ? s_->persistentCmd->pid() : -1;
  }
  // What the prompt turn does around a prompt: bind the callback, write, wait for done.
  uint64_t beginPrompt(Sink& sink, const std::string& text) {
    // Clears what the previous turn left in the completion state before a new prompt is bound;
    // otherwise an old completion or terminal error could be taken for this prompt's.
    resetPersistentCompletionState(*s_);
    uint64_t gen;
    {
      std::lock_guard lock(s_->mu);
      // Each prompt gets its own channel, so a late signal for an earlier turn cannot wake this
      // one. Its one slot keeps a signal that comes before waitDone starts to receive.
      s_->promptDone = std::make_shared<base::Channel<bool>>(1);
      gen = s_->persistentProcessGeneration;
    }
    uint64_t id;
    {
      std::lock_guard lock(s_->callbackMu);
      id = ++s_->currentPromptID;
      s_->currentCallback = sink.callback();
      // Ties the callback to the child running now. The launch must therefore come before
      // beginPrompt, since a restart in between would advance the generation and leave this
      // binding stale.
      s_->currentCallbackProcessGeneration = gen;
    }
    // The prompt is written last. A fast child could otherwise answer before the channel and the
    // callback were in place.
    EXPECT_TRUE(sendPersistentPrompt(*s_, text, {}));
    return id;
  }
  bool waitDone(std::chrono::seconds limit = 10s) {
    std::shared_ptr<base::Channel<bool>> done;
    {
      std::lock_guard lock(s_->mu);
      // Only the pointer is copied under the lock; the wait runs without it, because code that
      // finishes the turn may need mu. The copy also keeps the channel alive if the session's
      // pointer is replaced meanwhile.
      done = s_->promptDone;
    }
    return done->receiveFor(limit).has_value();
  }

  std::string dir_, binary_;
  ClaudeSessionPtr s_;
};

// For every input line the child writes an answer and a successful result. {n} counts the inputs
// of that child and {text} is the prompt, so the second prompt "hello 2" yields "answer 2: hello
// 2".
constexpr const char* kAnswerEachInput =
    "@input\n"
    R"(out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"answer {n}: {text}"}]}})"
    "\n"
    R"(out {"type":"result","subtype":"success","num_turns":1,"result":"answer {n}"})"
    "\n";

TEST_F(PersistentProcessTest, CommandLineAndEnvironment) {
  script("");
  // These two stand in the parent's environment on purpose: the child must not inherit the
  // server's key or the mark of an enclosing Claude Code session, as the "<absent>" checks below
  // show.
  base::env::set("ANTHROPIC_API_KEY", "sk-server-key");
  base::env::set("CLAUDECODE", "1");
  s_->claudeAPIProxyEnabled = true;
  // The address ends in two slashes and the child is expected to get it with none, so all trailing
  // slashes are stripped, not just one.
  base::env::set("KAVRINO_CLAUDE_API_PROXY_URL", "http://127.0.0.1:1/api/claude-api-proxy//");
  std::string sid = s_->claudeSession;
  ASSERT_TRUE(ensurePersistentProcess(*s_, dir_ + "/mcp.json", "opus", "high"));
  // The environment belongs to the whole test process. The child got its own at the launch, so the
  // variables can go now and do not leak into later tests.
  base::env::unset("ANTHROPIC_API_KEY");
  base::env::unset("CLAUDECODE");
  base::env::unset("KAVRINO_CLAUDE_API_PROXY_URL");
  Record r;
  // A loaded machine can take seconds to start the fake CLI.
  base::eventually([&] { return (r = readRecord(dir_ + "/record")).ready; });

  std::string promptFile = dir_ + "/kavrino-system-prompt-persistent-" + sid + ".txt";
  // The whole vector is compared, so order counts too. The empty string is the value of
  // --setting-sources; were it lost, the next flag would be read as that value.
  std::vector<std::string> want = {"--output-format", "stream-json", "--input-format", "stream-json", "--verbose",
                                   "--dangerously-skip-permissions", "--include-partial-messages",
                                   "--strict-mcp-config", "--setting-sources", "", "--disallowedTools",
                                   "EnterPlanMode,AskUserQuestion,ExitPlanMode"};
  for (auto& a : claudeKavrinoToolArgs(false)) want.push_back(a);
  want.insert(want.end(), {"--model", "opus", "--system-prompt-file", promptFile, "--session-id", sid, "--mcp-config",
                           dir_ + "/mcp.json"});
  EXPECT_EQ(r.args, want);
  EXPECT_EQ(r.cwd, dir_);
  EXPECT_EQ(envValue(r, "ANTHROPIC_API_KEY"), "<absent>");
  EXPECT_EQ(envValue(r, "CLAUDECODE"), "<absent>");
  EXPECT_EQ(envValue(r, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:1/api/claude-api-proxy");
  EXPECT_EQ(envValue(r, "CLAUDE_CODE_EFFORT_LEVEL"), "high");
  EXPECT_EQ(envValue(r, "CLAUDE_CODE_FORCE_SESSION_PERSISTENCE"), "1");
  EXPECT_EQ(envValue(r, "DISABLE_AUTOUPDATER"), "1");

  struct stat st;
  // lstat does not follow a symbolic link, so the mode checked is that of the entry at this path.
  // The mask leaves the permission bits: readable and writable by the owner alone.
  ASSERT_EQ(::lstat(promptFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::readFile(promptFile).value_or(""), "You are Kavrino, a Roblox development assistant.");

  KillPersistentProcess(*s_);
  EXPECT_NE(::access(promptFile.c_str(), F_OK), 0) << "the kill removes the system prompt file";
}

TEST_F(PersistentProcessTest, CommandLineVariants) {
  script("");
  struct Case {
    std::string name, version;
    bool history, planMode, fileSync, badSessionID;
    std::string model;
  };
  std::vector<Case> cases = {
      {"old CLI, resume, plan mode, file sync", "2.1.300", true, true, true, false, ""},
      {"unknown version, unusable session id", "unknown", false, false, false, true, ""},
  };
  // Each case deletes the record first. Otherwise the ready line of the previous child would
  // satisfy the wait, and its arguments would be checked instead of the new ones.
  for (auto& c : cases) {
    ::unlink((dir_ + "/record").c_str());
    binary_ = fakeWithVersion(c.version);
    driverHooks().isPlanModeEnabled = [&] { return c.planMode; };
    driverHooks().isFileSyncMode = [&](const std::string&) { return c.fileSync; };
    s_->hasHistory = c.history;
    // An id with path separators is no plain identifier, so persistentSystemPromptPath gives no
    // path and the launch falls back to the short prompt passed by --append-system-prompt.
    if (c.badSessionID) s_->claudeSession = "../../etc/x";
    ASSERT_TRUE(ensurePersistentProcess(*s_, "", c.model, "")) << c.name;
    Record r;
    base::eventually([&] { return (r = readRecord(dir_ + "/record")).ready; });
    auto has = [&](const std::string& a) { return std::find(r.args.begin(), r.args.end(), a) != r.args.end(); };
    // Neither version qualifies: 2.1.300 is one below the first version with partial messages, and
    // "unknown" does not parse.
    EXPECT_FALSE(has("--include-partial-messages")) << c.name;
    EXPECT_EQ(has("--disallowedTools"), !c.planMode) << c.name;
    EXPECT_EQ(has("--resume"), c.history) << c.name;
    EXPECT_EQ(has("--session-id"), !c.history) << c.name;
    EXPECT_FALSE(has("--model")) << c.name;
    EXPECT_FALSE(has("--mcp-config")) << c.name;
    auto tools = std::find(r.args.begin(), r.args.end(), "--allowedTools");
    // Must stop the test on failure, since the next check reads the element after the flag.
    ASSERT_NE(tools, r.args.end());
    // The tools follow the flag as one comma-separated argument, so commas plus one is their
    // number: 38 normally and 31 with file sync, seven fewer for the source-control tools.
    EXPECT_EQ(std::count(tools[1].begin(), tools[1].end(), ',') + 1, c.fileSync ? 31 : 38) << c.name;
    if (c.badSessionID) {
      EXPECT_TRUE(has("--append-system-prompt")) << c.name;
      EXPECT_FALSE(has("--system-prompt-file")) << c.name;
    }
    KillPersistentProcess(*s_);
  }
}

TEST_F(PersistentProcessTest, ReuseAndEveryRestartReason) {
  script("");
  int fingerprint = 0;
  bool sameServers = true;
  setSkillSetFingerprint([&](const std::shared_ptr<extensions::userSkillSet>&) {
    return std::to_string(fingerprint);
  });
  driverHooks().sameUserMCPServers = [&](const std::string&, const std::string&) { return sameServers; };
  // The object is really an int behind an opaque pointer. The fingerprint lambda above ignores its
  // argument, and the deleter casts back so that the memory is freed as the type it was allocated
  // as.
  s_->skillSet = std::shared_ptr<extensions::userSkillSet>(reinterpret_cast<extensions::userSkillSet*>(new int(0)),
                                                           [](extensions::userSkillSet* p) { delete reinterpret_cast<int*>(p); });
  ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/1.json", "opus", "high"));
  pid_t first = pid();
  // Unchanged settings, a new configuration path, no model and no effort: same child.
  ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/1.json", "opus", "high"));
  ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/2.json", "opus", "high"));
  ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/2.json", "", ""));
  EXPECT_EQ(pid(), first);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string model = "opus", effort = "high";
  };
  // The cases build on each other, as each starts with the child the previous one left. That is
  // why "sonnet" and then "low" are repeated down the list: a return to the defaults would change
  // a second setting and hide which one caused the restart.
  std::vector<Case> cases = {
      {"model", [] {}, "sonnet"},
      {"effort", [] {}, "sonnet", "low"},
      {"api key", [&] { s_->apiKey = "kavrino_new"; }, "sonnet", "low"},
      {"proxy flag", [&] { s_->claudeAPIProxyEnabled = true; }, "sonnet", "low"},
      {"custom prompt", [&] { s_->customPrompt = "be brief"; }, "sonnet", "low"},
      {"skills", [&] { fingerprint = 1; }, "sonnet", "low"},
      {"user MCP servers", [&] { sameServers = false; }, "sonnet", "low"},
  };
  for (auto& c : cases) {
    uint64_t before = generation();
    pid_t oldPid = pid();
    c.change();
    ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/2.json", c.model, c.effort)) << c.name;
    EXPECT_NE(pid(), oldPid) << c.name;
    // A kill and a start each advance the generation by one. A larger step would mean a needless
    // extra restart, and a step of one a start without a kill.
    EXPECT_EQ(generation(), before + 2) << c.name << ": one kill and one start";
    // Puts the answer back so that a case added after this one would not restart because of the
    // servers as well.
    sameServers = true;
  }
}

TEST_F(PersistentProcessTest, TwoTurnsShareOneChildAndCompleteOnce) {
  script(kAnswerEachInput);
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  for (int turn = 1; turn <= 2; ++turn) {
    Sink sink;
    beginPrompt(sink, "hello " + std::to_string(turn));
    ASSERT_TRUE(waitDone()) << turn;
    // Gives a surplus message time to arrive; the exact comparison that follows then also catches
    // a second "done".
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink.types(), (std::vector<std::string>{"emit", "done"})) << sink.all();
    EXPECT_NE(sink.all().find("answer " + std::to_string(turn) + ": hello " + std::to_string(turn)), std::string::npos);
  }
  Record r = readRecord(dir_ + "/record");
  // One pid line means one launch, so both prompts went to the same child.
  EXPECT_EQ(r.pids.size(), 1u);
  ASSERT_EQ(r.inputs.size(), 2u);
  EXPECT_NE(r.inputs[1].find(R"("content":"hello 2")"), std::string::npos);
  EXPECT_TRUE(s_->hasHistory);
}

TEST_F(PersistentProcessTest, OldGenerationLinesNeverReachTheNextTurn) {
  // The first child answers, then writes a late result while the reader is still busy
  // delivering its first line; by then a restart has replaced it.
  script(
      "@input\n"
      R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"from {session} turn {n}"}]}})"
      "\n"
      R"(out {"type":"result","subtype":"success","num_turns":1,"result":"late {n}"})"
      "\n");
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool blocked = false, release = false;
  // Replaces the event handling with one that forwards each raw line and returns true just for the
  // result event. The sink then shows exactly which lines were let through to which turn.
  driverHooks().processStreamEventOwned = [&](ClaudeSession&, const ClaudeStreamEvent& ev, std::string_view raw,
                                              const StreamCallback& sink, PromptStreamState&, int,
                                              const std::function<bool()>&) {
    desktopwire::StreamMessage m;
    m.Type = "raw";
    m.Content = std::string(raw);
    sink(m);
    return ev.Type == "result";
  };
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "opus", ""));
  Sink first;
  // Holds the first child's reader inside its first delivery until the test sets release. After
  // that it still delivers to the first sink, so anything stale in the second sink must have come
  // by the session's current binding.
  StreamCallback blocking = [&](desktopwire::StreamMessage m) {
    std::unique_lock lock(gateMu);
    blocked = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return release; });
    first.callback()(std::move(m));
  };
  {
    std::lock_guard lock(s_->mu);
    // The binding is done by hand here because beginPrompt can bind only a Sink's own callback,
    // not this blocking one.
    s_->promptDone = std::make_shared<base::Channel<bool>>(1);
  }
  {
    std::lock_guard lock(s_->callbackMu);
    ++s_->currentPromptID;
    s_->currentCallback = blocking;
    s_->currentCallbackProcessGeneration = generation();
  }
  ASSERT_TRUE(sendPersistentPrompt(*s_, "one", {}));
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return blocked; }));
  }
  std::this_thread::sleep_for(100ms);  // the late result is now in the old pipe
  script(
      "@input\n"
      R"(out {"type":"assistant","message":{"content":[{"type":"text","text":"fresh turn {n}"}]}})"
      "\n"
      R"(out {"type":"result","subtype":"success","num_turns":1,"result":"fresh {n}"})"
      "\n");
  // Has to return while the old reader is still stuck in its callback, as release is set only
  // further down. A restart that waited for that reader would hang here.
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "sonnet", ""));  // model change: restart
  Sink second;
  beginPrompt(second, "two");
  ASSERT_TRUE(waitDone());
  {
    std::lock_guard lock(gateMu);
    release = true;
  }
  gateCv.notify_all();
  // Time for the freed reader to go on to the late result; without it the checks could pass before
  // the stale line was even tried.
  std::this_thread::sleep_for(200ms);
  std::string got = second.all();
  EXPECT_NE(got.find("fresh turn 1"), std::string::npos) << got;  // the new child's own answer
  EXPECT_EQ(got.find("late"), std::string::npos) << got;
  // The two raw lines are the assistant and the result event of the new child, followed by the
  // turn's own closing messages. A fifth line would be a stray from the old child.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;  // raw, raw, emit, done
}

TEST_F(PersistentProcessTest, ChildDyingMidPromptWakesTheTurnWithItsError) {
  script("@input\nerr boom: out of cheese\nsleep 100\nexit 3\n");
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  Sink sink;
  uint64_t id = beginPrompt(sink, "hi");
  ASSERT_TRUE(waitDone());
  // The reader and the reaper finish on their own tasks.
  base::eventually([&] { return !s_->IsPersistentRunning(); });
  // The exit status comes from the reaper and may be set after the turn has been woken. The exact
  // text below contains it, so the test waits for it first.
  base::eventually([&] {
    std::lock_guard lock(s_->persistentStderrMu);
    return !s_->persistentExitStatus.empty();
  });
  EXPECT_FALSE(s_->IsPersistentRunning());
  // A death wakes the turn without marking the prompt completed, which is how the turn tells it
  // from a normal end.
  EXPECT_FALSE(isPersistentPromptCompleted(*s_, id));
  EXPECT_EQ(persistentProcessDeathError(*s_).text(), "persistent claude process died: exit status 3\nboom: out of cheese");
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"error"}));  // the stderr line, shown as it came
  // The reader unbinds the prompt just after waking its turn.
  EXPECT_TRUE(base::eventually([&] {
    std::lock_guard lock(s_->callbackMu);
    return !s_->currentCallback;
  })) << "the dead child's prompt is unbound";
}

TEST_F(PersistentProcessTest, ErrorStreamRedactsAndEndsStreamIdleTurns) {
  script(
      "@input\n"
      "err MCP server failed: token=user-secret-123 key=kavrino_live_ABCDEFGHIJKLMNOP\n"
      "err API Error: Stream idle timeout - partial response received\n"
      "hang\n");
  s_->apiKey = "kavrino_live_ABCDEFGHIJKLMNOP";
  setUserMCPSecretRedactor([](const std::string& l) { return base::replaceAll(l, "user-secret-123", "<redacted>"); });
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  Sink sink;
  uint64_t id = beginPrompt(sink, "hi");
  ASSERT_TRUE(waitDone());
  // The child hangs and never sends a result, so this completion can only come from the idle
  // timeout line on the error stream.
  EXPECT_TRUE(isPersistentPromptCompleted(*s_, id));
  auto err = getPersistentPromptTerminalError(*s_);
  ASSERT_TRUE(err);
  // The terminal error carries a prefix naming its source and drops the tail of the line, " -
  // partial response received".
  EXPECT_EQ(err->text(), "[From Claude Code] API Error: Stream idle timeout");
  std::string got = sink.all();
  EXPECT_EQ(got.find("user-secret-123"), std::string::npos) << got;
  // Searches for the key without its prefix, so a redaction that leaves the prefix visible still
  // passes while one that leaves the secret part does not.
  EXPECT_EQ(got.find("ABCDEFGHIJKLMNOP"), std::string::npos) << got;
  EXPECT_NE(got.find("token=<redacted>"), std::string::npos) << got;
  std::lock_guard lock(s_->persistentStderrMu);
  // The kept lines are checked besides the shown ones, because they end up in the error text when
  // the child dies.
  for (auto& l : s_->persistentStderrLines) EXPECT_EQ(l.find("user-secret-123"), std::string::npos);
}

TEST_F(PersistentProcessTest, RepeatedUpstreamErrorsEndTheTurnOnlyWithoutProgress) {
  // Two errors, an output event, then one more: the count restarts. Three in a row end it.
  // The error and output streams are read on separate tasks, so the child writes each step
  // only once the test has seen the one before it handled (not after a pause that a loaded
  // machine could outlast).
  script(
      "@input\n"
      "err API Error: 529 overloaded_error\nerr API Error: 529 overloaded_error\nwaitfile " + dir_ + "/go1\n"
      R"(out {"type":"assistant","message":{"content":[]}})"
      "\nwaitfile " + dir_ + "/go2\nerr API Error: 529 overloaded_error\nwaitfile " + dir_ + "/go3\n"
      "err API Error: 529 overloaded_error\nerr API Error: 529 overloaded_error\nhang\n");
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  auto errorsCounted = [&] {
    std::lock_guard lock(s_->persistentCompletionMu);
    return s_->persistentFatalAPIErrorCount;
  };
  auto go = [&](const char* name) { std::ofstream(dir_ + "/" + name) << "go"; };
  Sink sink;
  uint64_t id = beginPrompt(sink, "hi");
  ASSERT_TRUE(base::eventually([&] { return errorsCounted() == 2; }));
  // Read while the child waits for go1, so the next change of the sequence can only come from the
  // assistant line that go1 releases.
  const uint64_t seq = currentPersistentOutputSeq(*s_);
  go("go1");
  ASSERT_TRUE(base::eventually([&] { return currentPersistentOutputSeq(*s_) != seq; }));
  go("go2");
  // The count goes from 2 to 1 and not to 3: the output in between restarted it. Had it gone on
  // counting, this third error would have ended the turn.
  ASSERT_TRUE(base::eventually([&] { return errorsCounted() == 1; }));
  EXPECT_FALSE(isPersistentPromptCompleted(*s_, id));
  // Releases two more errors. With the one already counted they make three in a row, which ends
  // the turn.
  go("go3");
  ASSERT_TRUE(waitDone());
  auto err = getPersistentPromptTerminalError(*s_);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("kept returning errors"), std::string::npos);
}

TEST_F(PersistentProcessTest, UserStopKillsTheChildAndUnbindsThePrompt) {
  script(
      "@input\nsleep 300\n"
      R"(out {"type":"result","subtype":"success","num_turns":1,"result":"too late"})"
      "\nhang\n");
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  Sink sink;
  beginPrompt(sink, "hi");
  uint64_t before = generation();
  InterruptPrompt(*s_);
  EXPECT_TRUE(waitDone(1s)) << "the stop wakes the turn";
  EXPECT_FALSE(s_->IsPersistentRunning());
  // Compared with "greater" and not an exact step, as the stop only has to make the old readers
  // stale.
  EXPECT_GT(generation(), before);
  {
    std::lock_guard lock(s_->mu);
    EXPECT_TRUE(s_->needsRestart);
  }
  // Longer than the child's own pause of 300 ms, so a child that survived the stop would have
  // delivered its "too late" result by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(sink.types().empty()) << sink.all();

  // A stopped turn starts nothing more; the next turn may.
  EXPECT_TRUE(ensurePersistentProcess(*s_, "", "", "").error().is(errClaudePromptInterrupted()));
  EXPECT_FALSE(s_->IsPersistentRunning());
  // Starting a turn lifts the interruption; without it the launch below would be refused in the
  // same way as the one just checked.
  s_->beginTurn();

  // A Codex chat's stop kills no Claude child and leaves needsRestart alone.
  s_->needsRestart = false;
  ASSERT_TRUE(ensurePersistentProcess(*s_, "", "", ""));
  s_->provider = "codex";
  bool codexStopped = false;
  driverHooks().interruptCodex = [&](ClaudeSession&) { codexStopped = true; };
  InterruptPrompt(*s_);
  EXPECT_TRUE(codexStopped);
  EXPECT_TRUE(s_->IsPersistentRunning());
  std::lock_guard lock(s_->mu);
  EXPECT_FALSE(s_->needsRestart);
}

TEST_F(PersistentProcessTest, TeardownKeepsOrDropsTheMCPHold) {
  script("");
  std::vector<std::string> dropped;
  // Both hooks are replaced so that no real config file is needed. The drop hook notes each path,
  // which shows whether and how often the hold was given up.
  driverHooks().adoptPersistentMCPConfig = [](const std::string&, const std::string&, std::function<void()>) {
    return std::function<void()>([] {});
  };
  driverHooks().dropPersistentMCPConfig = [&](const std::string& path, std::function<void()>) {
    dropped.push_back(path);
  };
  ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/a.json", "", ""));
  teardownSessionProcesses(*s_, true);
  // Keeping the configs still ends the child, but the path stays with the session, so the next
  // launch can use the same config.
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(s_->GetPersistentMCPPath(), "/cfg/a.json");
  EXPECT_FALSE(s_->IsPersistentRunning());
  ASSERT_TRUE(ensurePersistentProcess(*s_, "/cfg/a.json", "", ""));
  teardownSessionProcesses(*s_, false);
  // Comparing the whole list shows that the hold was dropped once, by the second teardown and not
  // by the first.
  EXPECT_EQ(dropped, std::vector<std::string>{"/cfg/a.json"});
  EXPECT_EQ(s_->GetPersistentMCPPath(), "");
}

TEST_F(PersistentProcessTest, MissingExecutableIsReturnedUnchanged) {
  setFindClaudeBinary([]() -> base::Result<std::string> { return base::fail("exec: \"claude\": executable file not found in $PATH"); });
  auto r = ensurePersistentProcess(*s_, "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exec: \"claude\": executable file not found in $PATH");
  EXPECT_FALSE(s_->IsPersistentRunning());
}

TEST(PersistentRestartReasonsTest, EachChangedSettingGivesItsReason) {
  // The values follow the field order of PersistentLaunchSettings: model, key, proxy flag, custom
  // prompt, skills, MCP config path and effort.
  const PersistentLaunchSettings launched{"opus", "key-1", false, "prompt", "skills-1", "/cfg/1.json", "high"};
  struct Case {
    std::string name;
    std::function<void(PersistentLaunchSettings&)> change;
    bool sameServers;
    std::vector<std::string> reasons;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](PersistentLaunchSettings&) {}, true, {}},
      {"another config path naming the same servers", [](auto& w) { w.mcpConfigPath = "/cfg/2.json"; }, true, {}},
      {"blank model, config and effort keep the child",
       [](auto& w) {
         w.model.clear();
         w.mcpConfigPath.clear();
         w.reasoningLevel.clear();
       },
       false,
       {}},
      {"model", [](auto& w) { w.model = "sonnet"; }, true, {"Model changed: opus -> sonnet, restarting"}},
      {"key", [](auto& w) { w.apiKey = "key-2"; }, true, {"API key changed, restarting (MCP config is immutable)"}},
      {"key removed", [](auto& w) { w.apiKey.clear(); }, true,
       {"API key changed, restarting (MCP config is immutable)"}},
      {"proxy", [](auto& w) { w.claudeAPIProxy = true; }, true, {"Claude API proxy flag changed, restarting"}},
      {"custom prompt", [](auto& w) { w.customPrompt.clear(); }, true,
       {"Custom prompt changed, restarting (system prompt is immutable)"}},
      {"skills", [](auto& w) { w.skillsFingerprint = "skills-2"; }, true,
       {"Skills changed, restarting (system prompt is immutable)"}},
      {"user MCP servers", [](auto& w) { w.mcpConfigPath = "/cfg/2.json"; }, false,
       {"MCP servers from Settings changed, restarting (MCP config is immutable)"}},
      {"effort", [](auto& w) { w.reasoningLevel = "low"; }, true, {"Effort level changed: high -> low, restarting"}},
      {"several, in a fixed order",
       [](auto& w) {
         // Changed in another order than the expected texts, which shows that the reasons follow a
         // fixed order and not that of the changes.
         w.reasoningLevel = "low";
         w.model = "sonnet";
         w.apiKey = "key-2";
       },
       true,
       {"Model changed: opus -> sonnet, restarting", "API key changed, restarting (MCP config is immutable)",
        "Effort level changed: high -> low, restarting"}},
  };
  for (const auto& c : cases) {
    PersistentLaunchSettings wanted = launched;
    c.change(wanted);
    // Notes each question put to the comparison: it must be asked exactly once, running path
    // first, even when both paths are equal, and not at all when the wanted path is blank.
    std::vector<std::pair<std::string, std::string>> asked;
    auto same = [&](const std::string& running, const std::string& want) {
      asked.emplace_back(running, want);
      return c.sameServers;
    };
    EXPECT_EQ(persistentRestartReasons(launched, wanted, same), c.reasons) << c.name;
    if (wanted.mcpConfigPath.empty()) EXPECT_TRUE(asked.empty()) << c.name << ": no servers to compare";
    else EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/cfg/1.json", wanted.mcpConfigPath}})) << c.name;
  }
  // A child launched without a model, config or effort is not restarted to add one.
  PersistentLaunchSettings bare{"", "key-1", false, "prompt", "skills-1", "", ""};
  // The comparison would report different servers, yet no reason results, because the running
  // child has no config path and it is not asked.
  EXPECT_TRUE(persistentRestartReasons(bare, launched, [](const std::string&, const std::string&) { return false; }).empty());
}

TEST(PersistentLaunchArgsTest, PartialMessagesFromTheirFirstVersion) {
  // The parts compare as numbers from left to right: 10.0.0 lies above 2.1.301 although it sorts
  // lower as text, and 1.9.999 lies below it because the first part decides.
  const std::pair<std::string, bool> cases[] = {
      {"2.1.300", false}, {"2.1.301", true}, {"2.2.0", true}, {"10.0.0", true}, {"1.9.999", false},
      {"", false},        {"unknown", false},
  };
  for (const auto& [version, want] : cases) EXPECT_EQ(claudeCLISupportsPartialMessages(version), want) << version;
}

}  // namespace
}  // namespace kavrino::claude
