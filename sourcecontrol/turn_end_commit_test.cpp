/*
 * Drives the commit run and its helpers against a loopback HTTP server. FakeEdge records requests
 * and plays back queued answers, and its address reaches the code through KAVRINO_SERVICE_URL, so
 * a FakeEdge must exist before anything is sent over the network. TurnEndCommit supplies a session
 * with a key and a save generation, and run() passes changes through the whole loop. Two tests
 * swap a global hook, the sender or the place lookup, and put it back themselves.
 */
#include "sourcecontrol/turn_end_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "base/sync.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace turn_end_commit_test {

using namespace std::chrono_literals;

// The service's edge on loopback: answers commits from a script of (status, body), one
// per request; a status of 0 holds the request until released.
class FakeEdge {
 public:
  FakeEdge() {
    // Port 0 lets the system choose a free port; the address actually bound goes into the
    // environment variable.
    server_ = std::move(base::net::HttpServer::listen("127.0.0.1", "0").value());
    thread_ = std::thread([this] {
      (void)server_->serve([this](base::net::ResponseWriter& w, base::net::Request& r) {
        // Sent when the queue is empty: a result without isError, which counts as a successful
        // commit.
        std::pair<int, std::string> answer{200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})"};
        {
          std::lock_guard lock(mu_);
          paths.push_back(r.path);
          bodies.push_back(r.readBody(1 << 20).value_or(""));
          if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
          }
        }
        // Tells the test that the request has arrived, then blocks without answering until the
        // destructor fires release_.
        if (answer.first == 0) {
          held.fire();
          release_.wait();
          return;
        }
        w.writeHeader(answer.first);
        w.write(answer.second);
      });
    });
    base::env::set("KAVRINO_SERVICE_URL", "http://" + server_->address());
  }
  // release_ is fired before the join, because a handler still waiting on it would keep the server
  // thread from ending.
  ~FakeEdge() {
    base::env::unset("KAVRINO_SERVICE_URL");
    release_.fire();
    server_->close();
    thread_.join();
  }
  void answer(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    script_.emplace_back(status, std::move(body));
  }
  size_t requests() {
    std::lock_guard lock(mu_);
    return bodies.size();
  }
  std::mutex mu_;
  std::vector<std::string> paths, bodies;  // guarded by mu_
  base::OneShotEvent held;

 private:
  std::deque<std::pair<int, std::string>> script_;  // guarded by mu_
  base::OneShotEvent release_;
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

std::string toolError(const std::string& text) {
  base::Json body = {{"jsonrpc", "2.0"}, {"id", 1}};
  body["result"] = {{"isError", true}, {"content", base::Json::array({{{"type", "text"}, {"text", text}}})}};
  return body.dump();
}

// A plain edit from "old" to "new" that passes the loop's early checks; tests set the blocked,
// mirror or guard fields to steer it elsewhere.
codexUncommittedScriptChange change(const std::string& path, const std::string& local = "") {
  codexUncommittedScriptChange c;
  c.ScriptPath = path;
  c.LocalPath = local;
  c.ScriptType = "Script";
  c.BaselineContent = "old\n";
  c.EditedContent = "new\n";
  c.LastLocalDiffContent = "new\n";  // the user saw it: no diff post
  return c;
}

// gen is taken after the save state is reset, and run() hands it over so that time left and time
// spent are counted for that turn. TearDown removes the chat's mappings, since the tests share one
// chat ID.
class TurnEndCommit : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    s = session::NewClaudeSession("commit-chat", "/work/project");
    s->apiKey = "kavrino_abcdefghijklmnop";
    s->resetCodexTurnEndSave();
    gen = s->codexTurnGeneration();
  }
  void TearDown() override {
    removeScriptMappingsForSession("commit-chat");
    TempDirTest::TearDown();
  }
  codexAutoCommitResult run(const std::vector<codexUncommittedScriptChange>& changes, bool stopped = false) {
    return commitCodexTurnEndChanges(*s, gen, 3, changes, false, stopped);
  }
  session::ClaudeSessionPtr s;
  uint64_t gen = 0;
};

std::vector<std::string> kinds(const codexAutoCommitResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.Failures) out.push_back(f.ScriptPath + "|" + f.Kind + "|" + f.Err + "|" + f.Reason);
  return out;
}

