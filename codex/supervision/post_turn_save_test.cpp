/*
 * Exercises the edit-socket probe against a loopback HTTP server, and the turn-end save against a
 * scripted collector and commit sender. The probe tests vary the server's status, body and silence
 * together with the deadline. The save tests share a fixture whose sender announces that it was
 * reached and then blocks on an event, so a test decides whether the commit ends before or after
 * the deadline. The chat's save slot links the cases: a running save holds it, a later turn waits
 * for it, and teardown polls until it is empty.
 */
#include "codex/supervision/post_turn_save.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "base/sync.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/turn_end_collect.h"
#include "sourcecontrol/turn_end_commit.h"
#include "sourcecontrol/turn_end_notices.h"

namespace kavrino::codex::supervision {
namespace post_turn_save_test {

using namespace std::chrono_literals;
namespace sc = sourcecontrol;

// The edge's studio-tree route: one answer per test, or a hang until the server closes.
class FakeTree {
 public:
  FakeTree(int status, std::string body, bool hang = false) {
    server_ = std::move(base::net::HttpServer::listen("127.0.0.1", "0").value());
    thread_ = std::thread([this, status, body, hang] {
      (void)server_->serve([this, status, body, hang](base::net::ResponseWriter& w, base::net::Request& r) {
        path = r.path;
        if (hang) {
          release_.wait();
          return;
        }
        w.writeHeader(status);
        w.write(body);
      });
    });
    // The probe finds its server through this process-wide variable, so two of these servers
    // cannot be in use at once.
    base::env::set("KAVRINO_SERVICE_URL", "http://" + server_->address());
  }
  // The order matters: a hanging handler sits in release_.wait(), so the event must fire before
  // the server is closed and the thread joined, or the join could wait forever.
  ~FakeTree() {
    base::env::unset("KAVRINO_SERVICE_URL");
    release_.fire();
    server_->close();
    thread_.join();
  }
  std::string path;

