/*
 * Checks how a failed or finished Codex install is reported, from the error chain up to the HTTP
 * answer. Hand-built errors are run through the classifiers and the diagnostics JSON, and the
 * coordinator is driven by threads whose overlap is fixed with events. The route tests send real
 * requests to a loopback server that runs the handler against a temporary data folder. Their
 * release hosts are set to a closed port, so an install there ends in a refused connection.
 */
#include "runtimes/codex_install_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/loopback_fakes_test.h"
#include "base/sync.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_download.h"
#include "runtimes/temp_dir_for_testing.h"

namespace kavrino::runtimes {
namespace {

// Table of error, expected class, expected stage and the start of the user text. The two tls rows
// carry the same text and differ in code alone, 20 against 62, yet land in different classes. The
// stall and the deadline share the class "timeout" but have different texts, so the text cannot be
// derived from the class alone.
TEST(CodexInstallErrors, ClassStageAndUserTextComeFromTheErrorsData) {
  struct Case {
    base::Error err;
    std::string cls, stage, textStart;
  };
  base::Error untrusted = base::Error("GET x: SSL peer certificate", "tls").withCode(20);
  std::vector<Case> cases = {
      {untrusted, "tls_untrusted_root", "", "Kavrino Studio could not download its AI engine because"},
      {base::Error("GET x: SSL peer certificate", "tls").withCode(62), "tls_other", "", "Kavrino Studio could not make a secure"},
      {withCodexInstallStage("main_asset", base::wrap(codexDownloadHTTPError(404), "download failed after 1 attempt(s)")),
       "http_4xx", "main_asset", "The requested Codex runtime is temporarily unavailable (HTTP 404)."},
      {base::Error("github release api returned HTTP 503", "release_lookup_http").withCode(503), "http_5xx", "",
       "The Codex download service is temporarily unavailable."},
      {codexDownloadHTTPError(302), "http_other", "", "The download server gave an unexpected answer."},
      {withCodexInstallStage("host_asset", codexDownloadStallError()), "timeout", "host_asset",
       "Codex runtime download stopped receiving data."},
      {base::Context::deadlineError(), "timeout", "", "Codex runtime download timed out before it finished."},
      {base::Error("could not resolve", "dns"), "dns", "", "Kavrino Studio could not find the download server."},
      {base::Error("refused", "connect").withErrno(ECONNREFUSED), "connect", "", "Kavrino Studio could not connect"},
      {withCodexInstallStage("verify", base::Error("checksum mismatch for a", "checksum")), "checksum", "verify",
       "Codex runtime verification failed"},
      {base::wrap(base::errnoError("write /x", ENOSPC), "").withKind("publish"), "disk", "",
       "Codex downloaded successfully but could not be installed."},
      // The text is never read: a "digest" in it makes no checksum failure.
      {base::Error("odd digest text"), "unknown", "", "Codex runtime download failed after automatic retries."},
  };
  // The error's own text is printed on a mismatch, since the rows have no names.
  for (const Case& c : cases) {
    auto [cls, stage] = classifyCodexInstallError(c.err);
    EXPECT_EQ(cls, c.cls) << c.err.text();
    EXPECT_EQ(stage, c.stage) << c.err.text();
    EXPECT_TRUE(base::startsWith(codexInstallUserError(c.err), c.textStart)) << codexInstallUserError(c.err);
  }
  // Of an untrusted root on one origin and a 503 on the other, the root decides.
  base::Error both = codexInstallChainError("all download origins failed: ...",
                                            *codexInstallCause({codexDownloadHTTPError(503), untrusted}));
  // The 503 stands first in the list given to codexInstallCause, so the choice cannot rest on
  // order.
  EXPECT_EQ(classifyCodexInstallCause(both), "tls_untrusted_root");

  // Two failures at once: the lookup's goes to lookupErrorClass, here http_5xx from code 500, and
  // the install's own goes to errorClass and errorStage.
  codexInstallResult r{.err = withCodexInstallStage("verify", base::Error("checksum mismatch", "checksum")),
                       .lookupErr = base::Error("github release api returned HTTP 500", "release_lookup_http").withCode(500)};
  testing::TempDir dir;
  auto d = codexInstallResponseDiagnostics(dir.path() + "/codex", r);
  // Compared as text, so the order of the fields is checked too. Nothing was put in the temporary
  // folder, hence runtimeComplete is false.
  EXPECT_EQ(base::dumpJson(d), R"({"runtimeComplete":false,"lookupErrorClass":"http_5xx","errorClass":"checksum","errorStage":"verify"})");
  r = {.err = base::errnoError("open /x", EACCES)};
  // This error was given no stage, and the diagnostics fill in "install". If the field were
  // absent, value() would return the default and the comparison would fail without throwing.
  EXPECT_EQ(codexInstallResponseDiagnostics(dir.path() + "/codex", r).value("errorStage", ""), "install");
}

// One caller runs the install, a second joins it and a third joins but cancels. The run must end
// once, with its result going to the two that stayed.
TEST(CodexInstallCoordinator, CallersTogetherShareOneRunAndALeaverDoesNotStopIt) {
  codexInstallCoordinator coordinator;
  base::OneShotEvent started, release;
  std::atomic<int> runs{0};
  // Reports that it has begun, then holds the run open until the test releases it. The time limit
  // lets a broken test end instead of hanging.
  CodexInstallRun slow = [&](const base::ContextPtr&) {
    ++runs;
    started.fire();
    release.waitFor(std::chrono::seconds(10));
    return codexInstallResult{.version = "rust-v0.170.0", .updated = true, .checkedForUpdate = true};
  };
  // std::launch::async is needed: a deferred call would not start before get(), and the wait for
  // `started` would run out.
  auto first = std::async(std::launch::async, [&] {
    return runCodexInstallIntent(base::Context::background(), coordinator, "P", false, slow);
  });
  ASSERT_TRUE(started.waitFor(std::chrono::seconds(10)));
  // This caller requires an update check and the first did not. It can still share the run,
  // because the result says checkedForUpdate, so the count of runs stays at 1.
  auto second = std::async(std::launch::async, [&] {
    return runCodexInstallIntent(base::Context::background(), coordinator, "P", true, slow);
  });
  auto leaving = base::Context::withCancel(base::Context::background());
  auto leaver = std::async(std::launch::async, [&] { return coordinator.run(leaving, "P", slow); });
  // Both must have joined the run before it may end, or a late one starts its own.
  auto joined = [&](int n) {
    // Polls every 5 ms, as the coordinator offers a count but no event for a caller that joins.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (coordinator.joinedForTesting("P") == n) return true;
    }
    return false;
  };
  // Two are the second caller and the leaver; the first is running the install and is not counted
  // as waiting.
  ASSERT_TRUE(joined(2));
  leaving->cancel();
  auto left = leaver.get();
  ASSERT_TRUE(left.err);
  EXPECT_TRUE(left.err->hasKind("canceled"));
  // The run is still held by `release` here, so the drop from 2 to 1 comes from the cancelled
  // caller leaving and not from the install ending.
  EXPECT_EQ(coordinator.joinedForTesting("P"), 1);
  release.fire();
  EXPECT_EQ(first.get().version, "rust-v0.170.0");
  EXPECT_EQ(second.get().version, "rust-v0.170.0");
  EXPECT_EQ(runs.load(), 1);

