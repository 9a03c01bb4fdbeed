/*
 * Drives the client against a child process that follows a small script, and checks what callers,
 * the notification queue and the log see. A script line such as "@request thread/start" waits for
 * that request, and the lines after it are the child's moves: an answer, raw output, error-stream
 * text, a closed input or an exit. Reader, waiter and writer tasks run beside the test, so state
 * they set is polled with eventually() before it is compared. Limits, stall bounds and the clock
 * are process-wide, so a test that changes them puts them back at its end.
 */
#include "codex/app_server_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "codex/fake_codex_for_testing.h"

namespace kavrino::codex {
namespace {

using namespace std::chrono_literals;
using testing::FakeCodex;
using ::testing::HasSubstr;

TEST(CodexClient, ReadFailuresCloseWaitingRequests) {
  // 1 MiB is 1,048,576 bytes, so the 2,000,000-byte line of the third case is over the limit
  // without the test having to send 64 MiB.
  setCodexMaxLineBytesForTesting(1 << 20);
  struct Case {
    const char* name;
    std::string script;
  };
  // "[1,2]" is valid JSON but not a message object, and the oversize line is cut off by length;
  // both end the reader with the same error as plain garbage.
  const Case cases[] = {
      {"not JSON", "@request thread/start\ngarbage\nhang\n"},
      {"not an object", "@request thread/start\nout [1,2]\nhang\n"},
      {"oversize", "@request thread/start\noversize 2000000\nhang\n"},
  };
  for (const auto& c : cases) {
    FakeCodex fake(c.script);
    auto client = fake.start();
    // The child hangs after its bad line, so no answer and no exit can end this wait; the reader
    // must fail the pending request itself when it stops.
    auto r = client->sendRequestWithTimeout("thread/start", base::Json::object(), 10s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "codex app-server closed while waiting for thread/start") << c.name;
    // The waiting request can fail a moment before the reason is recorded, hence the poll before
    // the text is read.
    ASSERT_TRUE(FakeCodex::eventually([&] { return client->processError().has_value(); })) << c.name;
    auto err = client->processError();
    ASSERT_TRUE(err) << c.name;
    // The turn loop sees the end of the stream.
    EXPECT_FALSE(client->notifications().receiveFor(1s)) << c.name;
    // A child still writing its oversize line when reading stops may die of the broken
    // pipe first; either way the stream ended and the waiting request failed.
    if (err->text() == "signal: broken pipe") continue;
    EXPECT_EQ(err->text(), "codex app-server output read failed: codex app-server returned invalid JSON") << c.name;
    // The child may still run, but nobody reads it: it is dead to every caller, and a
    // request sent now fails at once instead of waiting out its time-out.
    EXPECT_FALSE(client->isAlive()) << c.name;
    // The 30 s limit is far longer than a failure at once needs, so the "closed" text, and not a
    // time-out, shows that the request did not wait for an answer.
    auto late = client->sendRequestWithTimeout("thread/resume", base::Json::object(), 30s);
    ASSERT_FALSE(late) << c.name;
    EXPECT_EQ(late.error().text(), "codex app-server closed while waiting for thread/resume") << c.name;
  }
  // Back to the 64 MiB default, since the limit is shared by every client in the process.
  setCodexMaxLineBytesForTesting(64u << 20);
}

TEST(CodexClient, ResponsesAndErrors) {
  // Requests a to g go out in this order, one at a time, and each "@request" block replies to its
  // own. For g the child first answers an id that was not asked for, then the real one.
  FakeCodex fake(R"(@request a
answer {"k":1}
@request b
answer [1]
@request c
error -32000   no thread  
@request d
out {"id":{id},"error":{}}
@request e
out {"id":{id},"error":"text"}
@request f
out {"id":{id},"error":{"code":1}}
@request g
out {"id":999,"result":{}}
answer {}
)");
  auto client = fake.start();
  EXPECT_EQ(client->sendRequest("a", {})->dump(), R"({"k":1})");
  EXPECT_TRUE(client->sendRequest("b", {})->is_null()) << "a result that is not an object";
  // The spaces around the engine's message are trimmed and the method is put in front: "  no
  // thread  " becomes "c failed: no thread". The engine's code stays readable on the cause.
  auto c = client->sendRequest("c", {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "c failed: no thread");
  EXPECT_EQ(c.error().cause()->code(), -32000);
  EXPECT_TRUE(client->sendRequest("d", {})) << "an empty error object is success";
  EXPECT_TRUE(client->sendRequest("e", {})) << "an error that is not an object is success";
  // An error object with a code but no message is not empty, so it counts as a failure and gets
  // the fallback text.
  auto f = client->sendRequest("f", {});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "f failed: unknown app-server error");
  // The stray answer to id 999 must neither complete g nor stop the reader; it is logged and
  // skipped, and the next line completes g.
  EXPECT_TRUE(client->sendRequest("g", {}));
  EXPECT_EQ(fake.countInLog("response without pending request id=\"999\""), 1);
}

// An engine's error text may quote a value of the user's configuration (a key) or name a
// private file; neither reaches the log, on the line that delivers the answer or any other.
TEST(CodexClient, EngineErrorTextsReachTheLogWithoutSecretsOrPaths) {
  const std::string secret = "sk-live-9f8e7d6c5b4a";
  const std::string folder = "/home/alice/client-project";
  // Two shapes of leak: a bare quoted value beside a config path, and a token= pair beside a file
  // path.
  FakeCodex fake("@request thread/start\nerror -32600 Error loading config.toml: invalid value \"" + secret +
                 "\" for model_provider in " + folder + "/.codex/config.toml\n@request turn/start\nerror -32000 " +
                 "failed to read " + folder + "/notes.md: permission denied (token=\"" + secret + "\")\n");
  auto client = fake.start();
  for (const char* method : {"thread/start", "turn/start"}) {
    auto r = client->sendRequest(method, {});
    ASSERT_FALSE(r) << method;
    // The caller still gets the engine's own words.
    EXPECT_THAT(r.error().text(), HasSubstr(secret)) << method;
  }
  // The reader logs the delivery after the requester has its answer.
  ASSERT_TRUE(FakeCodex::eventually([&] { return fake.countInLog("response delivered id=") == 2; })) << fake.log();
  // Taken after both deliveries were logged; an earlier copy could pass simply because the lines
  // were not there yet.
  std::string log = fake.log();
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find(folder), std::string::npos) << log;
  // Catches a path that was shortened but still shows the user's name.
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

TEST(CodexClient, EngineRequestsGetUnsupportedAnswers) {
  // The ids are a number, null and a string: the answer must repeat the id with its JSON type, so
  // 7 does not become "7" and null is not left out.
  FakeCodex fake("@request ping\nrequest 7 item/tool/call\nrequest null applyPatchApproval\nrequest \"s\" x\ndefault\n");
  auto client = fake.start();
  ASSERT_TRUE(client->sendRequest("ping", {}));
  std::vector<std::string> want = {
      R"({"id":7,"error":{"code":-32601,"message":"Unsupported server request: item/tool/call"}})",
      R"({"id":null,"error":{"code":-32601,"message":"Unsupported server request: applyPatchApproval"}})",
      R"({"id":"s","error":{"code":-32601,"message":"Unsupported server request: x"}})",
  };
  // Four lines are expected on the child's input: the ping request and three refusals.
  ASSERT_TRUE(FakeCodex::eventually([&] { return fake.inputs().size() >= 4; }));
  auto in = fake.inputs();
  for (const auto& w : want) EXPECT_THAT(in, ::testing::Contains(w));
}

TEST(CodexClient, QueuedNotificationsHoldNoAnswerBack) {
  // The flood comes before the answer, and the queue holds 256. A reader that blocked on the full
  // queue would not reach the answer, so at least 744 of the 1000 are dropped.
  FakeCodex fake("@request thread/start\nflood 1000 item/agentMessage/delta\ndefault\n");
  auto client = fake.start();
  auto r = client->sendRequestWithTimeout("thread/start", {}, 20s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(codexAppServerThreadID(*r), "fake-thread-1");
  // With no turn running, the oldest were dropped and the newest kept.
  EXPECT_EQ(client->notifications().size(), 256u);
  client->drainNotifications();
  EXPECT_EQ(client->notifications().size(), 0u);
}

TEST(CodexClient, MCPStartupFailuresOncePerServerAndLaunch) {
  // Five reports, one notice: vault fails twice but is told once, kavrino's failure gives no
  // notice, and stranger is not approved, so it is only counted.
  FakeCodex fake(
      "@request thread/start\n"
      "notify mcpServer/startupStatus/updated {\"name\":\"vault\",\"status\":\"failed\",\"error\":\"exited. Add or "
      "adjust `startup_timeout_sec` in config\"}\n"
      "notify mcpServer/startupStatus/updated {\"name\":\"vault\",\"status\":\"failed\"}\n"
      "notify mcpServer/startupStatus/updated {\"name\":\"kavrino\",\"status\":\"failed\"}\n"
      "notify mcpServer/startupStatus/updated {\"name\":\"stranger\",\"status\":\"starting\"}\n"
      "notify mcpServer/startupStatus/updated {\"name\":\"stranger\",\"status\":\"ready\"}\n"
      "default\n");
  auto client = fake.start();
  // Set before the request, because the reader judges the reports as they arrive and the script
  // sends them ahead of the answer.
  client->setApprovedMCPServers({"kavrino", "vault"});
  ASSERT_TRUE(client->sendRequestWithTimeout("thread/start", {}, 20s));
  std::vector<std::string> notices;
  client->emitPendingMCPStartupFailures([&](desktopwire::StreamMessage m) { notices.push_back(m.Content); });
  ASSERT_EQ(notices.size(), 1u);
  // The reason stops after "exited."; the advice about the engine's own config setting is left out
  // of the user's text.
  EXPECT_EQ(notices[0], R"({"state":"failed","server":"vault","reason":"exited.","text":"MCP server 'vault' failed to start in this chat: exited."})");
  // stranger reported two states, "starting" and "ready", and still counts as one server.
  EXPECT_EQ(client->unapprovedMCPCount(), 1);
}

TEST(CodexClient, StalledWriteWedgesOnce) {
  // The 15 s stall is measured on this clock, so the test can jump past it; the 5 ms poll lets the
  // blocked writer notice the jump quickly.
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  codexAppServerClient::setWriteStallBoundsForTesting(15s, 5ms);
  {
    // This block destroys the client and the fake before the clock is taken away below, so neither
    // outlives the clock they use.
    FakeCodex fake("stopread\n");
    auto client = fake.start();
    std::string big(256 << 10, 'x');  // more than a pipe holds
    std::atomic<bool> stalled{false};
    std::thread writer([&] {
      // The 100 ms limit does not end a write that already holds standard input: the write is
      // still blocked after the 150 ms sleep below, and the stall bound is what releases it.
      auto s = client->writeEncodedWithin(R"({"pad":")" + big + R"("})", 100ms);
      EXPECT_FALSE(s);
      EXPECT_EQ(s.error().text(), kCodexEngineStoppedText);
      stalled = true;
    });
    // A second write waits behind the first; its limit passes long before the stall.
    ASSERT_TRUE(FakeCodex::eventually([&] { return client->writeInProgressForTesting(); }));
    base::Status second;
    std::thread waiting([&] { second = client->writeEncodedWithin("{}", 50ms); });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(stalled);
    // 16 s is past the 15 s bound, so the next poll declares the child wedged and the blocked
    // write returns.
    clock.advance(16s);
    writer.join();
    waiting.join();
    ASSERT_FALSE(second);
    // Which text comes back depends on timing: the second write either ran out of its own 50 ms or
    // got its turn after the child was wedged.
    EXPECT_THAT(second.error().text(), ::testing::AnyOf("timed out waiting to write to the codex app-server",
                                                        kCodexEngineStoppedText));
    auto later = client->writeEncodedWithin("{}", 1s);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), kCodexEngineStoppedText);
    EXPECT_TRUE(FakeCodex::eventually([&] { return !client->isAlive(); }));
    // Several writes failed, but the stall is reported once, and without going through a requested
    // shutdown.
    EXPECT_EQ(fake.countInLog("stdin write stalled for 15s"), 1);
    EXPECT_EQ(fake.countInLog("shutdown requested"), 0);
  }
  // 15 s and 25 ms are the normal bounds. The clock must also be reset before this function
  // returns, because it lives on this stack.
  codexAppServerClient::setWriteStallBoundsForTesting(15s, 25ms);
  base::setClockForTesting(nullptr);
}

TEST(CodexClient, AFailedWriteOrAKillMakesTheEngineDead) {
  {
    FakeCodex fake("closein\nhang\n");
    auto client = fake.start();
    // Writes succeed until the child has closed its end.
    ASSERT_TRUE(FakeCodex::eventually([&] { return !client->writeJSON({{"method", "x"}}); }));
    // The process still runs, so isAlive() cannot rest on the exit alone; the failed write is what
    // marks the engine dead.
    EXPECT_TRUE(client->process()->running());
    EXPECT_FALSE(client->isAlive()) << "a pipe that refused a write takes no more";
  }
  {
    FakeCodex fake("hang\n");
    auto client = fake.start();
    client->kill();
    EXPECT_FALSE(client->isAlive()) << "dead from the kill on, before its exit is seen";
  }
}

TEST(CodexClient, ExitWhileWaitingAndStderrSummary) {
  // Thirteen lines are one more than the summary keeps, which puts the cut-off itself under test.
  std::string script = "@request initialize\n";
  for (int i = 1; i <= 13; ++i) script += "err line " + std::to_string(i) + "\n";
  script += "exit 3\n";
  FakeCodex fake(script);
  auto client = fake.start();
  auto r = client->sendRequestWithTimeout("initialize", {}, 10s);
  ASSERT_FALSE(r);
  // The end of the output and the exit are seen by different tasks, so either may fail the request
  // first, each with its own text.
  EXPECT_THAT(r.error().text(), ::testing::AnyOf("codex app-server exited while waiting for initialize: exit status 3",
                                                 "codex app-server closed while waiting for initialize"));
  EXPECT_TRUE(FakeCodex::eventually([&] { return !client->isAlive(); }));
  // The output's end can come before the exit is seen.
  ASSERT_TRUE(FakeCodex::eventually([&] { return client->processError().has_value(); }));
  EXPECT_EQ(client->processError()->text(), "exit status 3");
  client->startupFailureDetail();  // waits for the error stream's end
  EXPECT_THAT(client->stderrSummary(), ::testing::StartsWith("line 1 | line 2 | "));
  EXPECT_THAT(client->stderrSummary(), ::testing::EndsWith("line 12"));
  EXPECT_EQ(fake.countInLog("[CODEX][APP-SERVER][STDERR] line 13"), 1);
}

TEST(CodexClient, StartupFailureDetail) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // An error line wins over plain ones wherever it stands, a plain line is the fallback, and a
  // warning alone gives nothing. Colour codes are removed, and 400 bytes are cut to 300 with the
  // ellipsis added on top.
  const Case cases[] = {
      {{"WARNING: x", "error: bad config", "plain"}, "error: bad config"},
      {{"WARNING: x"}, ""},
      {{"WARNING: x", "plain"}, "plain"},
      {{"\x1b[31mError: red\x1b[0m", "later"}, "Error: red"},
      {{std::string(400, 'a')}, std::string(300, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(codexStartupFailureDetail(c.lines), c.want);
}

TEST(CodexClient, ActiveAndRecoveredTurns) {
  // The first turn belongs to another thread and must not replace the active one. The second names
  // no thread, so it is taken as the active thread's and moves t-1 to t-2.
  FakeCodex fake("@request go\nnotify turn/started {\"threadId\":\"other\",\"turn\":{\"id\":\"t-child\"}}\n"
                 "notify turn/started {\"turnId\":\"t-2\"}\ndefault\n");
  auto client = fake.start();
  // The padded ids are stored trimmed, as the comparison with "main" below shows.
  client->setActiveTurn(" main ", " t-1 ");
  ASSERT_TRUE(client->sendRequest("go", {}));
  ASSERT_TRUE(FakeCodex::eventually([&] { return client->notifications().size() == 2; }));
  using Turn = std::pair<std::string, std::string>;
  EXPECT_EQ(client->activeTurn(), Turn("main", "t-2"));
  client->clearActiveTurn();
  // Clearing drops the turn but keeps the thread.
  EXPECT_EQ(client->activeTurn(), Turn("main", ""));

  // 129 turns are one more than is remembered: r0, the oldest, is forgotten, and r1 to r128
  // remain.
  for (int i = 0; i < 129; ++i) client->rememberRecoveredTurn("main", "r" + std::to_string(i));
  EXPECT_FALSE(client->isRecoveredTurnNotification({{"turnId", "r0"}}));
  EXPECT_TRUE(client->isRecoveredTurnNotification({{"turnId", "r1"}}));
  // The turn id may stand at the top level or inside "turn"; both forms are recognised.
  EXPECT_TRUE(client->isRecoveredTurnNotification({{"threadId", "main"}, {"turn", {{"id", "r128"}}}}));
  // r5 is still remembered, so it is the other thread that makes this false: a turn is matched
  // together with its thread when one is named.
  EXPECT_FALSE(client->isRecoveredTurnNotification({{"threadId", "other"}, {"turnId", "r5"}}));
}

TEST(CodexClient, ShutdownLeavesANewerClientAttached) {
  FakeCodex fake;
  auto older = fake.start();
  auto newer = fake.start();
  {
    // The block gives mu back before shutdown(), which itself has to look at the session's client.
    std::lock_guard lock(fake.session()->mu);
    fake.session()->codexClient = newer;
    fake.session()->codexPersistentRunning = true;
  }
  // The second call must do nothing, since shutdown runs once per client. The older client is not
  // the session's, so neither the newer client nor the running flag may change.
  older->shutdown();
  older->shutdown();
  EXPECT_FALSE(older->isAlive());
  std::lock_guard lock(fake.session()->mu);
  EXPECT_EQ(fake.session()->codexClient, newer);
  EXPECT_TRUE(fake.session()->codexPersistentRunning);
}

// A killed engine leaves the shell snapshots it made for its threads in its Codex home,
// and every later engine reads each one's rollout: the exit removes them, and nothing else.
TEST(CodexClient, AKilledEngineTakesItsThreadsShellSnapshots) {
  FakeCodex fake("@request turn/start\nnotify turn/started {\"threadId\":\"t-child\",\"turn\":{\"id\":\"u\"}}\n"
                 "default\n");
  const std::string folder = fake.dir() + "/codex-home/shell_snapshots";
  ASSERT_TRUE(base::makeDirs(folder, 0700));
  auto env = fake.env();
  env.push_back("CODEX_HOME=" + fake.dir() + "/codex-home");
  // Started directly rather than through fake.start(), so that the child and the client both get
  // the CODEX_HOME set above.
  auto started = codexAppServerClient::start(fake.session(), KAVRINO_FAKE_CODEX, {"app-server"}, env);
  ASSERT_TRUE(started) << started.error().text();
  auto client = *started;
  const auto nsAt = [](std::chrono::system_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  // Taken after the start and before the kill, so a snapshot with this stamp falls in the engine's
  // window; the one stamped an hour earlier falls before it.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"t-main." + nsAt(now) + ".sh", true},      // the thread its turn was started on
      {"t-child.tmp-" + nsAt(now), true},         // a thread it announced, snapshot half written
      {"t-main." + nsAt(now - 1h) + ".sh", false},  // an earlier engine's
      {"t-other." + nsAt(now) + ".sh", false},    // a thread this engine never ran
  };
  for (const Case& c : cases) ASSERT_TRUE(base::atomicWriteFile(folder + "/" + c.name, "# Snapshot file\n"));

  // The threadId in this request is how the client learns that the engine ran t-main.
  ASSERT_TRUE(client->sendRequestWithTimeout("turn/start", {{"threadId", "t-main"}}, 10s));
  // The kill must wait for this notification; without it the client would not know t-child, and
  // that thread's snapshot would stay.
  ASSERT_TRUE(FakeCodex::eventually([&] { return client->notifications().size() == 1; }));
  client->kill();
  // The files are settled in one pass before the exit is reported, in the folder's order:
  // one file gone says nothing of the others, the reported exit does.
  client->waitForStreamEnd(30s);
  ASSERT_TRUE(FakeCodex::eventually([&] {
    for (const Case& c : cases)
      if (c.removed && ::access((folder + "/" + c.name).c_str(), F_OK) == 0) return false;
    return true;
  }));
  // Checks both directions: the engine's two files are gone, while the older stamp and the unknown
  // thread's file are still there.
  for (const Case& c : cases) EXPECT_EQ(::access((folder + "/" + c.name).c_str(), F_OK) != 0, c.removed) << c.name;
  client->shutdown();
}

TEST(CodexClient, IdentifierReaders) {
  // A blank threadId does not count as an id, so the nested thread.id is used, trimmed to "t".
  EXPECT_EQ(codexAppServerThreadID(base::Json::parse(R"({"threadId":" ","thread":{"id":" t "}})")), "t");
  // An id of the wrong type, or a value that is not an object at all, reads as empty rather than
  // throwing.
  EXPECT_EQ(codexAppServerThreadID(base::Json::parse(R"({"threadId":5})")), "");
  EXPECT_EQ(codexAppServerTurnID(base::Json::parse(R"({"turn":{"id":"u"}})")), "u");
  EXPECT_EQ(codexAppServerTurnID(base::Json::parse("[1]")), "");
}

}  // namespace
}  // namespace kavrino::codex
