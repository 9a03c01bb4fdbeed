/*
 * Exercises the account functions and set-up routes from end to end, with real child processes and
 * a shell script in the role of the CLI. A test rewrites the small files that the script sources,
 * calls a function or route, and then compares the JSON, the files left on disk, the recorded
 * calls and the server log. Environment variables, the log descriptor and the cached executable
 * path belong to the whole process, so SetUp replaces them and TearDown puts them back. For the
 * same reason these tests cannot run in parallel threads of one process.
 */
#include "runtimes/claude_account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/recording_writer_for_testing.h"
#include "runtimes/setup_routes.h"

namespace kavrino::runtimes {
namespace claude_account_test {

using namespace std::chrono_literals;

// A private HOME, CLAUDE_CONFIG_DIR and user data folder whose managed Claude Code is a
// shell script: each test writes what `auth status --json`, `auth logout` and the probe
// prompt do. The script logs its arguments to calls.log; the server log is captured.
class ClaudeAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-claude-account-XXXXXX";
    // A failed assertion leaves SetUp at once, before any variable has been changed.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The old values are recorded before the first change; an unset variable is stored as nullopt,
    // so that it can be unset again instead of becoming empty.
    for (const char* name : {"HOME", "CLAUDE_CONFIG_DIR", "KAVRINO_USERDATA", "PATH", "DISPLAY", "WAYLAND_DISPLAY",
                             "CLAUDE_CODE_OAUTH_TOKEN", "KAVRINO_CLAUDE_API_PROXY_URL"})
      saved.emplace_back(name, base::env::lookup(name));
    base::env::set("HOME", dir + "/home");
    base::env::set("CLAUDE_CONFIG_DIR", dir + "/config");
    base::env::set("KAVRINO_USERDATA", dir + "/userdata");
    // The private bin folder comes first so that a test can plant its own terminal program; the
    // system folders stay because the scripts use tools such as dirname, tr and sleep.
    base::env::set("PATH", dir + "/bin:/usr/bin:/bin");
    // The scripts never connect to this address. It only has to be recognisable when the auth
    // check test prints the child's base URL.
    base::env::set("KAVRINO_CLAUDE_API_PROXY_URL", "http://127.0.0.1:9");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "CLAUDE_CODE_OAUTH_TOKEN"}) base::env::unset(name);
    for (const auto& d : {"/home/.claude", "/config", "/userdata/claude", "/bin"})
      std::filesystem::create_directories(dir + d);
    exe = dir + "/userdata/claude/claude";
    // The first argument selects the behaviour: "auth logout" sources auth-logout.sh, and anything
    // other than --version or auth runs probe.sh. Because the files are sourced, an exit in one of
    // them ends the whole script with that status.
    std::ofstream(exe) << "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "echo \"$*\" >> \"$d/calls.log\"\n"
                          "case \"$1\" in\n"
                          "  --version) echo '2.1.346 (Claude Code)' ;;\n"
                          "  auth) . \"$d/auth-$2.sh\" ;;\n"
                          "  *) . \"$d/probe.sh\" ;;\n"
                          "esac\n";
    ::chmod(exe.c_str(), 0755);
    // The defaults describe a signed-out CLI, including a non-zero exit from the status command,
    // and a probe that succeeds.
    behave("auth-status", "echo '{\"loggedIn\":false,\"authMethod\":\"none\"}'; exit 1");
    behave("auth-logout", "echo 'Successfully logged out from your Anthropic account.'");
    behave("probe", "echo hi");
    logPath = dir + "/server.log";
    // O_CLOEXEC keeps the child scripts from inheriting the log file.
    logFd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(logFd);
    // An earlier test may have left a path into its own deleted folder in the cache.
    InvalidateClaudeBinaryCache();
  }
  void TearDown() override {
    InvalidateClaudeBinaryCache();
    // The logger has to let go of the descriptor before it is closed; otherwise later log lines
    // would go to a closed or reused number.
    base::log::setStderrForTesting(-1);
    ::close(logFd);
    for (const auto& [name, value] : saved) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    std::error_code ec;
    // Access is restored first so that the folder can be emptied. The error_code forms are used
    // because clean-up should not throw out of TearDown.
    std::filesystem::permissions(dir + "/config", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
  }
  // Replaces a behaviour file completely. The script sources it anew on each run, so a change
  // applies from the next call without touching the executable.
  void behave(const std::string& name, const std::string& body) {
    std::ofstream(dir + "/userdata/claude/" + name + ".sh") << body << "\n";
  }
  // A missing file reads as "", which lets a test compare calls() with "" to show that the CLI has
  // not run.
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string calls() { return read(dir + "/userdata/claude/calls.log"); }
  void plantCredentials() {
    std::ofstream(dir + "/config/.credentials.json") << "{}";
    std::ofstream(dir + "/home/.claude/.credentials.json") << "{}";
  }
  std::string dir, exe, logPath;
  int logFd = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ClaudeAccount, StatusComesFromTheCommandElseFromTheFiles) {
  auto status = [&] { return base::dumpJson(readClaudeAccountStatus(base::Context::background()).toJson()); };
  // The CLI said loggedIn false, so found is false while source is still "cli": a negative answer
  // does not fall through to the files.
  EXPECT_EQ(status(), R"({"success":true,"found":false,"auth_method":"none","source":"cli"})");

  // A banner before the JSON and a non-zero exit: the object is still read.
  behave("auth-status", "echo 'Checking for updates...'; echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\","
                        "\"email\":\" me@example.com \",\"subscriptionType\":\"max\",\"orgId\":null}'; exit 3");
  // The blanks around the address are trimmed, and the null orgId does no harm because that field
  // is not read.
  EXPECT_EQ(status(), R"({"success":true,"found":true,"auth_method":"claude.ai","account_email":"me@example.com",)"
                      R"("subscription_type":"max","source":"cli"})");

  // Output without a usable object: the credential files decide.
  behave("auth-status", "echo '} nothing {'");
  // Both braces are present but in the wrong order, at positions 0 and 10, so nothing is parsed.
  // No credentials file exists yet, hence found is false.
  EXPECT_EQ(status(), R"({"success":true,"found":false,"source":"file"})");
  std::ofstream(dir + "/home/.claude/.credentials.json") << "{}";
  EXPECT_EQ(status(), R"({"success":true,"found":true,"source":"file"})");

  // No executable at all.
  std::filesystem::remove(exe);
  // The executable was found earlier in this test, so the cached path must be dropped for the
  // lookup to notice that it is gone.
  InvalidateClaudeBinaryCache();
  EXPECT_EQ(status(), R"({"success":true,"found":true,"source":"file"})");
  EXPECT_EQ(calls().find("ANTHROPIC"), std::string::npos);
}

