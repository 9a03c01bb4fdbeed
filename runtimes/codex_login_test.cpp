/*
 * Drives the sign-in and sign-out routes against a fake `codex` shell script in a temporary
 * directory, so real processes start, print, hang and die without any account being involved. The
 * fixture points the home variables there, writes the scripts and swaps in the binary finders; a
 * test then calls a handler and polls the login state until the background work shows. That state
 * is process-wide, so it is reset both before and after each fixture test. The last test checks
 * the output buffer by itself.
 */
#include "runtimes/codex_login.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/testing_eventually.h"
#include "runtimes/recording_writer_for_testing.h"

namespace kavrino::runtimes {
namespace codex_login_test {

using namespace std::chrono_literals;

// Waits (polling) until cond holds or 20 s pass.
using base::eventually;

// Signal 0 to a negative pid delivers nothing and only asks whether the process group still has a
// member. Any error other than ESRCH, such as EPERM, means a member exists, so it counts as not
// gone.
bool groupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// A private HOME and CODEX_HOME holding auth.json each, and a scripted `codex` whose
// login and logout behave as each test writes them.
class CodexLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-codex-login-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Must run before the variables are changed below. A variable that was not set is saved as
    // nullopt, which lets TearDown tell it from one set to an empty value.
    for (const char* name : {"HOME", "CODEX_HOME", "USERPROFILE", "KAVRINO_CODEX_LOGOUT_WAIT_FOR_TESTING"})
      saved.emplace_back(name, base::env::lookup(name));
    base::env::set("HOME", dir + "/home");
    base::env::set("CODEX_HOME", dir + "/codex-home");
    base::env::unset("USERPROFILE");
    // Read once per process; every logout here either ends at once or hangs.
    base::env::set("KAVRINO_CODEX_LOGOUT_WAIT_FOR_TESTING", "1500");
    // The same two paths that authFilesLeft checks. The directories come first because ofstream
    // does not create missing parents.
    for (const auto& f : {dir + "/home/.codex/auth.json", dir + "/codex-home/auth.json"}) {
      std::filesystem::create_directories(std::filesystem::path(f).parent_path());
      std::ofstream(f) << "{}";
    }
    // Prints an address and then hangs for 300 s, far beyond the 20 s polls, so within a test this
    // login ends only when something kills it. The exec makes sleep take over the shell's pid, so
    // no shell waits behind it.
    script("login", "echo 'Visit https://auth.example/oauth/authorize?state=s to sign in'\nexec sleep 300\n");
    // Fails by default, so the ordinary logout test also shows that a failing command does not
    // fail the sign-out.
    script("logout", "echo 'Not logged in'\nexit 1\n");
    // The lambda holds a pointer to this fixture, so TearDown has to replace it before the fixture
    // is destroyed.
    findCodexBinaryForLogin = [this]() -> base::Result<std::string> { return dir + "/codex"; };
    findCodexBinaryForLogout = findCodexBinaryForLogin;
    resetCodexLoginForTesting();
  }
  void TearDown() override {
    // Comes first so that a login still running is stopped before its directory and scripts are
    // deleted.
    resetCodexLoginForTesting();
    findCodexBinaryForLogin = [] { return base::Result<std::string>(base::fail(base::Error("unused"))); };
    findCodexBinaryForLogout = findCodexBinaryForLogin;
    for (const auto& [name, value] : saved) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The fake codex runs the body of the script named by its first argument.
  void script(const std::string& command, const std::string& body) {
    // Rewriting a body changes what the next start runs, so one test can go through several
    // behaviours.
    std::ofstream(dir + "/" + command + ".sh") << body;
    // Dispatches on the first argument: `codex login` runs login.sh from the directory the fake
    // lies in. Both steps use exec, so the pid that was started stays the pid of the script.
    std::ofstream(dir + "/codex") << "#!/bin/sh\nexec sh \"$(dirname \"$0\")/$1.sh\"\n";
    ::chmod((dir + "/codex").c_str(), 0755);
  }
  bool authFilesLeft() {
    return std::filesystem::exists(dir + "/home/.codex/auth.json") ||
           std::filesystem::exists(dir + "/codex-home/auth.json");
  }
  std::string dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(CodexLogin, SecondStartFindsTheLoginRunningAndRestartReplacesIt) {
  // Before any start the two times are still written, as the zero time, while pid, error and
  // output are left out. The exact text also pins the key order and the closing newline.
  auto status = route_testing::call(handleSetupCodexLoginStatus, "GET");
  EXPECT_EQ(status.body, R"({"success":true,"running":false,"started_at":"0001-01-01T00:00:00Z",)"
                         R"("completed_at":"0001-01-01T00:00:00Z"})" "\n");

  auto first = route_testing::call(handleSetupStartCodexLogin, "POST");
  ASSERT_EQ(first.status, 200) << first.body;
  base::Json j = *base::parseJson(first.body);
  EXPECT_TRUE(j["running"]);
  EXPECT_EQ(j["message"], "OpenAI sign-in opened. Complete login in your browser.");
  int oldPid = j["pid"];

  // No query, 0 and false all mean no restart. The unchanged pid shows that the running login was
  // reported and not replaced.
  for (const char* query : {"", "restart=0", "force=false"}) {
    j = *base::parseJson(route_testing::call(handleSetupStartCodexLogin, "POST", query).body);
    EXPECT_TRUE(j["already_running"]) << query;
    EXPECT_EQ(j["message"], "OpenAI sign-in is already running.");
    EXPECT_EQ(j["pid"], oldPid);
  }
  // Polled because the output is read from the process in the background and may arrive after the
  // reply.
  EXPECT_TRUE(eventually([] { return codexLoginStatusSnapshot().output.find("https://auth.example/") != std::string::npos; }));

  // The capitals in ON show that the switch value is matched regardless of case.
  for (const char* query : {"restart=ON", "force=yes"}) {
    auto again = route_testing::call(handleSetupStartCodexLogin, "POST", query);
    ASSERT_EQ(again.status, 200) << again.body;
    j = *base::parseJson(again.body);
    EXPECT_FALSE(j.contains("already_running"));
    int newPid = j["pid"];
    EXPECT_NE(newPid, oldPid);
    EXPECT_TRUE(eventually([&] { return groupGone(oldPid); })) << query;
    // The killed login's end leaves its successor's state alone.
    EXPECT_TRUE(eventually([&] { return codexLoginStatusSnapshot().output.find("auth.example") != std::string::npos; }));
    // Running, pid and error are read from one snapshot. Had the old login's waiter written its
    // result here, running would be false or error would hold the killed process's status.
    codexLoginSnapshot now = codexLoginStatusSnapshot();
    EXPECT_TRUE(now.running);
    EXPECT_EQ(now.pid, newPid);
    EXPECT_EQ(now.error, "");
    oldPid = newPid;
  }
}

TEST_F(CodexLogin, LogoutStopsTheLoginRunsTheCommandAndRemovesEveryAuthFile) {
  auto started = route_testing::call(handleSetupStartCodexLogin, "POST");
  int pid = base::parseJson(started.body)->at("pid");
  // Without this wait the login could be killed before it printed anything, and the check below
  // for kept output would fail.
  ASSERT_TRUE(eventually([] { return !codexLoginStatusSnapshot().output.empty(); }));

  auto out = route_testing::call(handleSetupCodexLogout, "POST");
  EXPECT_EQ(out.status, 200);
  // The exit status is appended on its own line after the command's output. Success stays true
  // despite exit status 1 because it hangs on the removal of the files.
  EXPECT_EQ(out.body, R"({"success":true,"removed":true,"output":"Not logged in\n[codex logout] exit status 1"})" "\n");
  EXPECT_FALSE(authFilesLeft());
  EXPECT_TRUE(eventually([&] { return groupGone(pid); }));
  codexLoginSnapshot after = codexLoginStatusSnapshot();
  EXPECT_FALSE(after.running);
  EXPECT_NE(after.completedAt, "0001-01-01T00:00:00Z");
  EXPECT_NE(after.output.find("auth.example"), std::string::npos);  // kept from the stopped login

  // Nothing left to remove is still a success.
  out = route_testing::call(handleSetupCodexLogout, "POST");
  EXPECT_EQ(base::parseJson(out.body)->at("removed"), false);
  EXPECT_EQ(out.status, 200);
}

// The wait is cut to 1500 ms in SetUp, so this takes seconds and not the default 15 s. The script
// prints nothing, which leaves the timeout note as the whole output.
TEST_F(CodexLogin, HangingLogoutIsKilledAndTheFilesStillGo) {
  script("logout", "exec sleep 300\n");
  codexLogoutResult r = logoutCodexAccount();
  EXPECT_EQ(r.output, "[codex logout] timed out");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(authFilesLeft());
}

TEST_F(CodexLogin, FailuresShowInTheStateAndTheReply) {
  // A login that ends with an error: its output and exit status.
  script("login", "echo 'port 1455 is in use'\nexit 1\n");
  // The start still answers 200, since the process did launch; its failure shows up only in the
  // state polled afterwards.
  ASSERT_EQ(route_testing::call(handleSetupStartCodexLogin, "POST").status, 200);
  ASSERT_TRUE(eventually([] { return !codexLoginStatusSnapshot().running; }));
  codexLoginSnapshot ended = codexLoginStatusSnapshot();
  EXPECT_FALSE(ended.success);
  EXPECT_EQ(ended.error, "exit status 1");
  EXPECT_EQ(ended.output, "port 1455 is in use");

  // The sign-in address in the output reaches the reply, never the log.
  script("login", "echo 'open https://auth.example.test/oauth/authorize?code_challenge=Xq9SecretTail to sign in'\n"
                  "echo 'or http://localhost:1455/auth/callback?state=Zr7SecretState'\nexit 1\n");
  std::string logPath = dir + "/login.log";
  int logFd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  base::log::setStderrForTesting(logFd);
  ASSERT_EQ(route_testing::call(handleSetupStartCodexLogin, "POST").status, 200);
  ASSERT_TRUE(eventually([] { return !codexLoginStatusSnapshot().running; }));
  // The redirect ends before the descriptor is closed, so no later log line goes to a closed or
  // reused descriptor.
  base::log::setStderrForTesting(-1);
  ::close(logFd);
  EXPECT_NE(codexLoginStatusSnapshot().output.find("Xq9SecretTail"), std::string::npos);
  std::string logged = *base::readFile(logPath);
  // Finding this line proves that the log was captured. Otherwise the two absence checks below
  // would also pass on an empty file.
  EXPECT_NE(logged.find("login command exited with error"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Xq9SecretTail"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Zr7SecretState"), std::string::npos) << logged;

  // No executable: 500 with the discovery's text; the logout still removes the files.
  findCodexBinaryForLogin = [] { return base::Result<std::string>(base::fail(base::Error("codex CLI not found"))); };
  findCodexBinaryForLogout = findCodexBinaryForLogin;
  auto start = route_testing::call(handleSetupStartCodexLogin, "POST");
  EXPECT_EQ(start.status, 500);
  base::Json j = *base::parseJson(start.body);
  EXPECT_EQ(j["error"], "codex CLI not found");
  EXPECT_FALSE(j["running"]);
  // No command could run, hence the empty output. This is the first logout in this test, so both
  // files from SetUp were still there to remove.
  EXPECT_EQ(logoutCodexAccount().output, "");
  EXPECT_FALSE(authFilesLeft());

  // A credentials path that cannot be removed fails the logout.
  std::filesystem::create_directories(dir + "/codex-home/auth.json");
  auto out = route_testing::call(handleSetupCodexLogout, "POST");
  // Unlike a failing or missing command, a path that stays behind turns the reply into a 500.
  EXPECT_EQ(out.status, 500);
  j = *base::parseJson(out.body);
  EXPECT_FALSE(j["success"]);
  EXPECT_TRUE(base::startsWith(j.value("error", ""), "the ChatGPT credentials file could not be removed: remove "))
      << j.dump();
}

TEST_F(CodexLogin, RoutesRefuseOtherMethodsWithoutEffect) {
  EXPECT_EQ(route_testing::call(handleSetupStartCodexLogin, "GET").status, 405);
  EXPECT_EQ(route_testing::call(handleSetupCodexLogout, "GET").status, 405);
  EXPECT_EQ(route_testing::call(handleSetupCodexLoginStatus, "PUT").status, 405);
  // Nothing was started by the refused GET, and the check below shows that the refused logout
  // deleted nothing.
  EXPECT_FALSE(codexLoginStatusSnapshot().running);
  EXPECT_TRUE(authFilesLeft());
}

// 20000 + 20001 bytes come in and the last 32768 stay: 12767 of 'a', 20000 of 'b' and the newline.
// Trimming happens only in String(), so the newline takes up one of the kept bytes and costs one
// 'a'.
TEST(CodexLoginOutput, KeepsTheLastBytesTrimmed) {
  threadSafeLimitedBuffer b(32768);
  b.append(std::string(20000, 'a'));
  b.append(std::string(20000, 'b') + "\n");
  EXPECT_EQ(b.String(), std::string(12767, 'a') + std::string(20000, 'b'));
}

}  // namespace codex_login_test
}  // namespace kavrino::runtimes
