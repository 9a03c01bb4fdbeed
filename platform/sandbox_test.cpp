/*
 * Checks the sandbox against the real kernel by confining forked children, since confinement
 * cannot be undone in the test process itself. Children report through exit codes and, for the
 * table of operations, one byte per case through a pipe that the parent compares with the expected
 * answers. A second test reads interpreters from system files.
 */
#include "platform/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace kavrino::platform {
namespace sandbox_test {

// Runs body in a forked child (one thread, as confineSelf needs) confined by policy; the
// child's exit code is the body's answer, 100 + step when confining failed.
int inConfinedChild(const SandboxPolicy& policy, const std::function<int()>& body) {
  // The child leaves through _exit on both paths, so it never returns into the test runner or runs
  // the parent's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (auto f = confineSelf(policy)) {
      ::_exit(f->step == "landlock" ? 101 : 100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 stands for a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(PlatformSandbox, ConfinedChildReachesOnlyWhatThePolicyAllows) {
  // Without Landlock confineSelf fails by design, so there would be nothing to check.
  if (landlockABI() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  char tmpl[] = "/tmp/sandbox-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/rw");
  std::filesystem::create_directories(dir + "/ro");
  std::filesystem::create_directories(dir + "/none");
  std::ofstream(dir + "/ro/f") << "x";
  std::ofstream(dir + "/none/f") << "x";

  SandboxPolicy policy;
  // The missing folder checks that absent paths are skipped. /usr is readable but not executable,
  // which the exec case depends on.
  policy.read = {dir + "/ro", "/usr", "/proc", dir + "/missing"};
  policy.write = {dir + "/rw"};
  // Table order is the order of the answer bytes. Landlock does not govern stat, so that case is
  // expected to succeed even outside the policy.
  struct Case {
    const char* what;
    std::function<bool()> allowed;  // true when the operation succeeded
    bool want;
  } cases[] = {
      {"write in rw", [&] { return ::open((dir + "/rw/new").c_str(), O_CREAT | O_WRONLY, 0600) >= 0; }, true},
      {"read in ro", [&] { return ::open((dir + "/ro/f").c_str(), O_RDONLY) >= 0; }, true},
      {"write in ro", [&] { return ::open((dir + "/ro/g").c_str(), O_CREAT | O_WRONLY, 0600) >= 0; }, false},
      {"read elsewhere", [&] { return ::open((dir + "/none/f").c_str(), O_RDONLY) >= 0; }, false},
      {"stat elsewhere", [&] { struct stat st; return ::stat((dir + "/none/f").c_str(), &st) == 0; }, true},
      // /usr/bin/false exits 1, which reads as "allowed" should the exec go through.
      {"exec", [] { ::execl("/usr/bin/false", "false", nullptr); return false; }, false},
      {"unix socket", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0; }, false},
      {"netlink socket", [] { return ::socket(AF_NETLINK, SOCK_RAW, 0) >= 0; }, false},
      {"tcp connect", [] {
         // Creating the socket is permitted; connecting must fail, since the new namespace's
         // loopback is down and Landlock from ABI 4 on also refuses TCP.
         int s = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(80);
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
       }, false},
      {"unshare", [] { return ::unshare(CLONE_NEWUSER) == 0; }, false},
      {"fork", [] {
         // A confined program must still be able to start children: a plain fork carries no
         // namespace flags, so the filter lets it through.
         pid_t p = ::fork();
         if (p == 0) ::_exit(0);
         int st = 0;
         return p > 0 && ::waitpid(p, &st, 0) == p;
       }, true},
  };
  // One confined child answers every case through a pipe (a netns per child is slow).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the pipe's write end open in the child, which would otherwise lose its way to answer.
  policy.keepFdsBelow = fds[1] + 1;
  int code = inConfinedChild(policy, [&] {
    for (const auto& c : cases) {
      char answer = c.allowed() ? '1' : '0';
      if (::write(fds[1], &answer, 1) != 1) return 2;
    }
    return 0;
  });
  ::close(fds[1]);
  // 101 points to Landlock, 100 to another step, and 2 to a failed write to the pipe.
  ASSERT_EQ(code, 0) << "confining failed (" << code << ")";
  std::string answers(std::size(cases), '?');
  // The child has exited by now, so its 11 bytes are already in the pipe and one read takes them
  // all.
  ASSERT_EQ(::read(fds[0], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
  ::close(fds[0]);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].want ? '1' : '0') << cases[i].what;
  policy.keepFdsBelow = 5;
  // Descriptors from keepFdsBelow up are closed; lower ones stay.
  int extra = ::open("/dev/null", O_RDONLY);
  // Duplicated to 20 or higher, because the number open returned may lie below the limit of 5.
  int high = ::fcntl(extra, F_DUPFD, 20);
  // 1 for the high descriptor being closed plus 2 for stderr still being open gives 3.
  EXPECT_EQ(inConfinedChild(policy, [&] { return (::fcntl(high, F_GETFD) == -1 ? 1 : 0) + (::fcntl(2, F_GETFD) != -1 ? 2 : 0); }), 3);
  ::close(extra);
  ::close(high);
  std::filesystem::remove_all(dir);
}

TEST(PlatformSandbox, ElfInterpreterOfAProgram) {
  EXPECT_FALSE(elfInterpreter("/usr/bin/true").empty());
  // A text file fails either the header read or the magic check.
  EXPECT_EQ(elfInterpreter("/etc/hostname"), "");
  EXPECT_EQ(elfInterpreter("/nonexistent"), "");
}

}  // namespace sandbox_test
}  // namespace kavrino::platform
