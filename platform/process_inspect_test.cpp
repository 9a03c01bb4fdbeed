#include "platform/process_inspect.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavrino::platform {
namespace process_inspect_test {

using namespace std::chrono_literals;

// A child process that is always ended and reaped, also when an assertion fails.
struct Child {
  pid_t pid = -1;
  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Waits for the exit (reaps) and returns the wait status.
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  // Waits until the child has exited but leaves it a zombie.
  void waitZombie() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
};

Child spawn(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, a.data(), e.data());
  EXPECT_EQ(rc, 0) << argv[0];
  // The parent resumes before the new program has set up its argument block (up to 30 s on
  // a loaded machine).
  for (int i = 0; rc == 0 && i < 15000; ++i) {
    auto args = processCommandLine(pid);
    if (args && !args->empty()) break;
    std::this_thread::sleep_for(2ms);
  }
  return Child(rc == 0 ? pid : -1);
}

Child sleeper() { return spawn({"/bin/sleep", "30"}); }

// sh has made sure TERM is ignored once the marker file exists.
Child termIgnoringSleeper(const std::string& marker) {
  return spawn({"/bin/sh", "-c", "trap '' TERM; : > " + marker + "; exec /bin/sleep 30"});
}

void waitForFile(const std::string& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
}

int listenOn(int family, const sockaddr* addr, socklen_t len) {
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(s, addr, len) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A loopback listener on a port from the kernel; IPv6 on the same port when possible.
struct Listener {
  int v4 = -1;
  int v6 = -1;
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4 = listenOn(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    v6 = listenOn(AF_INET6, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  ~Listener() {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
};

// A child that shares the listener's sockets (inherited descriptors) until it is ended.
Child forkHolder(const Listener&) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the sockets came with the fork.
    for (;;) ::pause();
  }
  return Child(pid);
}

TEST(ProcStat, ParsesStateAndStartTime) {
  std::string rest = " 7 9 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 123456 1000 10 18446744073709551615";
  auto plain = parseProcStat("42 (sleep) S" + rest);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->ppid, 7);
  EXPECT_EQ(plain->pgrp, 9);
  EXPECT_EQ(plain->startTicks, 123456u);
  // A command name may hold blanks and parentheses of its own.
  auto tricky = parseProcStat("42 (a) Z (b c) Z" + rest);
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->state, 'Z');
  EXPECT_EQ(tricky->startTicks, 123456u);
  EXPECT_FALSE(parseProcStat("42 (sleep"));
  EXPECT_FALSE(parseProcStat("42 (sleep) S 1 2"));
}

TEST(ProcNet, ListeningInodesOfOnePort) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
      "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 444 1 0\n";
  EXPECT_EQ(parseListeningInodes(tcp, 8080), std::vector<uint64_t>{111});
  EXPECT_EQ(parseListeningInodes(tcp, 8081), std::vector<uint64_t>{333});
  EXPECT_EQ(parseListeningInodes(tcp6, 8080), std::vector<uint64_t>{444});
  EXPECT_TRUE(parseListeningInodes(tcp, 9).empty());
  // The owner of each listening socket, for telling this user's listeners from others'.
  auto owned = parseListeningSockets(tcp, 8081);
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].inode, 333u);
  EXPECT_EQ(owned[0].uid, 1000u);
}

