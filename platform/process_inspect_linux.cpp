// Process inspection over /proc, and signals through pidfds.
//
// Start times come from field 22 of /proc/<pid>/stat (clock ticks after boot) plus the
// boot time, read once per process so that two readings of one process always agree even
// when the wall clock is stepped. Listeners of a port are the sockets in LISTEN state in
// /proc/net/tcp and tcp6 of this network namespace, matched to processes through their
// descriptor tables; whether one known socket still listens is asked of the kernel's socket
// diagnostics (netlink) instead, for that port's listeners alone.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "base/fs.h"
#include "base/process.h"
#include "base/process_group.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/process_inspect.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace kavrino::platform {
namespace {

constexpr size_t kProcFileLimit = 16 << 20;

std::string procPath(int pid, std::string_view name) { return fmt::format("/proc/{}/{}", pid, name); }

template <class Int>
bool parseDecimal(std::string_view s, Int& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A pidfd pins one process: a signal sent through it can only reach that process, even
// after its pid has been reused. -1 when the kernel has none (then kill() is used, right
// after the start-time check).
class Pidfd {
 public:
  explicit Pidfd(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), err_(fd_ < 0 ? errno : 0) {}
  ~Pidfd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;

  int fd() const { return fd_; }
  bool processGone() const { return fd_ < 0 && err_ == ESRCH; }

 private:
  int fd_;
  int err_;
};

base::Result<uint64_t> readBootTimeMicros() {
  auto text = base::readFile("/proc/stat", kProcFileLimit);
  if (!text) return base::fail(text.error());
  for (auto line : base::split(*text, '\n')) {
    if (!base::startsWith(line, "btime ")) continue;
    uint64_t secs = 0;
    if (parseDecimal(base::trimSpace(line.substr(6)), secs)) return secs * 1000000;
  }
  return base::fail("read /proc/stat: no btime line");
}

base::Result<uint64_t> bootTimeMicros() {
  static const base::Result<uint64_t> boot = readBootTimeMicros();
  return boot;
}

bool exitedState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

base::Result<processStartMicros> startMicros(const procStat& stat) {
  auto boot = bootTimeMicros();
  if (!boot) return base::fail(boot.error());
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return base::fail("clock ticks per second unknown");
  return *boot + stat.startTicks * 1000000 / static_cast<uint64_t>(ticksPerSecond);
}

template <class Fn>
void forEachPid(Fn&& fn) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    int pid = 0;
    if (parseDecimal(std::string_view(e->d_name), pid) && pid > 0) fn(pid);
  }
  ::closedir(dir);
}

// The first of inodes that the process holds among its descriptors; 0 for none.
uint64_t heldSocket(int pid, const std::unordered_set<uint64_t>& inodes) {
  std::string fdDir = procPath(pid, "fd");
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return 0;
  uint64_t found = 0;
  char link[64];
  while (found == 0) {
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    std::string_view target(link, static_cast<size_t>(n));
    if (!base::startsWith(target, "socket:[") || target.back() != ']') continue;
    uint64_t inode = 0;
    if (parseDecimal(target.substr(8, target.size() - 9), inode) && inodes.contains(inode)) found = inode;
  }
  ::closedir(dir);
  return found;
}

bool holdsSocket(int pid, const std::unordered_set<uint64_t>& inodes) { return heldSocket(pid, inodes) != 0; }

constexpr uint8_t kTcpListenState = 10;  // TCP_LISTEN in the kernel's state numbers

// The sockets of one address family that listen on the port in this network namespace, as
// the kernel's socket diagnostics report them. A dump asked for the LISTEN state alone walks
// only the listening sockets, filtered by port inside the kernel, so it costs in proportion
// to them rather than to every socket of the machine. nullopt when the kernel does not answer
// that way (no netlink, no diagnostics module).
std::optional<std::vector<listeningSocket>> diagnosedListeners(uint8_t family, int port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  base::UniqueFd held(fd);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListenState;
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::vector<listeningSocket> out;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Checked here too: a kernel that ignores the port filter lists every listener.
      if (m->idiag_state != kTcpListenState || ntohs(m->id.idiag_sport) != port) continue;
      out.push_back({m->idiag_inode, m->idiag_uid});
    }
  }
}

}  // namespace

