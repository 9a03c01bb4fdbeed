/*
 * Drives the recovery from a failing WebSocket handler, first through a real socket and then by
 * direct calls, and checks the default health poster against a local fake site. The fixture swaps
 * process-wide hooks in SetUp and undoes them in TearDown, so a hook added to one needs its reset
 * in the other. A test typically ties a hanging child to a chat, sets off the failure, and reads
 * the outcome from the reply, the session manager, the log file and the captured events. The
 * captured events sit behind a mutex because the poster may run off the test's thread.
 */
#include "desktop/ws_panic.h"

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net/loopback_fakes_test.h"
#include "base/process.h"
#include "claude/persistent_process.h"
#include "agentenv/session_manager.h"
#include "desktop/ws_client_test.h"
#include "session/session.h"

namespace kavrino::desktop {
namespace {

using testing_support::TinyClient;

// A desktop socket whose "explode" handler throws, with the real process teardown, the
// log captured in a file and a session that owns a hanging scripted CLI.
class PanicTest : public testing_support::DesktopServerTest {
 protected:
  void SetUp() override {
    DesktopServerTest::SetUp();
    char tmpl[] = "/tmp/kavrino-panic-test-XXXXXX";
    logFd_ = ::mkstemp(tmpl);
    ASSERT_GE(logFd_, 0);
    // mkstemp has rewritten the X's in tmpl by now, so this is the real name that TearDown
    // unlinks.
    logPath_ = tmpl;
    base::log::setStderrForTesting(logFd_);
    session::setProcessTeardown(claude::teardownSessionProcesses);
    // The text spans two lines to show that the poster hook receives it whole; a cut before the
    // hook would leave "explode|boom".
    setRequestHandler("explode", [](wsConn&, desktopwire::InferenceRequest&) { throw std::runtime_error("boom\nline two"); });
    // The sink outlives the test, and the poster is put back at its end: other tests'
    // failing handlers post through it too.
    savedPoster_ = postHelperPanicEvent;
    // Captures the shared pointer by value rather than this, so a handler still running when the
    // fixture is destroyed writes to live memory.
    postHelperPanicEvent = [sink = sink_](const std::string& kind, const std::string& text) {
      std::lock_guard lock(sink->mu);
      sink->posted.push_back(kind + "|" + text);
    };
  }
  void TearDown() override {
    setRequestHandler("explode", nullptr);
    postHelperPanicEvent = savedPoster_;
    session::setProcessTeardown(nullptr);
    // No copy of the probe is saved, so this must stay equal to the default: a null handle counts
    // as gone.
    panicOwnedProcessAlive = [](const base::ProcessPtr& p) { return p && p->running(); };
    // The log lets go of the descriptor before it is closed; in the other order a log line could
    // land in whatever file reuses that number.
    base::log::setStderrForTesting(-1);
    ::close(logFd_);
    ::unlink(logPath_.c_str());
    DesktopServerTest::TearDown();
  }
  // Opens the file anew for each call, so reading does not move the offset of logFd_, through
  // which the log is written.
  std::string log() {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A session for the chat whose one-shot child is a scripted CLI that never answers.
  base::ProcessPtr sessionWithHangingChild(const std::string& chatID) {
    base::SpawnOptions opts;
    opts.path = KAVRINO_FAKE_CLAUDE;
    auto p = base::Process::spawn(opts);
    EXPECT_TRUE(p.has_value());
    auto s = session::NewClaudeSession(chatID, "/tmp");
    {
      std::lock_guard lock(s->mu);
      s->cmd = *p;
      s->running = true;
    }
    // Registered after the child is in place, so a lookup by chat ID cannot find the session half
    // filled.
    agentenv::sessionManager().Add(chatID, s);
    return *p;
  }

  int logFd_ = -1;
  std::string logPath_;
  struct PostedSink {
    std::mutex mu;
    std::vector<std::string> posted;
  };
  std::shared_ptr<PostedSink> sink_ = std::make_shared<PostedSink>();
  decltype(postHelperPanicEvent) savedPoster_;
};

TEST_F(PanicTest, RetiresTheChatConfirmsItsChildIsGoneAndServesTheNextMessage) {
  auto child = sessionWithHangingChild("chat-p1");
  TinyClient c(port());
  ASSERT_TRUE(c.upgraded());
  // The count belongs to the whole process and other tests raise it, so it is compared with its
  // value before the failure.
  int64_t before = wsHandlerPanicCount();

  c.sendText(R"({"type":"explode","session_id":"chat-p1"})");
  auto reply = nlohmann::json::parse(c.readText());
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["session_id"], "chat-p1");
  EXPECT_EQ(reply["error"], "Kavrino hit an internal error handling explode; this chat was stopped. Send your message again.");
  // The reply has been read by now, so this also checks the order: the child must be gone before
  // the user is told.
  EXPECT_FALSE(child->running());
  EXPECT_EQ(agentenv::sessionManager().Get("chat-p1"), nullptr);
  EXPECT_EQ(wsHandlerPanicCount(), before + 1);

  // The same connection serves the next message.
  c.sendText("not json");
  EXPECT_EQ(c.readText(), R"({"type":"error","error":"Invalid request format"})");