 private:
  base::OneShotEvent release_;
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

TEST(PostTurnSave, EditSocketProbe) {
  const std::string key = "kavrino_abcdefghijklmnop";
  // The probes that answer may take a loaded machine a while; only the silent one runs out.
  auto soon = [] { return std::chrono::steady_clock::now() + 30s; };
  {
    FakeTree tree(200, "{}");
    EXPECT_TRUE(editSocketLive(key, soon()));
    EXPECT_EQ(tree.path, "/edge/studio-tree/" + key);
  }
  {
    // "not synced" within the first 4 KiB of a 10 KiB body.
    FakeTree tree(503, std::string(4000, 'x') + "not synced" + std::string(6000, 'y'));
    // 4000 filler bytes plus the 10 of the phrase end at byte 4010, inside the 4096 read, so this
    // 503 still counts as a live socket.
    EXPECT_TRUE(editSocketLive(key, soon()));
  }
  {
    FakeTree tree(503, std::string(4100, 'x') + "not synced");
    // Here the phrase starts after byte 4100, past the 4096 limit, so the same status counts as
    // not answering.
    EXPECT_FALSE(editSocketLive(key, soon()));
  }
  {
    FakeTree tree(0, "", true);
    EXPECT_FALSE(editSocketLive(key, std::chrono::steady_clock::now() + 200ms));
  }
  // No server runs here: a deadline already past gives false, and so does a blank key handed
  // straight to the replaceable probe.
  EXPECT_FALSE(editSocketLive(key, std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(codexStudioEditSocketProbe("  "));
}

class PostTurnFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "post-turn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    base::env::set("TMPDIR", dir);
    s = session::NewClaudeSession(id, "/work/project");
    // The chat id is the same in each test of the fixture, so the turn-end state starts from a
    // reset.
    s->resetCodexTurnEndSave();
    savedCollector = sc::codexTurnEndCollector;
    savedSender = sc::codexCommitSender;
    sc::codexTurnEndCollector = [this](const base::ContextPtr&, const std::string&, sc::WallTime) {
      sc::codexUncommittedScriptChange c;
      c.ScriptPath = "game.Workspace.Door";
      c.EditedContent = "new\n";
      c.BaselineContent = "old\n";
      c.LastLocalDiffContent = "new\n";
      c.LocalPath = dir + "/kavrino-src/1/src/Workspace/Door.server.lua";
      return sc::codexTurnEndSnapshot{{c}, false};
    };
    // Fires committing on entry and then blocks until release, which lets a test hold a save in
    // the middle of its commit for as long as it needs.
    sc::codexCommitSender = [this](const base::ContextPtr&, const std::string&, const std::string&,
                                   const std::string&, const std::string&) -> std::optional<sc::codexAutoCommitError> {
      ++commits;
      committing.fire();
      release.wait();
      return std::nullopt;
    };
  }
  // Firing release first unblocks a held commit. The real collector and sender come back only
  // after the wait of up to 5 s (500 polls of 10 ms), because the scripted ones capture this
  // fixture and a background save may still be calling them.
  void TearDown() override {
    release.fire();
    // Background saves end once released; wait for the slot to be free again.
    auto slot = s->turnEndSaveSlot();
    for (int i = 0; i < 500 && slot->size() > 0; ++i) std::this_thread::sleep_for(10ms);
    sc::codexTurnEndCollector = savedCollector;
    sc::codexCommitSender = savedSender;
    (void)sc::codexTakeUnsavedScriptsNote(id);
    base::env::unset("TMPDIR");
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string id = "flush-chat";
  session::ClaudeSessionPtr s;
  std::atomic<int> commits{0};
  base::OneShotEvent committing, release;
  decltype(sc::codexTurnEndCollector) savedCollector;
  decltype(sc::codexCommitSender) savedSender;
};

TEST_F(PostTurnFlush, ASaveInTimeReturnsItsResult) {
  // Fired before the flush, so the sender's wait returns at once and the save ends well inside its
  // 10 s.
  release.fire();
  codexFlushOutcome out = flushScriptCommits(*s, std::chrono::steady_clock::now() + 10s, nullptr);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.result.Saved, std::vector<std::string>{"game.Workspace.Door"});
  EXPECT_NE(sc::codexTakeUnsavedScriptsNote(id).find("saved your local edits to these scripts"), std::string::npos);
}

TEST_F(PostTurnFlush, AHeldCommitGoesOnInTheBackgroundAndReportsItself) {
  std::mutex mu;
  std::vector<std::string> texts;
  base::OneShotEvent reported;
  session::StreamCallback emit = [&](desktopwire::StreamMessage m) {
    std::lock_guard lock(mu);
    texts.push_back(base::parseJson(m.Content).value()["text"].get<std::string>());
    reported.fire();
  };
  // The deadline must pass with the commit held, and it must leave a loaded machine time to
  // collect the edits and reach the commit first.
  codexFlushOutcome out = flushScriptCommits(*s, std::chrono::steady_clock::now() + 5s, emit);
  // Shows that the deadline ran out during the commit and not earlier, while the edits were still
  // being collected.
  ASSERT_TRUE(committing.fired());
  EXPECT_FALSE(out.finished);
  EXPECT_TRUE(out.result.Saved.empty());

  // A second turn while the slot is held: not checked.
  s->resetCodexTurnEndSave();
  codexFlushOutcome second = flushScriptCommits(*s, std::chrono::steady_clock::now() + 100ms, emit);
  // finished is true although nothing was saved: this call never got the slot, so it leaves no
  // save behind that would report later.
  EXPECT_TRUE(second.finished);
  EXPECT_TRUE(second.result.NotChecked);

  release.fire();
  ASSERT_TRUE(reported.waitFor(10s));
  // emit runs on the save's own task and writes texts under mu, so the list is read under the same
  // lock.
  std::lock_guard lock(mu);
  EXPECT_EQ(texts, std::vector<std::string>{"Kavrino saved your edited script to Studio: Door."});
}

TEST_F(PostTurnFlush, AKillBeforeTheCommitsReportsNothingAndFreesTheSlot) {
  auto slot = s->turnEndSaveSlot();
  ASSERT_TRUE(slot->trySend(true));  // an earlier save holds the slot
  // With the slot taken, the flush can only wait; the kill ends that wait long before the 10 s
  // deadline and gives an empty result, not NotChecked.
  s->signalKilled();
  codexFlushOutcome out = flushScriptCommits(*s, std::chrono::steady_clock::now() + 10s, nullptr);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.result.NotChecked);
  EXPECT_TRUE(out.result.Saved.empty() && out.result.Failures.empty());
  (void)slot->tryReceive();
  // The abandoned save task may still take the token once; it gives it back at once.
  for (int i = 0; i < 500 && slot->size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slot->size(), 0u);
  EXPECT_EQ(commits.load(), 0);
}

}  // namespace post_turn_save_test
}  // namespace kavrino::codex::supervision
