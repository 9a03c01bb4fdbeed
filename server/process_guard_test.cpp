#include "server/process_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "server/fakes_test.h"

namespace kavrino::server {
namespace process_guard_test {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(TerminateVerifiedPID, RefusesWhatItCannotProve) {
  FakeProcessOps ops;
  ops.procs[7].start = 500;
  ops.procs[8].startError = base::Error("permission denied");
  ops.procs[9].start = 501;
  struct Case {
    int pid;
    std::string wantError;  // empty: success
  };
  const int self = ::getpid();
  const Case cases[] = {
      {0, "refusing to terminate pid 0"},
      {-4, "refusing to terminate pid -4"},
      {self, "refusing to terminate pid " + std::to_string(self)},
      {8, "refusing to terminate pid 8: start time unreadable: permission denied"},
      {9,
       "refusing to terminate pid 9: pid now belongs to a different process (start time changed); not signalling it"},
      {1234, ""},  // already gone: nothing to end
  };
  for (const auto& c : cases) {
    auto s = terminateVerifiedPID(ops, c.pid, 500, "test");
    if (c.wantError.empty()) {
      EXPECT_TRUE(s) << c.pid;
    } else {
      ASSERT_FALSE(s) << c.pid;
      EXPECT_EQ(s.error().text(), c.wantError);
    }
  }
  EXPECT_TRUE(terminateVerifiedPID(ops, 9, 500, "t").error().is(platform::errPIDReused()));
  EXPECT_TRUE(ops.terminated().empty());

  LogCapture log;
  ASSERT_TRUE(terminateVerifiedPID(ops, 7, 500, "stale listener on port 4321"));
  ASSERT_EQ(ops.terminated().size(), 1u);
  EXPECT_EQ(ops.terminated()[0].pid, 7);
  EXPECT_EQ(ops.terminated()[0].expected, 500u);
  EXPECT_EQ(ops.terminated()[0].grace, 3000ms);
  EXPECT_TRUE(
      log.has("[PROCESS-GUARD] terminating pid 7 (stale listener on port 4321): SIGTERM, then SIGKILL after grace"));
}

TEST(TerminateVerifiedPID, EndsARealProcessOnlyWithItsStartTime) {
  char arg0[] = "/bin/sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, arg0, nullptr, nullptr, argv, envp), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  platform::realProcessOps ops;
  auto start = ops.startTime(pid);
  ASSERT_TRUE(start);

  auto refused = terminateVerifiedPID(ops, pid, *start - 1, "wrong start");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(platform::errPIDReused()));
  EXPECT_TRUE(platform::processAlive(pid));

  ASSERT_TRUE(terminateVerifiedPID(ops, pid, *start, "test"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ExternalMCPCommandLine, Table) {
  using V = std::vector<std::string>;
  const std::pair<V, bool> cases[] = {
      {{"/a/b", "mcp"}, true},
      {{"/a/b", " mcp "}, true},
      {{"/a/b", "/work", "--kavrino-external-mcp"}, true},
      {{"/a/b", "x", " --kavrino-external-mcp "}, true},
      {{"mcp"}, false},
      {{"/a/b", "MCP"}, false},
      {{"/a/b", "x", "mcp"}, false},
      {{}, false},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(isExternalMCPCommandLine(args), want) << args.size();
}

TEST(RedactCommandLine, KeepsSecretsOutOfLogs) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"/x/kavrino-ruroz"}, {"/x/kavrino-ruroz"}},
      {{"/x/kavrino-ruroz", "mcp", "kavrino_abcdef1234", "/work", "chat-1", "--kavrino-external-mcp"},
       {"/x/kavrino-ruroz", "mcp", "<redacted>", "<redacted>", "<redacted>", "<redacted>"}},
      {{"/usr/bin/python3", "-m", "http.server", "8000"}, {"/usr/bin/python3", "-m", "http.server", "8000"}},
      {{"/bin/tool", "kavrino_abcdef1234", "/tmp/file.txt"}, {"/bin/tool", "<redacted>", "/tmp/file.txt"}},
      {{"/bin/tool", "--token", "s3cr3t", "--verbose"}, {"/bin/tool", "--token", "<redacted>", "--verbose"}},
      {{"/bin/tool", "--api-key=abc", "--port=80"}, {"/bin/tool", "--api-key=<redacted>", "--port=80"}},
      {{"/bin/tool", "--session=0123456789abcdef0123456789abcdef"}, {"/bin/tool", "--session=<redacted>"}},
      {{"/bin/tool", "ghp_16C7e42F292c6912E7710c838347Ae178B4a"}, {"/bin/tool", "<redacted>"}},
      {{"/bin/tool", "--helper"}, {"/bin/tool", "--helper"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactCommandLineForLog(in), want) << in.back();
}

TEST(UserDataFromEnvironment, SameRuleAsThisProcess) {
  using V = std::vector<std::string>;
  const std::pair<V, std::string> cases[] = {
      {{"KAVRINO_USERDATA= /data/ud ", "HOME=/home/u"}, "/data/ud"},
      {{"KAVRINO_USERDATA=", "XDG_CONFIG_HOME=/cfg", "HOME=/home/u"}, "/cfg/kavrino"},
      {{"HOME=/home/u"}, "/home/u/.config/kavrino"},
      {{"KAVRINO_USERDATA_X=/no", "HOME=/home/u"}, "/home/u/.config/kavrino"},
      // The first of repeated entries wins, as for getenv.
      {{"KAVRINO_USERDATA=/first", "KAVRINO_USERDATA=/second"}, "/first"},
      {{"PATH=/bin"}, ""},
  };
  for (const auto& [env, want] : cases) EXPECT_EQ(userDataDirFromEnvironment(env), want) << env[0];
}

}  // namespace
}  // namespace kavrino::server