  std::string logged = log();
  // The logged number is the count after the increment: with before = 0 the line holds "recovered
  // panic #1: boom".
  EXPECT_NE(logged.find(fmt::format("[WS][PANIC] handler=explode session=chat-p1 recovered panic #{}: boom", before + 1)),
            std::string::npos)
      << logged;
  // Stack frames carry the name of the binary, so finding the test program's own name shows that a
  // stack was logged.
  EXPECT_NE(logged.find("kavrino_desktop_test"), std::string::npos) << "no stack frames in:\n" << logged;
  EXPECT_NE(logged.find("[WS][PANIC] session chat-p1 retired; 1 owned process(es) confirmed gone"), std::string::npos);
  std::lock_guard lock(sink_->mu);
  ASSERT_EQ(sink_->posted.size(), 1u);
  EXPECT_EQ(sink_->posted[0], "explode|boom\nline two");
}

TEST_F(PanicTest, AChildThatOutlivesTheDeadlineIsNotConfirmed) {
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  sessionWithHangingChild("chat-p2");
  int probes = 0;
  // The probe sees the child alive while time runs past the 5 s limit.
  panicOwnedProcessAlive = [&](const base::ProcessPtr&) {
    // The first probe leaves 2.6 s gone, within the 5 s limit, and the second 5.2 s, past it;
    // hence exactly two probes below.
    clock.advance(std::chrono::milliseconds(2600));
    ++probes;
    return true;
  };
  std::string text;
  handleWSHandlerPanic("boom", "prompt", "chat-p2", [&](const std::string& t) { text = t; }, "");
  EXPECT_EQ(text,
            "Kavrino hit an internal error handling prompt and could not confirm this chat's work has stopped. Restart "
            "Kavrino Studio to be sure nothing is still running.");
  EXPECT_EQ(probes, 2);
  EXPECT_NE(log().find("[WS][PANIC] session chat-p2: process "), std::string::npos);
}

TEST_F(PanicTest, WithoutSessionOrChatOnlyWhatApplies) {
  std::vector<std::string> replies;
  auto reply = [&](const std::string& t) { replies.push_back(t); };
  handleWSHandlerPanic(std::nullopt, "prompt", "chat-none", reply, "");
  EXPECT_TRUE(replies.empty());
  // A chat without a session counts as retired, so the user gets the "was stopped" text and not
  // the advice to restart.
  handleWSHandlerPanic("boom", "stop", "chat-without-session", reply, "");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "Kavrino hit an internal error handling stop; this chat was stopped. Send your message again.");
  std::lock_guard lock(sink_->mu);
  // One event for two calls: the nullopt call posted nothing, and the missing session did not hold
  // back the second call's event.
  EXPECT_EQ(sink_->posted.size(), 1u);
}

// The default poster against a fake site: the saved key decides whether anything is sent.
TEST(HelperHealthPoster, PostsTheEventWithTheSavedKeyOnly) {
  // These three are declared before the site and so outlive it, since its handler uses them until
  // the site is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // key header, body
  base::net::testing_support::LoopbackServer site([&](base::net::ResponseWriter& w, base::net::Request& r) {
    {
      std::lock_guard lock(mu);
      got.emplace_back(r.path + " " + r.headers.get("X-Kavrino-API-Key") + " " + r.headers.get("Content-Type"),
                       r.readBody(1 << 20).value_or(""));
    }
    cv.notify_all();
    w.writeHeader(200);
  });
  char tmpl[] = "/tmp/kavrino-health-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  base::env::set("KAVRINO_USERDATA", dir);
  // The base ends in "/api/ai/" but the event is expected under "/api/analytics/", so the poster
  // has to replace that ending, not append to it.
  base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://" + site.address() + "/api/ai/");

  // No saved key: nothing is sent (the keyed event below is the first to arrive).
  helperHealthEventPoster("helper_ws_panic", "prompt", "nothing", 1, 0);
  std::ofstream(dir + "/kavrino-plugin-bootstrap.json") << R"({"apiKey":" kavrino_test_k1 "})";
  // 149 ASCII bytes, then a 3-byte character that does not fit in 150.
  std::string detail = "  " + std::string(149, 'a') + "\xE2\x82\xAC" + "tail";
  helperHealthEventPoster("helper_ws_panic", "explode", detail, 7, 0);

  std::unique_lock lock(mu);
  // The predicate is tested before waiting, so an event that arrived earlier is not missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); }));
  // Path, key and content type were joined with blanks, so one comparison covers all three. The
  // key was saved with blanks around it and must arrive trimmed.
  EXPECT_EQ(got[0].first, "/api/analytics/ai-provider-event kavrino_test_k1 application/json");
  auto ev = nlohmann::json::parse(got[0].second);
  EXPECT_EQ(ev["event_type"], "helper_health");
  EXPECT_EQ(ev["source"], "helper_ws_panic");
  EXPECT_EQ(ev["reason"], "explode");
  EXPECT_EQ(ev["provider"], "linux");
  EXPECT_EQ(ev["model"], ev["client"]["arch"]);
  EXPECT_TRUE(ev["model"] == "amd64" || ev["model"] == "arm64");
  // The two leading blanks go first; cutting first would leave just 148 letters. Then 149 letters
  // leave one byte of the 150, too few for the 3-byte character, so it is dropped whole.
  EXPECT_EQ(ev["route_priority"], std::string(149, 'a'));
  EXPECT_EQ(ev["duration_ms"], 7);
  EXPECT_EQ(ev["threshold_ms"], 0);
  EXPECT_TRUE(ev["client"].contains("helper_md5"));
  lock.unlock();

  base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
  base::env::unset("KAVRINO_USERDATA");
  std::string rm = "rm -rf '" + dir + "'";
  (void)std::system(rm.c_str());
}

}  // namespace
}  // namespace kavrino::desktop