base::Result<procStat> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields
  // start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return base::fail("malformed stat record");
  std::vector<std::string_view> fields;
  for (auto f : base::split(text.substr(close + 1), ' ')) {
    f = base::trimSpace(f);
    if (!f.empty()) fields.push_back(f);
  }
  // fields[0] is the state (field 3); the start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return base::fail("malformed stat record");
  procStat out;
  out.state = fields[0][0];
  if (!parseDecimal(fields[1], out.ppid) || !parseDecimal(fields[2], out.pgrp) ||
      !parseDecimal(fields[19], out.startTicks)) {
    return base::fail("malformed stat record");
  }
  return out;
}

// The blank-separated fields of each socket row of a /proc/net/tcp{,6} text; fn returns
// false to stop.
template <class Fn>
void forEachProcNetRow(std::string_view text, Fn fn) {
  bool header = true;
  for (auto line : base::split(text, '\n')) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (auto part : base::split(line, ' ')) {
      if (!part.empty()) f.push_back(part);
    }
    if (!fn(f)) return;
  }
}

std::vector<listeningSocket> parseListeningSockets(std::string_view text, int port) {
  constexpr std::string_view kListen = "0A";
  std::vector<listeningSocket> out;
  forEachProcNetRow(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 10 || f[3] != kListen) return true;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return true;
    std::string_view hex = f[1].substr(colon + 1);
    int localPort = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), localPort, 16);
    if (ec != std::errc() || localPort != port) return true;
    listeningSocket sock;
    if (parseDecimal(f[9], sock.inode) && sock.inode != 0 && parseDecimal(f[7], sock.uid)) out.push_back(sock);
    return true;
  });
  return out;
}

std::vector<uint64_t> parseListeningInodes(std::string_view text, int port) {
  std::vector<uint64_t> out;
  for (const auto& sock : parseListeningSockets(text, port)) out.push_back(sock.inode);
  return out;
}

base::Result<std::vector<portListener>> portListeners(const std::string& rawPort) {
  std::string port = base::trimSpaceCopy(rawPort);
  int portNum = 0;
  if (!parseDecimal(port, portNum) || portNum < 1 || portNum > 65535) {
    return base::fail(fmt::format("invalid port {}", base::goQuote(rawPort)));
  }
  std::vector<portListener> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::readFile(table, kProcFileLimit);
    if (!text) {
      if (std::string_view(table) == "/proc/net/tcp6" && text.error().sysErrno() == ENOENT) continue;
      return base::fail(text.error());
    }
    for (const auto& sock : parseListeningSockets(*text, portNum)) out.push_back({sock.uid, sock.inode, {}});
  }
  if (out.empty()) return out;
  const int self = ::getpid();
  forEachPid([&](int pid) {
    if (pid == self) return;
    for (auto& l : out) {
      if (holdsSocket(pid, {l.inode})) l.pids.push_back(pid);
    }
  });
  return out;
}

base::Result<std::vector<int>> listeningPIDsOnPort(const std::string& rawPort) {
  std::string port = base::trimSpaceCopy(rawPort);
  int portNum = 0;
  if (!parseDecimal(port, portNum) || portNum < 1 || portNum > 65535) {
    return base::fail(fmt::format("invalid port {}", base::goQuote(rawPort)));
  }
  std::unordered_set<uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::readFile(table, kProcFileLimit);
    if (!text) {
      // No tcp6 table means IPv6 is off: nothing can listen there.
      if (std::string_view(table) == "/proc/net/tcp6" && text.error().sysErrno() == ENOENT) continue;
      return base::fail(text.error());
    }
    for (uint64_t inode : parseListeningInodes(*text, portNum)) inodes.insert(inode);
  }
  std::vector<int> pids;
  if (inodes.empty()) return pids;
  const int self = ::getpid();
  forEachPid([&](int pid) {
    if (pid != self && holdsSocket(pid, inodes)) pids.push_back(pid);
  });
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::optional<uint64_t> processListenerInode(int pid, int port, uint32_t uid) {
  if (pid <= 0 || port < 1 || port > 65535) return std::nullopt;
  std::unordered_set<uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = base::readFile(table, kProcFileLimit)) {
      for (const auto& sock : parseListeningSockets(*text, port))
        if (sock.uid == uid) inodes.insert(sock.inode);
    }
  }
  if (inodes.empty()) return std::nullopt;
  if (uint64_t held = heldSocket(pid, inodes)) return held;
  return std::nullopt;
}