  // A caller that needs an update check does not settle for a run that made none.
  std::atomic<int> plainRuns{0};
  int calls = 0;
  // Run 1 returns checkedForUpdate false, which does not meet the request, so the function is run
  // again. Run 2 returns true and the loop ends there, giving calls == 2.
  auto r = runCodexInstallIntent(base::Context::background(), coordinator, "P", true, [&](const base::ContextPtr&) {
    ++calls;
    return codexInstallResult{.version = "v", .checkedForUpdate = calls > 1};
  });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(r.checkedForUpdate);
  (void)plainRuns;
}

// Serves the handler itself on a loopback port. The handler finds its folder and the release hosts
// through the environment, so each test can change them between requests.
class InstallRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any request to the release hosts would fail: nothing listens there.
    int port = 0;
    ::close(base::net::testing_support::listenLoopback(&port));
    base::env::set("KAVRINO_GITHUB_API_URL", fmt::format("http://127.0.0.1:{}", port));
    base::env::set("KAVRINO_GITHUB_URL", fmt::format("http://127.0.0.1:{}", port));
    base::env::set("KAVRINO_USERDATA", dir_.path());
  }
  // Environment variables and the cached binary path belong to the process, so without this they
  // would carry over into later tests.
  void TearDown() override {
    for (const char* v : {"KAVRINO_GITHUB_API_URL", "KAVRINO_GITHUB_URL", "KAVRINO_USERDATA"}) base::env::unset(v);
    setCodexBinaryPathCache("");
  }
  // `query` must bring its own "?", since it is appended to the path as it is. The Accept header
  // is sent only when one is given.
  base::Result<base::net::ClientResponse> call(const std::string& method, const std::string& query = "",
                                               const std::string& accept = "") {
    base::net::ClientRequest req{.method = method, .url = "http://" + server_.address() + "/setup/install-codex" + query};
    if (!accept.empty()) req.headers.set("Accept", accept);
    return base::net::fetch(req);
  }
  testing::TempDir dir_;
  base::net::testing_support::LoopbackServer server_{handleSetupInstallCodex};
};