TEST_F(ClaudeAccount, CredentialCandidatesNameEachFolderOnce) {
  EXPECT_EQ(claudeCredentialFileCandidates(),
            (std::vector<std::string>{dir + "/config/.credentials.json", dir + "/home/.claude/.credentials.json"}));
  // The trailing slash makes the text differ from HOME's .claude folder although both name the
  // same one, so a plain string comparison would list it twice.
  base::env::set("CLAUDE_CONFIG_DIR", dir + "/home/.claude/");
  EXPECT_EQ(claudeCredentialFileCandidates(), std::vector<std::string>{dir + "/home/.claude/.credentials.json"});
  // Another folder on this system, though it differs only in case.
  base::env::set("CLAUDE_CONFIG_DIR", dir + "/home/.CLAUDE");
  EXPECT_EQ(claudeCredentialFileCandidates().size(), 2u);
}

TEST_F(ClaudeAccount, LogoutNeedsConfirmationThenRemovesTheFiles) {
  plantCredentials();
  // These cover no body at all, a missing field, a value of the wrong type and text that does not
  // parse; each must be refused in the same way.
  for (const std::string body : {"", "{}", R"({"confirm_cli_signout":"yes"})", "not json"}) {
    auto w = route_testing::call(handleSetupClaudeLogout, "POST", "",
                                 body.empty() ? std::nullopt : std::optional<std::string>(body));
    EXPECT_EQ(w.status, 400) << body;
    EXPECT_EQ(w.body, R"({"success":false,"removed":false,"error":"Signing out also signs Claude Code out on this )"
                      R"(computer; confirm_cli_signout is required."})" "\n");
  }
  // The refusal comes before any command or deletion: nothing was run and the file is still there.
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(std::filesystem::exists(dir + "/config/.credentials.json"));

  claudeLogoutResult r = logoutClaudeAccount(base::Context::background());
  EXPECT_EQ(base::dumpJson(r.toJson()),
            R"({"success":true,"removed":true,"output":"Successfully logged out from your Anthropic account."})");
  EXPECT_FALSE(std::filesystem::exists(dir + "/config/.credentials.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/home/.claude/.credentials.json"));
  // The order matters as much as the content: the status is asked after the logout. The exact
  // comparison also shows that no other CLI run took place.
  EXPECT_EQ(calls(), "auth logout\nauth status --json\n");
}