TEST(NulSeparated, LastEntryWithoutTerminator) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitNulSeparated(std::string("/a/b\0mcp\0", 9)), (V{"/a/b", "mcp"}));
  EXPECT_EQ(splitNulSeparated(std::string("/a/b\0mcp", 8)), (V{"/a/b", "mcp"}));
  EXPECT_EQ(splitNulSeparated(std::string("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_TRUE(splitNulSeparated("").empty());
}

TEST(ListeningPIDs, FindsOtherProcessesNeverThisOne) {
  Listener l;
  ASSERT_GT(l.port, 0);
  // Only this process holds the sockets: nothing to report.
  auto none = listeningPIDsOnPort(std::to_string(l.port));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // A child holding the same sockets (IPv4 and IPv6) is reported once.
  Child holder = forkHolder(l);
  auto pids = listeningPIDsOnPort(" " + std::to_string(l.port) + " ");
  ASSERT_TRUE(pids) << pids.error().text();
  EXPECT_EQ(*pids, std::vector<int>{holder.pid});

  for (std::string bad : {"", "http", "0", "70000", "-1"}) {
    auto r = listeningPIDsOnPort(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("invalid port"), std::string::npos);
  }
}

TEST(ListeningPIDs, HolderOfAListenerByPidPortAndOwner) {
  Listener l;
  ASSERT_GT(l.port, 0);
  Child holder = forkHolder(l);
  Child other = sleeper();  // the listener is close-on-exec: not passed on
  const uint32_t uid = ::getuid();
  EXPECT_TRUE(processHoldsListener(holder.pid, l.port, uid));
  EXPECT_TRUE(processHoldsListener(::getpid(), l.port, uid));
  EXPECT_FALSE(processHoldsListener(other.pid, l.port, uid));
  EXPECT_FALSE(processHoldsListener(holder.pid, l.port, uid + 1));  // made by another account
  EXPECT_FALSE(processHoldsListener(holder.pid, 0, uid));

  // The inode names the socket itself: whoever still holds it, and nobody once it is closed.
  auto inode = processListenerInode(holder.pid, l.port, uid);
  ASSERT_TRUE(inode);
  EXPECT_TRUE(processHoldsSocket(holder.pid, *inode));
  EXPECT_FALSE(processHoldsSocket(other.pid, *inode));
  EXPECT_FALSE(processListenerInode(other.pid, l.port, uid));
  EXPECT_FALSE(processListenerInode(holder.pid, l.port, uid + 1));
  const int gone = holder.pid;
  ::kill(gone, SIGKILL);
  holder.reap();
  EXPECT_FALSE(processHoldsSocket(gone, *inode));
}

// A listening socket that is shut down stays open under the same inode but leaves LISTEN
// and gives its kernel-chosen port up; listening again takes a fresh port.
TEST(ListeningPIDs, AShutDownListenerNoLongerListensThoughItIsStillHeld) {
  Listener l;
  ASSERT_GT(l.port, 0);
  const uint32_t uid = ::getuid();
  struct stat st{};
  ASSERT_EQ(::fstat(l.v4, &st), 0);
  const uint64_t inode = st.st_ino;
  ASSERT_EQ(socketListensOn(inode, l.port, uid), std::optional<bool>(true));
  EXPECT_EQ(socketListensOn(inode, l.port, uid + 1), std::optional<bool>(false));
  EXPECT_EQ(socketListensOn(inode, l.port == 65535 ? 1 : l.port + 1, uid), std::optional<bool>(false));
  if (l.v6 >= 0) {
    ASSERT_EQ(::fstat(l.v6, &st), 0);
    EXPECT_EQ(socketListensOn(st.st_ino, l.port, uid), std::optional<bool>(true));
  }

  ASSERT_EQ(::shutdown(l.v4, SHUT_RD), 0);
  EXPECT_TRUE(processHoldsSocket(::getpid(), inode));
  EXPECT_EQ(socketListensOn(inode, l.port, uid), std::optional<bool>(false));
  ASSERT_EQ(::listen(l.v4, 4), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l.v4, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int elsewhere = ntohs(a.sin_port);
  EXPECT_EQ(socketListensOn(inode, elsewhere, uid), std::optional<bool>(true));
  // The kernel picks the fresh port at random: it is the old one only by rare chance.
  if (elsewhere != l.port) {
    EXPECT_EQ(socketListensOn(inode, l.port, uid), std::optional<bool>(false));
  }
}

TEST(ProcessFacts, OfARunningChild) {
  Child c = spawn({"/bin/sleep", "30"}, {"KAVRINO_MARK=a b", "PATH=/usr/bin"});
  auto args = processCommandLine(c.pid);
  ASSERT_TRUE(args) << args.error().text();
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sleep", "30"}));
  auto env = processEnvironment(c.pid);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"KAVRINO_MARK=a b", "PATH=/usr/bin"}));
  auto exe = processExecutablePath(c.pid);
  ASSERT_TRUE(exe);
  EXPECT_TRUE(sameExecutablePath(*exe, "/bin/sleep")) << *exe;
  auto same = processesWithExecutable("/bin/sleep");
  ASSERT_TRUE(same);
  EXPECT_NE(std::find(same->begin(), same->end(), c.pid), same->end());

  auto first = processStartTime(c.pid);
  auto second = processStartTime(c.pid);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_GT(*first, 1'500'000'000ull * 1'000'000);
  EXPECT_TRUE(processAlive(c.pid));
}

TEST(ProcessFacts, ReplacedExecutableKeepsItsPath) {
  // An update renames a new file over the running one; the process is still judged by
  // the path it was started from.
  std::string dir =
      (std::filesystem::path(::testing::TempDir()) / ("replaced-" + std::to_string(::getpid()))).lexically_normal();
  std::filesystem::create_directories(dir);
  std::string exe = dir + "/kavrino-ruroz";
  std::filesystem::copy_file("/bin/sleep", exe);
  Child c = spawn({exe, "30"});
  ASSERT_GT(c.pid, 0);
  std::filesystem::copy_file("/bin/sleep", exe + ".new");
  std::filesystem::rename(exe + ".new", exe);
  auto got = processExecutablePath(c.pid);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, exe);
  std::filesystem::remove_all(dir);
}

TEST(ProcessFacts, ExitedProcessIsGone) {
  Child c = sleeper();
  ASSERT_GT(c.pid, 0);
  ::kill(c.pid, SIGKILL);
  c.waitZombie();
  // Not reaped yet: signal 0 still reaches it, but it has exited.
  EXPECT_FALSE(processAlive(c.pid));
  auto zombie = processStartTime(c.pid);
  ASSERT_FALSE(zombie);
  EXPECT_TRUE(zombie.error().is(errProcessGone()));
  int pid = c.pid;
  c.reap();
  EXPECT_FALSE(processAlive(pid));
  EXPECT_TRUE(processStartTime(pid).error().is(errProcessGone()));
  EXPECT_TRUE(signalIfSame(pid, 1, SIGTERM).error().is(errProcessGone()));
  EXPECT_TRUE(waitSameProcessExit(pid, 1, 0ms));
  EXPECT_TRUE(terminateProcessGracefully(pid, 1, 10ms));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
}

