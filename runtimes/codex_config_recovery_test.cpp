/*
 * Tests the recovery from a broken config.toml: the user texts, the once-only report and notice,
 * the choice of launch home, and the full restart path. The fixture swaps the event poster for one
 * that collects posts in memory, and since those arrive on detached tasks, the tests wait for them
 * on a condition variable. The restart hook is replaced with lambdas that either put the session
 * in a recovery home or leave it in the user's folder. The order of steps within a test matters,
 * because the session, the stored verdict and the report marks carry over from one step to the
 * next.
 */
#include "runtimes/codex_config_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "runtimes/codex_recovery_for_testing.h"
#include "runtimes/hooks.h"

namespace kavrino::runtimes {
namespace codex_config_recovery_test {

namespace fs = std::filesystem;

// Does nothing and has no process behind it; the tests only compare its pointer to see which
// client came back.
class StubClient : public session::CodexEngineClient {
 public:
  std::shared_ptr<base::Process> engineProcess() const override { return nullptr; }
  base::Status interruptActiveTurn(std::chrono::milliseconds) override { return {}; }
  void shutdown() override {}
};

// Leaves path, size and sum at their defaults. That is enough for texts and events, while a
// verdict that must match the file on disk comes from currentFileVerdict.
codexConfigVerdictPtr verdictOf(std::string cls, int line, int column) {
  auto v = std::make_shared<codexConfigVerdict>();
  v->reasonClass = std::move(cls);
  v->line = line;
  v->column = column;
  return v;
}

class Recovery : public recovery_fixture::RecoveryWorld {
 protected:
  // The base set-up goes first because the session is created with dir.
  void SetUp() override {
    RecoveryWorld::SetUp();
    // Runs on the report's own task, so posts is only touched under mu and each arrival wakes
    // waitPosts.
    setCodexConfigEventPosterForTesting([this](const std::string& key, const std::string& body) {
      std::lock_guard lock(mu);
      posts.emplace_back(key, nlohmann::json::parse(body));
      cv.notify_all();
    });
    session = session::NewClaudeSession("chat-1", dir);
    // Reports with a blank key are dropped, so the session needs some key for any post to arrive.
    session->apiKey = "kavrino_test_key";
  }
  // The poster captures this fixture and the hooks capture locals of the test body, so both are
  // taken out before the base class cleans up.
  void TearDown() override {
    setCodexConfigEventPosterForTesting(nullptr);
    resetRuntimeHooksForTesting();
    RecoveryWorld::TearDown();
  }
  // The posts once n have arrived (they are sent on tasks of their own).
  std::vector<std::pair<std::string, nlohmann::json>> waitPosts(size_t n) {
    std::unique_lock lock(mu);
    // Waits for at least n and returns everything that has arrived, so a caller can also notice a
    // surplus. After ten seconds the expectation fails, but the posts so far are still returned.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return posts.size() >= n; }));
    return posts;
  }
  size_t postCount() {
    std::lock_guard lock(mu);
    return posts.size();
  }
  // A verdict that describes the user's file as it is now.
  codexConfigVerdictPtr currentFileVerdict(const std::string& data) {
    write(configPath(), data);
    auto v = verdictOf("duplicate", 2, 1);
    v->path = configPath();
    // Size and hash are taken from the same bytes that were just written, which is what makes the
    // verdict current. For "a = 1\na = 2\n" the size is 12; any later write with other content
    // makes the verdict stale.
    v->size = static_cast<int64_t>(data.size());
    v->sum = base::sha256(data);
    return setCodexConfigVerdict(v);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::json>> posts;
  session::ClaudeSessionPtr session;
};

TEST_F(Recovery, UserTextsNameTheFilePositionAndFault) {
  EXPECT_EQ(codexConfigFileName(), "~/.codex/config.toml");
  std::string byok = codexConfigBYOKMessage(verdictOf("duplicate", 4, 0).get());
  // Cuts the message after its first sentence. The dots in "~/.codex/config.toml" have no space
  // after them, so the first ". " is the sentence's end.
  EXPECT_EQ(byok.substr(0, byok.find(". ") + 1),
            "Codex can't start this chat: your settings file ~/.codex/config.toml can't be used at line 4 (a setting "
            "is listed twice).");
  EXPECT_TRUE(byok.ends_with("Nothing was sent to the model. (codex_config_unreadable)"));
  EXPECT_TRUE(codexConfigCreditsNotice(verdictOf("value", 0, 9).get())
                  .starts_with("Codex can't use your settings file ~/.codex/config.toml: a setting in it has a value "
                               "Codex doesn't accept. This Kavrino Credits chat runs without your own Codex settings:"));
  struct Row {
    std::string cls;
    int line, column;
    std::string piece;
  } rows[] = {
      {"syntax", 3, 7, " at line 3, column 7: it isn't valid TOML."},
      {"encoding", 1, 0, " at line 1: it contains characters that aren't plain text (it may be damaged)."},
      {"unreadable", 0, 0, "config.toml: it can't be opened (it may be locked by another program or have restricted "
                           "permissions)."},
      {"other", -2, 5, "config.toml: Codex can't read it."},
      {"whatever", 0, 0, "config.toml: Codex can't read it."},
  };
  for (const auto& r : rows)
    EXPECT_NE(codexConfigCreditsNotice(verdictOf(r.cls, r.line, r.column).get()).find(r.piece), std::string::npos)
        << r.cls;

  // CODEX_HOME now names a folder other than ~/.codex, so the texts describe the file by the
  // setting instead of giving a path.
  base::env::set("CODEX_HOME", dir + "/elsewhere");
  const std::string named = "config.toml in your Codex folder (the CODEX_HOME setting)";
  EXPECT_NE(codexConfigCreditsNotice(verdictOf("value", 0, 0).get()).find("settings file " + named + ":"),
            std::string::npos);
  EXPECT_NE(codexConfigBYOKMessage(verdictOf("value", 0, 0).get()).find("settings file " + named + " can't be used"),
            std::string::npos);
}

// Five calls lead to two posts: the repeat is stopped by the mark for its outcome and class, the
// own-key call has a mark of its own, and the blank key and the null verdict return early.
TEST_F(Recovery, EachOutcomeAndClassIsReportedOncePerProcess) {
  auto dup = verdictOf("duplicate", 2, 1);
  reportCodexConfigRecovery("kavrino_test_key", true, dup);
  reportCodexConfigRecovery("kavrino_test_key", true, dup);
  reportCodexConfigRecovery("kavrino_test_key", false, dup);
  reportCodexConfigRecovery("  ", true, verdictOf("value", 0, 0));  // no key: nothing
  reportCodexConfigRecovery("kavrino_test_key", true, nullptr);
  auto got = waitPosts(2);
  ASSERT_EQ(got.size(), 2u);
  // The two tasks can finish in either order. Sorted by their dump, the bodies first differ at
  // "reason", where "byok" comes before "credits", so the credits body ends up second; the two
  // lines below check the flag anyway.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.second.dump() < b.second.dump(); });
  const auto& credits = got[1].second["use_kavrino_credits"] == true ? got[1].second : got[0].second;
  const auto& byok = got[1].second["use_kavrino_credits"] == true ? got[0].second : got[1].second;
  EXPECT_EQ(got[0].first, "kavrino_test_key");
  EXPECT_EQ(credits["event_type"], "provider_fail");
  EXPECT_EQ(credits["source"], "helper_codex_config");
  EXPECT_EQ(credits["reason"], "codex_config_unreadable_credits_recovered");
  EXPECT_EQ(credits["provider"], "codex");
  EXPECT_EQ(credits["model"], "none");
  EXPECT_EQ(credits["source_mode"], "linux");
  EXPECT_EQ(credits["route_priority"], "duplicate");
  EXPECT_EQ(credits["duration_ms"], 2);
  EXPECT_EQ(credits["threshold_ms"], 1);
  EXPECT_TRUE(credits["client"]["arch"] == "x64" || credits["client"]["arch"] == "arm64");
  EXPECT_TRUE(credits["client"].contains("helper_md5"));
  EXPECT_EQ(byok["reason"], "codex_config_unreadable_byok_blocked");
  EXPECT_EQ(byok["use_kavrino_credits"], false);
}

TEST_F(Recovery, TheNoticeGoesOutOnceAtTheFirstTurnInARecoveryHome) {
  std::vector<desktopwire::StreamMessage> sent;
  auto onMessage = [&](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  // With no recovery home the call returns before any report and leaves codexConfigNoticeSent
  // unset, so the first real call further down can still send the notice.
  noteCodexConfigRecoveryForTurn(*session, onMessage, true);  // the user's own home: nothing
  EXPECT_TRUE(sent.empty());
  {
    std::lock_guard lock(session->mu);
    session->codexPersistentCodexHome = dir + "/rec";
    session->codexLaunchVerdict = verdictOf("value", 0, 0);
  }
  noteCodexConfigRecoveryForTurn(*session, onMessage, true);
  // The second call finds codexConfigNoticeSent set and sends no message; its report is stopped by
  // the mark.
  noteCodexConfigRecoveryForTurn(*session, onMessage, true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "claude_session_notice");
  auto content = nlohmann::json::parse(sent[0].Content);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content["text"], codexConfigCreditsNotice(verdictOf("value", 0, 0).get()));
  EXPECT_TRUE(sent[0].SessionID.empty());
  EXPECT_EQ(waitPosts(1).size(), 1u);
  // Another chat gets its own notice; the event is not sent again.
  auto other = session::NewClaudeSession("chat-2", dir);
  other->apiKey = "kavrino_test_key";
  other->codexPersistentCodexHome = dir + "/rec";
  other->codexLaunchVerdict = verdictOf("value", 0, 0);
  // The notice flag belongs to the session, while the report mark belongs to the process. A second
  // chat with the same class therefore raises sent to 2 and leaves the posts at 1.
  noteCodexConfigRecoveryForTurn(*other, onMessage, true);
  EXPECT_EQ(sent.size(), 2u);
  // Needs no wait, because a repeated report is stopped before a task is started.
  EXPECT_EQ(postCount(), 1u);
}

TEST_F(Recovery, LaunchHomeOnlyForCreditsWithAFreshVerdictAndRecoveryOn) {
  // "force" switches recovery on without a site percentage or an install bucket, so the verdict
  // and the credits flag alone decide the results that follow.
  base::env::set("KAVRINO_CODEX_CONFIG_RECOVERY", "force");
  EXPECT_TRUE(codexLaunchHome("kavrino_test_key", true).home.empty());  // no verdict
  auto v = currentFileVerdict("model = 1\nmodel = 2\n");
  EXPECT_TRUE(codexLaunchHome("kavrino_test_key", false).home.empty());  // own key
  auto launch = codexLaunchHome("kavrino_test_key", true);
  EXPECT_EQ(launch.home, userData + "/codex-config-recovery/home-1");
  // Compares pointers: the launch must carry the stored verdict itself, not an equal copy.
  EXPECT_EQ(launch.verdict, v);
  unpinCodexConfigRecoveryHome(launch.home);
  base::env::set("KAVRINO_CODEX_CONFIG_RECOVERY", "off");
  // The verdict is still current here, so only the switch can make the result empty.
  EXPECT_TRUE(codexLaunchHome("kavrino_test_key", true).home.empty());
  base::env::set("KAVRINO_CODEX_CONFIG_RECOVERY", "force");
  // Fixed: the user's home again.
  write(configPath(), "model = 1\n");
  // The file shrank from 20 bytes to 10 and its hash changed, so the stored verdict no longer
  // describes it.
  EXPECT_TRUE(codexLaunchHome("kavrino_test_key", true).home.empty());

  // No home can be made: the user's home, with one line and no path.
  currentFileVerdict("a = 1\na = 2\n");
  // A plain file now sits where the homes' parent folder belongs, so no folder can be created
  // below it.
  fs::remove_all(userData + "/codex-config-recovery");
  write(userData + "/codex-config-recovery", "a file in the way");
  // Empties the log, so the checks below see only what the next launch writes.
  takeLog();
  EXPECT_TRUE(codexLaunchHome("kavrino_test_key", true).home.empty());
  std::string log = takeLog();
  EXPECT_NE(log.find("[CODEX][CONFIG] no recovery home (op="), std::string::npos) << log;
  EXPECT_NE(log.find("); the launch uses the user's Codex folder"), std::string::npos) << log;
  EXPECT_EQ(log.find(userData), std::string::npos) << log;
}

TEST_F(Recovery, RecoveryRestartsCreditsChatsAndRefusesOwnKeyChats) {
  auto v = currentFileVerdict("a = 1\na = 2\n");
  base::Error engine("thread/start failed: failed to load configuration: " + configPath() + ":2:1: duplicate key");
  // Built the same way codexConfigRefusal builds its result, so the recovery takes the path that
  // reuses the stored verdict.
  base::Error refused = base::wrap(engine, "").withKind(std::string(kCodexConfigRefusedKind));
  std::vector<desktopwire::StreamMessage> sent;
  auto onMessage = [&](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  int setups = 0;
  std::string setupThread;
  auto setup = [&](const session::CodexEngineClientPtr& client, const std::string& tid)
      -> base::Result<CodexThreadSetup> {
    ++setups;
    setupThread = tid;
    return CodexThreadSetup{client, nlohmann::ordered_json{{"thread", {{"id", "t-9"}}}}, "prompt again"};
  };

  // Own key: handled without a client, the own-key text, nothing restarted.
  auto byok = recoverFromCodexUserConfigFailure(*session, refused, setup, "t-1", "", false, "", "", onMessage);
  EXPECT_TRUE(byok.handled);
  EXPECT_FALSE(byok.client);
  ASSERT_TRUE(byok.error);
  EXPECT_EQ(byok.error->text(), codexConfigBYOKMessage(v.get()));
  EXPECT_EQ(waitPosts(1)[0].second["use_kavrino_credits"], false);

  // Credits: the restart lands in a recovery home; the thread is set up there again.
  auto client = std::make_shared<StubClient>();
  // Acts like a launch: it asks codexLaunchHome for a folder, then stores home and verdict in the
  // session. The recovery reads those fields afterwards to decide whether to set up the thread, so
  // a hook that left them empty would test the failure path.
  runtimeHooks().restartPersistentCodexClient = [&](session::ClaudeSession& s, const std::string&, bool credits,
                                                    const std::string&,
                                                    const std::string&) -> base::Result<CodexRecoveryRestart> {
    EXPECT_TRUE(credits);
    // Called before s.mu is taken, because preparing a home is file work.
    auto home = codexLaunchHome(s.apiKey, credits);
    std::lock_guard lock(s.mu);
    s.codexClient = client;
    s.codexPersistentCodexHome = home.home;
    s.codexLaunchVerdict = home.verdict;
    return CodexRecoveryRestart{client, "summary", "log"};
  };
  base::env::set("KAVRINO_CODEX_CONFIG_RECOVERY", "force");
  auto credits = recoverFromCodexUserConfigFailure(*session, refused, setup, "t-1", "", true, "", "", onMessage);
  EXPECT_TRUE(credits.handled);
  EXPECT_EQ(credits.client, client);
  EXPECT_FALSE(credits.error);
  EXPECT_EQ(credits.prompt, "prompt again");
  EXPECT_EQ(credits.launchSummary, "summary");
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(setupThread, "t-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "claude_session_notice");
  // Same class but another outcome than the own-key post, so a second one is sent.
  EXPECT_EQ(waitPosts(2).size(), 2u);

  // A session already in a recovery home is never recovered again.
  auto again = recoverFromCodexUserConfigFailure(*session, refused, setup, "t-1", "", true, "", "", onMessage);
  // The hook has left a home in the session, so the guard at the top returns before the restart
  // and setups stays at 1.
  EXPECT_FALSE(again.handled);
  EXPECT_EQ(setups, 1);
}

TEST_F(Recovery, WithoutAHomeOrACodexTheEnginesErrorStands) {
  currentFileVerdict("a = 1\na = 2\n");
  base::Error engine("failed to load configuration: " + configPath() + ":2:1: duplicate key");
  base::Error refused = base::wrap(engine, "").withKind(std::string(kCodexConfigRefusedKind));
  int setups = 0;
  auto setup = [&](const session::CodexEngineClientPtr& c, const std::string&) -> base::Result<CodexThreadSetup> {
    ++setups;
    return CodexThreadSetup{c, {}, ""};
  };
  std::vector<desktopwire::StreamMessage> sent;
  auto onMessage = [&](desktopwire::StreamMessage m) { sent.push_back(std::move(m)); };
  // The restart launched in the user's home (no recovery home could be made).
  auto client = std::make_shared<StubClient>();
  // Leaves codexPersistentCodexHome empty, which the recovery reads as a restart in the user's
  // folder.
  runtimeHooks().restartPersistentCodexClient = [&](session::ClaudeSession&, const std::string&, bool,
                                                    const std::string&,
                                                    const std::string&) -> base::Result<CodexRecoveryRestart> {
    return CodexRecoveryRestart{client, "", ""};
  };
  auto noHome = recoverFromCodexUserConfigFailure(*session, refused, setup, "", "", true, "", "", onMessage);
  // Handled even though it failed, because the old client has been replaced and the caller needs
  // the new one.
  EXPECT_TRUE(noHome.handled);
  ASSERT_TRUE(noHome.error);
  // The engine's error comes back, unwrapped from the refusal around it.
  EXPECT_EQ(noHome.error->text(), engine.text());
  EXPECT_EQ(setups, 0);
  EXPECT_TRUE(sent.empty());
  // On this path a report is only made together with the notice, which was skipped, so there is no
  // task to wait for.
  EXPECT_EQ(postCount(), 0u);

  // No Codex executable: nothing is diagnosed.
  base::env::set("PATH", dir + "/empty-bin");
  // Passes the plain engine error, because a refusal would use the stored verdict and never look
  // for the executable. The session is still outside a recovery home, so the missing executable is
  // what ends the call.
  auto noCodex = recoverFromCodexUserConfigFailure(*session, engine, setup, "", "", true, "", "", onMessage);
  EXPECT_FALSE(noCodex.handled);
  EXPECT_FALSE(codexConfigRefusal(*session, engine));
}

}  // namespace codex_config_recovery_test
}  // namespace kavrino::runtimes