TEST_F(ClaudeAccount, LogoutReportsWhatIsLeft) {
  // A login the files do not hold survives: the method's message.
  behave("auth-logout", "echo 'not signed in'; exit 1");
  behave("auth-status", "echo '{\"loggedIn\":true,\"authMethod\":\"api_key\"}'");
  claudeLogoutResult r = logoutClaudeAccount(base::Context::background());
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.stillLinked);
  EXPECT_EQ(r.authMethod, "api_key");
  // The exit error follows the command's own text on a new line, and the logout still goes on to
  // ask for the status.
  EXPECT_EQ(r.output, "not signed in\n[claude auth logout] exit status 1");
  EXPECT_TRUE(base::startsWith(r.error, "Claude is using an Anthropic API key from your environment"));
  EXPECT_NE(read(logPath).find("[SETUP] Claude logout: still signed in afterwards (auth_method=api_key)"),
            std::string::npos);
  EXPECT_EQ(claudeStillLinkedMessage(" OAuth_Token "),
            "Claude is using a token from the CLAUDE_CODE_OAUTH_TOKEN environment variable, not a saved login. "
            "Remove it to switch accounts.");
  EXPECT_EQ(claudeStillLinkedMessage("claude.ai"),
            "Claude is still signed in. Run \"claude auth logout\" in a terminal, then try again.");

  // A file that cannot be removed: 500 with the removal error. A folder in its place
  // fails for every user, root included.
  behave("auth-status", "echo '{\"loggedIn\":false}'");
  // unlink does not remove a folder, and the later lstat still finds it. As the status now says
  // signed out, the leftover entry is the sole cause of the failure.
  std::filesystem::create_directories(dir + "/config/.credentials.json");
  r = logoutClaudeAccount(base::Context::background());
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(base::startsWith(r.error, "the Claude credentials file could not be removed: remove " + dir +
                                            "/config/.credentials.json: "))
      << r.error;
}

TEST_F(ClaudeAccount, LoginShellCommandQuotesThePathForSh) {
  // The apostrophe must become '\'' so that sh reads the path, blank included, as one word.
  EXPECT_EQ(claudeLoginShellCommand("/opt/it's here/claude"),
            "DISABLE_AUTOUPDATER=1 DISABLE_UPDATES=1 '/opt/it'\\''s here/claude' /login");
  EXPECT_EQ(appleScriptEscape(R"(a\b "c")"), R"(a\\b \"c\")");
}

TEST_F(ClaudeAccount, TerminalRouteOpensTheEmulatorOrSaysWhatToRun) {
  // The terminal is told to run the command through sh; it logs its arguments.
  std::string argvLog = dir + "/terminal-argv";
  // The arguments are written to a temporary name and then renamed, so once the final file exists
  // it is complete and the polling below cannot read half of it.
  std::ofstream(dir + "/bin/x-terminal-emulator") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                                  << argvLog << ".tmp'\nmv '" << argvLog << ".tmp' '" << argvLog << "'\n";
  ::chmod((dir + "/bin/x-terminal-emulator").c_str(), 0755);

  auto open = [&] { return route_testing::call(handleSetupOpenClaudeLoginTerminal, "POST"); };
  auto w = open();
  // SetUp unset both display variables, so the first call fails and its message must contain the
  // command to run by hand.
  EXPECT_EQ(w.body, "{\"error\":\"Failed to open terminal (no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)). "
                    "Run \\\"" + exe + "\\\" /login manually.\",\"success\":false}\n");
  base::env::set("DISPLAY", ":0");
  w = open();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"error\":\"\",\"success\":true}\n");
  // The route can answer before the terminal script has written its file, so this polls for about
  // 10 seconds at most.
  for (int i = 0; i < 1000 && !std::filesystem::exists(argvLog); ++i) std::this_thread::sleep_for(10ms);
  // One argument per line: the whole login command has to arrive as a single argument after -c, or
  // sh would run just its first word.
  EXPECT_EQ(read(argvLog), "-e\nsh\n-c\nDISABLE_AUTOUPDATER=1 DISABLE_UPDATES=1 '" + exe + "' /login\n");

  // An executable that does not run: "not installed" and the cache emptied.
  std::ofstream(exe) << "#!/bin/sh\nexit 1\n";
  EXPECT_EQ(open().body, "{\"error\":\"Claude CLI not installed\",\"success\":false}\n");
  EXPECT_NE(read(logPath).find("[SETUP] Claude CLI at " + exe + " failed the execution probe"), std::string::npos);
  EXPECT_EQ(route_testing::call(handleSetupOpenClaudeLoginTerminal, "GET").status, 405);
}