// A success has to show in the Saved list, the baseline record and the chat's mapping, the latter
// two now holding the committed text. EditedByPath stays unset because nothing failed.
TEST_F(TurnEndCommit, SavedScriptFollowsTheCommittedText) {
  FakeEdge edge;
  std::string local = dir_ + "/kavrino-src/100/src/Workspace/Door.server.lua";
  write(local, "new\n");
  ScriptMapping m{local, "old\n", "Script"};
  m.Adopted = false;
  upsertScriptMapping("commit-chat", "game.Workspace.Door", m);

  codexAutoCommitResult r = run({change("game.Workspace.Door", local)});
  EXPECT_EQ(r.Saved, std::vector<std::string>{"game.Workspace.Door"});
  EXPECT_TRUE(r.Failures.empty());
  EXPECT_FALSE(r.EditedByPath.has_value());
  ASSERT_EQ(edge.requests(), 1u);
  EXPECT_EQ(edge.paths[0], "/edge/httpmcpserver/kavrino_abcdefghijklmnop");
  // Compared as text, so the order in which edgeCommitSender adds the members is part of the
  // check.
  EXPECT_EQ(edge.bodies[0],
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"content":"new\n",)"
            R"("oldContent":"old\n","path":"game.Workspace.Door"},"name":"kavrino_sourcecontrol_commitscript"}})");
  scriptBaselineRecord rec;
  ASSERT_TRUE(loadScriptBaseline(local, &rec));
  EXPECT_EQ(rec.baseline, "new\n");
  ScriptMapping after;
  ASSERT_TRUE(getScriptMapping("commit-chat", "game.Workspace.Door", &after));
  EXPECT_EQ(after.OriginalContent, "new\n");
  // 240s is the whole budget, as a later test uses it up with that amount; less than that shows
  // the run's time was charged.
  EXPECT_LT(s->codexTurnSaveTimeLeftForTurn(gen), 240s);
}

// Calls the sender directly, so a transient answer isn't retried and each case uses up one queued
// answer. An empty kind expects success; an empty err leaves the message uncompared. One text
// holds both the conflict phrase and a timeout phrase and must stay a conflict. A missing-script
// text counts as removed when it names the path that was sent and that path parses.
TEST_F(TurnEndCommit, AnswersOfTheEdge) {
  struct Case {
    int status;
    std::string body;
    std::string path;
    std::string kind;
    std::string err;
  } cases[] = {
      {429, "", "game.Workspace.Door", "transient", "edge server error 429"},
      {503, "", "game.Workspace.Door", "transient", "edge server error 503"},
      {404, "", "game.Workspace.Door", "other", "edge server error 404"},
      {200, "not json", "game.Workspace.Door", "transient", ""},
      {200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"Plugin socket closed"}})", "game.Workspace.Door",
       "transient", "Plugin socket closed"},
      {200, toolError("Script CHANGED in Studio after it was requested; Timeout waiting for Studio"),
       "game.Workspace.Door", "conflict", "Script CHANGED in Studio after it was requested; Timeout waiting for Studio"},
      {200, R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[{"type":"text","text":"  "}]}})",
       "game.Workspace.Door", "other", "tool call failed"},
      {200, toolError("Error: Could not find game.Workspace.Door"), "game.Workspace.Door", "removed",
       "Error: Could not find game.Workspace.Door"},
      {200, toolError("Error: Could not find game.Workspace.Door"), "game.Workspace.Lamp", "other",
       "Error: Could not find game.Workspace.Door"},
      {200, toolError("Error: Could not find game.Workspace[\"a[1]\"]"), "game.Workspace[\"a[1]\"]", "other",
       "Error: Could not find game.Workspace[\"a[1]\"]"},
      {200, R"({"jsonrpc":"2.0","id":1,"result":{"isError":false}})", "game.Workspace.Door", "", ""},
      {200, R"({"jsonrpc":"2.0","id":1,"result":"text"})", "game.Workspace.Door", "", ""},
  };
  FakeEdge edge;
  for (const Case& c : cases) {
    edge.answer(c.status, c.body);
    auto err = codexCommitSender(nullptr, "kavrino_abcdefghijklmnop", c.path, "new", "old");
    if (c.kind.empty()) {
      EXPECT_FALSE(err.has_value()) << c.body;
      continue;
    }
    ASSERT_TRUE(err.has_value()) << c.body;
    EXPECT_EQ(err->kind, c.kind) << c.body;
    if (!c.err.empty()) {
      EXPECT_EQ(err->msg, c.err);
    }
    if (c.body == "not json") {
      EXPECT_TRUE(err->msg.starts_with("failed to decode commit response: "));
    }
  }
}

// A gets 503 twice, which uses up its retry and marks Studio as silent, so B isn't sent. C and D
// keep their own reasons, because the blocked and mirror checks come before the silence check.
TEST_F(TurnEndCommit, ATransientFailureIsRetriedOnceThenStudioCountsAsSilent) {
  FakeEdge edge;
  edge.answer(503);
  edge.answer(503);
  codexUncommittedScriptChange blocked = change("game.Workspace.C");
  blocked.BlockedKind = "unconfirmed";
  blocked.BlockedReason = "it isn't a regular file, so it wasn't checked";
  codexUncommittedScriptChange mirror = change("game.Workspace.D");
  mirror.FromMirror = true;
  codexAutoCommitResult r = run({change("game.Workspace.A"), change("game.Workspace.B"), blocked, mirror});
  EXPECT_EQ(edge.requests(), 2u);  // A and its retry; nothing for B
  EXPECT_EQ(kinds(r), (std::vector<std::string>{
                          "game.Workspace.A|transient|edge server error 503|",
                          "game.Workspace.B|not_sent|Studio not answering|Studio didn't respond",
                          "game.Workspace.C|unconfirmed|not committed|it isn't a regular file, so it wasn't checked",
                          "game.Workspace.D|unconfirmed|not read in this chat|it wasn't read from Studio in this chat",
                      }));
  ASSERT_TRUE(r.EditedByPath.has_value());
  EXPECT_EQ(r.EditedByPath->at("game.Workspace.A"), "new\n");
}