TEST(ProcessFacts, RunningAsMatchesCommandNameAndSkipsZombies) {
  Child c = sleeper();
  ASSERT_GT(c.pid, 0);
  EXPECT_TRUE(processRunningAs(c.pid, "SLEEP"));
  EXPECT_FALSE(processRunningAs(c.pid, "blender"));
  ::kill(c.pid, SIGKILL);
  c.waitZombie();
  EXPECT_FALSE(processRunningAs(c.pid, "sleep"));
  int pid = c.pid;
  c.reap();
  EXPECT_FALSE(processRunningAs(pid, "sleep"));
  EXPECT_FALSE(processRunningAs(0, "sleep"));
}

TEST(ProcessFacts, AliveWhenOwnedByAnotherUser) {
  if (::geteuid() != 0) {
    struct stat st {};
    if (::stat("/proc/1", &st) != 0 || st.st_uid == ::geteuid()) GTEST_SKIP() << "no process of another user";
    EXPECT_TRUE(processAlive(1));
    return;
  }
  // As root every signal is allowed: ask from a child that has given up root.
  Child me = sleeper();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(processAlive(me.pid) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(VerifiedSignal, NeverReachesAnotherStartTime) {
  Child c = sleeper();
  auto start = processStartTime(c.pid);
  ASSERT_TRUE(start);
  auto refused = signalIfSame(c.pid, *start + 1, SIGTERM);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errPIDReused()));
  EXPECT_EQ(refused.error().text(),
            "pid " + std::to_string(c.pid) +
                " before terminated: pid now belongs to a different process (start time changed); not signalling it");
  EXPECT_FALSE(waitSameProcessExit(c.pid, *start, 100ms));
  EXPECT_TRUE(processAlive(c.pid));
  // A different expected start time means that the judged process is already gone.
  EXPECT_TRUE(waitSameProcessExit(c.pid, *start + 1, 0ms));
  EXPECT_FALSE(signalIfSame(0, 0, SIGTERM));
}

TEST(GracefulTermination, TermThenKill) {
  struct Case {
    const char* name;
    bool ignoresTerm;
    int endedBy;
    // The grace runs out only where TERM is ignored; a loaded machine may take a while to
    // let the other process die of it.
    std::chrono::milliseconds grace;
  };
  for (const Case& tc : {Case{"honours SIGTERM", false, SIGTERM, 30s}, Case{"ignores SIGTERM", true, SIGKILL, 300ms}}) {
    SCOPED_TRACE(tc.name);
    std::string marker = ::testing::TempDir() + "/term-" + std::to_string(::getpid()) + "-" + tc.name[0];
    std::filesystem::remove(marker);
    Child c = tc.ignoresTerm ? termIgnoringSleeper(marker) : sleeper();
    if (tc.ignoresTerm) waitForFile(marker);
    auto start = processStartTime(c.pid);
    ASSERT_TRUE(start);
    auto done = terminateProcessGracefully(c.pid, *start, tc.grace);
    EXPECT_TRUE(done) << done.error().text();
    int status = c.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), tc.endedBy);
    std::filesystem::remove(marker);
  }
}

TEST(SameExecutable, ComparesFilesNotSpellings) {
  std::string dir = ::testing::TempDir() + "/same-exe-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/sub");
  std::string file = dir + "/kavrino-ruroz";
  { std::ofstream(file) << "x"; }
  std::filesystem::create_symlink(file, dir + "/link");
  { std::ofstream(dir + "/other") << "x"; }
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {file, file, true},
      {file, dir + "/link", true},
      {" " + file + " ", dir + "/sub/../kavrino-ruroz", true},
      {file, dir + "/other", false},
      // Letter case makes another file on this file system (or none).
      {file, dir + "/KAVRINO-RUROZ", false},
      {file, "", false},
      {"", "", false},
      {"  ", file, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameExecutablePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrino::platform

namespace kavrino::platform {

TEST(LoopbackPeer, OwnerOfTheOtherEndIsThisUser) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  auto text = [](int fd, bool peer) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (peer) ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &l);
    else ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  };
  auto uid = loopbackPeerUID(text(accepted, false), text(accepted, true));
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, ::getuid());
  // A peer address nobody is connected from is not guessed.
  EXPECT_FALSE(loopbackPeerUID(text(accepted, false), "127.0.0.1:1"));
  ::close(client);
  ::close(accepted);
  ::close(server);
}

TEST(LoopbackPeer, KernelAddressForms) {
  EXPECT_EQ(procNetAddress("127.0.0.1:5000").value_or(""), "0100007F:1388");
  EXPECT_EQ(procNetAddress("[::1]:80").value_or(""), "000000000000000000000000" + fmt::format("{:08X}", htonl(1)) + ":0050");
  EXPECT_FALSE(procNetAddress("localhost:80"));
  EXPECT_FALSE(procNetAddress("127.0.0.1"));
}

}  // namespace kavrino::platform