bool processHoldsListener(int pid, int port, uint32_t uid) { return processListenerInode(pid, port, uid).has_value(); }

bool processHoldsSocket(int pid, uint64_t inode) { return pid > 0 && inode != 0 && holdsSocket(pid, {inode}); }

std::optional<bool> socketListensOn(uint64_t inode, int port, uint32_t uid) {
  if (inode == 0 || port < 1 || port > 65535) return false;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    auto listeners = diagnosedListeners(family, port);
    if (!listeners) return std::nullopt;
    for (const auto& l : *listeners)
      if (l.inode == inode) return l.uid == uid;
  }
  return false;
}

std::optional<std::string> procNetAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  int port = 0;
  std::string_view portText = address.substr(colon + 1);
  if (!parseDecimal(portText, port) || port < 0 || port > 65535) return std::nullopt;
  std::string out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) != 1) return std::nullopt;
    uint32_t words[4];
    std::memcpy(words, &a, sizeof words);
    for (uint32_t w : words) out += fmt::format("{:08X}", w);
  } else {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    out = fmt::format("{:08X}", a.s_addr);
  }
  return out + fmt::format(":{:04X}", port);
}

std::optional<uint32_t> parseSocketOwnerUID(std::string_view text, std::string_view localHex,
                                            std::string_view remoteHex) {
  std::optional<uint32_t> found;
  forEachProcNetRow(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 8 || !base::equalFoldAscii(f[1], localHex) || !base::equalFoldAscii(f[2], remoteHex)) return true;
    uint32_t uid = 0;
    if (parseDecimal(f[7], uid)) found = uid;
    return !found;
  });
  return found;
}

base::Result<uint32_t> loopbackPeerUID(const std::string& local, const std::string& remote) {
  auto ours = procNetAddress(local);
  auto theirs = procNetAddress(remote);
  if (!ours || !theirs) return base::fail(fmt::format("not a literal address pair: {} {}", local, remote));
  // The peer's socket has our remote address as its own.
  const char* table = base::startsWith(remote, "[") ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto text = base::readFile(table, kProcFileLimit);
  if (!text) return base::fail(text.error());
  if (auto uid = parseSocketOwnerUID(*text, *theirs, *ours)) return *uid;
  return base::fail(fmt::format("no socket {} connected to {}", remote, local));
}