TEST_F(ClaudeAccount, ProbeReportsSuccessFailureTimeoutAndCutsOutput) {
  ClaudeAuthProbeResult ok = probeClaudeAuthentication("kavrino_secret_key", true, 20s);
  EXPECT_EQ(base::dumpJson(ok.toJson()), R"({"success":true,"installed":true,"authenticated":true,"claude_path":")" +
                                             exe + R"(","output":"hi"})");
  // The two blanks after --setting-sources are the trace of an empty argument, which "$*" joins
  // like any other. Without that argument, -p would be taken as the option's value.
  EXPECT_NE(calls().find("--strict-mcp-config --setting-sources  -p say hi"), std::string::npos);

  // The message goes to stderr and stdout stays empty, so the error also shows that the joining
  // newline is trimmed away.
  behave("probe", "echo 'Invalid API key · Please run /login' >&2; exit 1");
  ClaudeAuthProbeResult denied = probeClaudeAuthentication("", true, 20s);
  EXPECT_FALSE(denied.success);
  EXPECT_TRUE(denied.installed);
  EXPECT_EQ(denied.exitCode, 1);
  EXPECT_EQ(denied.error, "Claude login check failed: Invalid API key · Please run /login");

  // printf pads to 10000 blanks and tr turns them into letters, because blanks would be trimmed
  // before the cut.
  behave("probe", "printf '%10000s' '' | tr ' ' x; exit 2");
  ClaudeAuthProbeResult big = probeClaudeAuthentication("", false, 20s);
  EXPECT_EQ(big.output, std::string(8192, 'x') + "\n... output truncated");

  // exec replaces the shell with sleep, so the process that is waited for is the one that hangs,
  // and the 300 ms limit ends it.
  behave("probe", "echo started; exec sleep 300");
  ClaudeAuthProbeResult hung = probeClaudeAuthentication("", true, 300ms);
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.exitCode, -1);
  EXPECT_TRUE(hung.installed);
  EXPECT_EQ(hung.error, "Claude login check timed out. Please sign in again from the AI Providers Screen.");

  std::string log = read(logPath);
  // The first probe was given this key, so it must appear neither in the server log nor among the
  // arguments recorded by the script.
  EXPECT_EQ(log.find("kavrino_secret_key"), std::string::npos);
  EXPECT_EQ(calls().find("kavrino_secret_key"), std::string::npos);
  EXPECT_NE(log.find("[CLAUDE AUTH] Probe failed: exit=1"), std::string::npos);
}

TEST_F(ClaudeAccount, AuthCheckRouteReadsItsBodyAndRefusesGet) {
  // Printing the variable makes the child's environment visible in the reply: a proxy address when
  // the proxy is on, nothing after the equals sign when it is off.
  behave("probe", "echo \"base=$ANTHROPIC_BASE_URL\"");
  auto check = [&](const std::string& body) {
    auto w = route_testing::call(handleSetupClaudeAuthCheck, "POST", "", body);
    EXPECT_EQ(w.status, 200);
    return base::parseJson(w.body)->value("output", "");
  };
  EXPECT_EQ(check(""), "base=http://127.0.0.1:9");
  EXPECT_EQ(check(R"({"claude_api_proxy_enabled":false})"), "base=");
  // Null is not a boolean, so the setting keeps its default and the proxy stays on, as with an
  // empty body.
  EXPECT_EQ(check(R"({"claude_api_proxy_enabled":null})"), "base=http://127.0.0.1:9");
  // Not one JSON value within the first 64 KiB: an empty request, proxy on.
  EXPECT_EQ(check(R"({"claude_api_proxy_enabled":false,"pad":")" + std::string(70000, 'a') + "\"}"),
            "base=http://127.0.0.1:9");
  std::string before = calls();
  EXPECT_EQ(route_testing::call(handleSetupClaudeAuthCheck, "GET").status, 405);
  // An unchanged call log proves that the refused GET started no child.
  EXPECT_EQ(calls(), before);
}

}  // namespace claude_account_test
}  // namespace kavrino::runtimes