// The minimum is 10 seconds: with 9 left the transient failure is returned after one call, with 30
// there is a second.
TEST_F(TurnEndCommit, NoRetryWithLessThanTenSecondsLeft) {
  auto saved = codexCommitSender;
  int calls = 0;
  codexCommitSender = [&](const base::ContextPtr&, const std::string&, const std::string&, const std::string&,
                          const std::string&) -> std::optional<codexAutoCommitError> {
    ++calls;
    return codexAutoCommitError{"transient", "edge server error 503", ""};
  };
  auto err = codexCommitOneChange(base::Context::withTimeout(base::Context::background(), 9s), "k",
                                  change("game.Workspace.A"));
  EXPECT_EQ(calls, 1);
  calls = 0;
  err = codexCommitOneChange(base::Context::withTimeout(base::Context::background(), 30s), "k",
                             change("game.Workspace.A"));
  EXPECT_EQ(calls, 2);
  // Restored ahead of the ASSERT, which leaves the test on failure; the lambda refers to the local
  // counter and must not outlive it.
  codexCommitSender = saved;
  ASSERT_TRUE(err.has_value());
}

// The held answer makes sure the kill lands while A's request is open. The cancelled context has
// no time left, so A isn't retried, and B meets the kill check, not the silence check, at the top
// of the loop.
TEST_F(TurnEndCommit, AKillEndsTheRequestInProgress) {
  FakeEdge edge;
  edge.answer(0);
  std::thread killer([&] {
    edge.held.wait();
    s->signalKilled();
  });
  codexAutoCommitResult r = run({change("game.Workspace.A"), change("game.Workspace.B")});
  killer.join();
  EXPECT_EQ(kinds(r), (std::vector<std::string>{
                          "game.Workspace.A|transient|stopped before Studio answered|stopped while saving",
                          "game.Workspace.B|not_sent|stopped before saving|stopped before saving",
                      }));
}

// Three runs without a request: one stopped, one with the budget spent, one with no changes. In
// the first the blocked script keeps its own reason, since that check comes before the stop check.
TEST_F(TurnEndCommit, StoppedOrOutOfBudgetSendsNothing) {
  FakeEdge edge;
  codexUncommittedScriptChange blocked = change("game.Workspace.C");
  blocked.BlockedKind = "not_sent";
  blocked.BlockedReason = "another chat is still editing it";
  codexAutoCommitResult stopped = run({change("game.Workspace.A"), blocked}, true);
  EXPECT_EQ(kinds(stopped), (std::vector<std::string>{
                                "game.Workspace.A|not_sent|stopped before saving|stopped before saving",
                                "game.Workspace.C|not_sent|not committed|another chat is still editing it",
                            }));
  s->addCodexTurnSaveSpentForTurn(gen, 240s);
  codexAutoCommitResult broke = run({change("game.Workspace.A")});
  EXPECT_EQ(kinds(broke), std::vector<std::string>{
                              "game.Workspace.A|not_sent|turn save budget used up|ran out of time to save"});
  EXPECT_EQ(edge.requests(), 0u);

  // An empty list returns early but still passes the incomplete flag on.
  codexAutoCommitResult empty = commitCodexTurnEndChanges(*s, gen, 3, {}, true, false);
  EXPECT_TRUE(empty.ScanIncomplete);
  EXPECT_TRUE(empty.Saved.empty() && empty.Failures.empty());
}

// The lookup reports place 999 while the change belongs to 100, so the verification fails before
// the sender is called. The kind is "unconfirmed", not "transient", so there is no retry.
TEST_F(TurnEndCommit, APlaceGuardedScriptInAnotherPlaceIsNotSent) {
  FakeEdge edge;
  auto savedLookup = codexStudioPlaceLookup;
  codexStudioPlaceLookup = [](const base::ContextPtr&, const std::string&) { return std::make_pair(std::string("999"), true); };
  codexUncommittedScriptChange c = change("game.Workspace.A");
  c.PlaceGuard = true;
  c.PlaceID = "100";
  codexAutoCommitResult r = run({c});
  codexStudioPlaceLookup = savedLookup;
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Kind, "unconfirmed");
  EXPECT_EQ(edge.requests(), 0u);
}

}  // namespace turn_end_commit_test
}  // namespace kavrino::sourcecontrol