base::Result<std::string> processExecutablePath(int pid) {
  std::string link = procPath(pid, "exe");
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return base::fail(base::errnoError("readlink " + link, errno));
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (base::endsWith(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

base::Result<std::vector<std::string>> processCommandLine(int pid) {
  auto data = base::readFile(procPath(pid, "cmdline"), kProcFileLimit);
  if (!data) return base::fail(data.error());
  return splitNulSeparated(*data);
}

base::Result<std::vector<std::string>> processEnvironment(int pid) {
  auto data = base::readFile(procPath(pid, "environ"), kProcFileLimit);
  if (!data) return base::fail(data.error());
  return splitNulSeparated(*data);
}

base::Result<std::vector<int>> processesWithExecutable(const std::string& path) {
  std::vector<int> pids;
  const int self = ::getpid();
  forEachPid([&](int pid) {
    if (pid == self) return;
    auto exe = processExecutablePath(pid);
    if (exe && sameExecutablePath(*exe, path)) pids.push_back(pid);
  });
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Result<processStartMicros> processStartTime(int pid) {
  if (pid <= 0) return base::fail(errProcessGone());
  auto text = base::readFile(procPath(pid, "stat"), kProcFileLimit);
  if (!text) {
    int err = text.error().sysErrno();
    if (err == ENOENT || err == ESRCH || !processAlive(pid)) return base::fail(errProcessGone());
    return base::fail(text.error());
  }
  auto stat = parseProcStat(*text);
  if (!stat) return base::fail(base::wrap(stat.error(), procPath(pid, "stat")));
  if (exitedState(stat->state)) return base::fail(errProcessGone());
  return startMicros(*stat);
}

std::vector<descendantProcess> processDescendants(int root) {
  std::vector<descendantProcess> out;
  if (root <= 0) return out;
  struct entry {
    int pid;
    procStat stat;
  };
  std::vector<entry> all;
  forEachPid([&](int pid) {
    auto text = base::readFile(procPath(pid, "stat"), kProcFileLimit);
    if (!text) return;
    auto stat = parseProcStat(*text);
    if (stat && !exitedState(stat->state)) all.push_back({pid, *stat});
  });
  // Breadth first from root; a pid is taken once, so a loop in stale records cannot spin.
  std::vector<int> parents{root};
  std::unordered_set<int> taken{root};
  while (!parents.empty()) {
    std::vector<int> next;
    for (const auto& e : all) {
      if (taken.count(e.pid) || std::find(parents.begin(), parents.end(), e.stat.ppid) == parents.end()) continue;
      auto start = startMicros(e.stat);
      if (!start) continue;
      taken.insert(e.pid);
      next.push_back(e.pid);
      out.push_back({e.pid, e.stat.pgrp, *start});
    }
    parents = std::move(next);
  }
  return out;
}

bool processAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // Signal 0 still reaches a zombie, which has exited all the same.
  auto text = base::readFile(procPath(pid, "stat"), kProcFileLimit);
  if (!text) return true;
  auto stat = parseProcStat(*text);
  return !stat || !exitedState(stat->state);
}

bool processRunningAs(int pid, std::string_view needle) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  auto text = base::readFile(procPath(pid, "stat"), kProcFileLimit);
  if (!text) return false;
  auto stat = parseProcStat(*text);
  if (!stat || exitedState(stat->state)) return false;
  size_t open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  return base::toLowerAscii(text->substr(open + 1, close - open - 1)).find(base::toLowerAscii(needle)) !=
         std::string::npos;
}

namespace {

// The signal to pid (and first to the group it leads, when wholeGroup), only while pid is
// still the process that started at expected.
base::Status signalSame(int pid, processStartMicros expected, int signo, bool wholeGroup) {
  if (pid <= 0) return base::fail(fmt::format("refusing to signal pid {}", pid));
  // Open the handle first, then check: a matching start time read after the handle was
  // opened proves that the handle holds the process that was judged, and a signal sent
  // through it reaches that process or none (the handle does not keep its number from
  // being reused once it has ended).
  Pidfd handle(pid);
  if (handle.processGone()) return base::fail(errProcessGone());
  const std::string sig = base::goSignalName(signo);
  auto start = processStartTime(pid);
  if (!start) {
    if (start.error().is(errProcessGone())) return base::fail(start.error());
    return base::fail(base::wrap(start.error(), fmt::format("pid {} start time unreadable before {}", pid, sig)));
  }
  if (*start != expected) return base::fail(base::wrap(errPIDReused(), fmt::format("pid {} before {}", pid, sig)));
  if (wholeGroup) {
    // Not killpg: the leader may be reaped by its own parent at any moment, and then the
    // number can name a stranger's group. Each member is signalled through its own handle,
    // and only while the leader is seen alive after the member's record was read.
    auto leaderAlive = [&] {
      if (handle.fd() < 0) {
        auto now = processStartTime(pid);
        return now && *now == expected;
      }
      pollfd p{handle.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    };
    (void)base::signalGroupMembersWhile(pid, leaderAlive, signo);
  }
  long rc = handle.fd() >= 0 ? ::syscall(SYS_pidfd_send_signal, handle.fd(), signo, nullptr, 0) : ::kill(pid, signo);
  if (rc == 0) return {};
  int err = errno;
  if (err == ESRCH) return base::fail(errProcessGone());
  return base::fail(base::errnoError(fmt::format("{} pid={}", sig, pid), err));
}

}  // namespace

base::Status signalIfSame(int pid, processStartMicros expected, int signo) {
  return signalSame(pid, expected, signo, false);
}

void killDescendants(const std::vector<descendantProcess>& list) {
  for (const auto& d : list) (void)signalSame(d.pid, d.start, SIGKILL, d.pgrp == d.pid);
}

bool waitSameProcessExit(int pid, processStartMicros expected, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Pidfd handle(pid);
  if (handle.processGone()) return true;
  if (handle.fd() >= 0) {
    auto start = processStartTime(pid);
    if (!start && start.error().is(errProcessGone())) return true;
    if (start && *start != expected) return true;
    if (start) {
      // The handle holds the judged process: it turns readable when that process exits.
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{handle.fd(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) break;
      }
    }
  }
  while (processAlive(pid)) {
    auto start = processStartTime(pid);
    if (!start && start.error().is(errProcessGone())) return true;
    if (start && *start != expected) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace kavrino::platform