TEST_F(InstallRoute, ACompleteRuntimeAnswersAtOnceWithoutTheNetwork) {
  std::string P = dir_.path() + "/codex/codex";
  dir_.put("codex/codex", "#!/bin/sh\necho codex-cli 0.170.0\n", 0755);
  dir_.put("codex/codex-code-mode-host", "#!/bin/sh\n", 0755);
  auto names = codexAssetNames();
  // The executables alone are not enough for a complete runtime; the version record has to name
  // both assets as well.
  ASSERT_TRUE(writeCodexVersionInfoWithDigests(P, "rust-v0.170.0", names.main, {names.main, names.host}, "", ""));
  auto r = call("POST");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The version is what the script prints, "codex-cli 0.170.0", and not the recorded tag
  // "rust-v0.170.0".
  EXPECT_EQ(r->body, R"({"error":"","runtimeComplete":true,"success":true,"version":"codex-cli 0.170.0"})" "\n");

  auto get = call("GET");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(InstallRoute, FailuresReachTheDesktopAsFieldsAndAStreamEndsWithOneResult) {
  // Takes away what SetUp has set, so the handler has no folder to install into and must answer
  // with an error before any download.
  base::env::unset("KAVRINO_USERDATA");
  auto r = call("POST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"error":"Kavrino user data path is unavailable","errorClass":"disk","errorStage":"install","success":false,"version":""})" "\n");

  // An empty folder and no release host: the lookup and the pinned download both fail.
  base::env::set("KAVRINO_USERDATA", dir_.path());
  r = call("POST", "?update=yes", "text/event-stream");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headers.get("Content-Type"), "text/event-stream");
  ASSERT_TRUE(base::startsWith(r->body, "event: result\ndata: {")) << r->body;
  // The search starts at 1 to step over the event at position 0, so a second event of any kind
  // would be found.
  EXPECT_EQ(r->body.find("event: ", 1), std::string::npos) << "nothing after the result";
  // Skips the 6 characters of "data: ". The line ends after the JSON are whitespace to the parser.
  auto payload = base::parseJson(r->body.substr(r->body.find("data: ") + 6));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["success"], false);
  EXPECT_EQ((*payload)["lookupErrorClass"], "connect");
  EXPECT_EQ((*payload)["errorClass"], "connect");
  // The main archive is the first one fetched, so a host that refuses connections stops the
  // install at that stage.
  EXPECT_EQ((*payload)["errorStage"], "main_asset");
}

}  // namespace
}  // namespace kavrino::runtimes
