// Looking at other processes of the machine (who listens on a port, which executable a
// process runs, with which arguments and environment, since when) and ending one only
// while it is provably the process that was judged.
//
// A process is identified by its pid together with its kernel start time. Every signal
// is sent only after the start time has been read again and found equal, through a
// handle that pins the process (a pidfd where the kernel has one), so a pid that was
// freed and given to another program in between is never signalled.
//
// Everything here is stateless and may run on any task at the same time. Failures are
// returned as errors; nothing here retries except the wait for a process to exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::platform {

// Microseconds since the Unix epoch at which the kernel started the process. Two
// readings of one process are equal; a reused pid reads differently.
using processStartMicros = uint64_t;

// Sentinels, matched with Error::is() also when wrapped.
// "process no longer exists": the process has exited (a zombie counts as exited) or the
// kernel has no process with that id.
const base::Error& errProcessGone();
// "pid now belongs to a different process (start time changed); not signalling it"
const base::Error& errPIDReused();

// Pids with a TCP socket listening on the port (IPv4 or IPv6), without duplicates, in
// ascending order, never this process. No listener is an empty list. Sockets of
// processes that this user may not inspect are not seen.
base::Result<std::vector<int>> listeningPIDsOnPort(const std::string& port);
// Every TCP socket listening on the port (IPv4 or IPv6, any address), with the uid that
// owns it and the pids (never this process) that hold it. The uid comes from the kernel's
// socket table and is known for every account; the pids only for processes this user may
// inspect, so pids is empty for another account's socket unless running as root.
struct portListener {
  uint32_t uid = 0;
  uint64_t inode = 0;
  std::vector<int> pids;
};
base::Result<std::vector<portListener>> portListeners(const std::string& port);
// The executable the kernel started for the pid. A file that was replaced or removed
// since is reported by the path it was started from.
base::Result<std::string> processExecutablePath(int pid);
// The argument list, program name first.
base::Result<std::vector<std::string>> processCommandLine(int pid);
// The environment the process was started with, as "NAME=value" entries.
base::Result<std::vector<std::string>> processEnvironment(int pid);
// The owner uid of the loopback TCP socket at the other end of a connection: local and
// remote are this side's addresses ("127.0.0.1:5000", "[::1]:5000"), so the peer's socket
// is the one whose own address is remote and whose peer is local. Fails when the kernel's
// tables show no such socket.
base::Result<uint32_t> loopbackPeerUID(const std::string& local, const std::string& remote);
// The uid in a /proc/net/tcp{,6} text of the socket with these addresses in the kernel's
// hexadecimal form; nullopt when no line matches.
std::optional<uint32_t> parseSocketOwnerUID(std::string_view text, std::string_view localHex, std::string_view remoteHex);
// "127.0.0.1:5000" or "[::1]:5000" in the kernel's form ("0100007F:1388"); nullopt when it
// is no literal address with a port.
std::optional<std::string> procNetAddress(std::string_view address);

// Pids (never this process) whose executable is the same file as path.
base::Result<std::vector<int>> processesWithExecutable(const std::string& path);
// errProcessGone() when the process has exited.
base::Result<processStartMicros> processStartTime(int pid);
// True while the process exists and has not exited, also when it belongs to another
// user (signal 0 refused with EPERM).
bool processAlive(int pid);

// True when the process holds, among its descriptors, a TCP socket that listens on the
// port in this network namespace and belongs to uid (the socket's creator, not the process).
bool processHoldsListener(int pid, int port, uint32_t uid);
// As above, naming the socket's inode. Reading the kernel's socket tables costs in
// proportion to every socket of the machine; processHoldsSocket, which reads only the
// process's descriptors, is the cheap recheck that the process still holds that socket
// (a listening socket keeps its port while it is open).
std::optional<uint64_t> processListenerInode(int pid, int port, uint32_t uid);
bool processHoldsSocket(int pid, uint64_t inode);
// Holding the socket is not enough to keep the port: shutdown() on a listening socket takes it
// out of LISTEN while its descriptor stays open, which gives up a port the kernel chose and
// lets another account's SO_REUSEADDR socket bind even one named in bind(), and a later
// listen() on it takes a fresh port. This asks whether the socket with the inode still
// listens on the port and belongs to uid, of the kernel's socket diagnostics for that port's
// listeners alone (cheap, unlike reading the tables); nullopt when the kernel does not answer
// that way, which leaves only the full reading of the tables to tell.
std::optional<bool> socketListensOn(uint64_t inode, int port, uint32_t uid);

// True while the process exists, is not a zombie and its kernel command name holds needle,
// compared without regard to ASCII case.
bool processRunningAs(int pid, std::string_view needle);

// Sends the signal only when the pid still has the expected start time.
base::Status signalIfSame(int pid, processStartMicros expected, int signo);

// A live process below another, as read from /proc.
struct descendantProcess {
  int pid = 0;
  int pgrp = 0;
  processStartMicros start = 0;
};
// Every live descendant of pid (children, their children, ...). Read it before killing pid:
// once pid is gone its children belong to another parent.
std::vector<descendantProcess> processDescendants(int pid);
// SIGKILL to each listed process that is still the same one; one that leads a process group
// of its own loses that whole group, so what it started there ends with it. Children that
// put themselves in groups of their own (engines do this for their tool servers) are not
// reached by a kill of their parent's group.
void killDescendants(const std::vector<descendantProcess>& list);
// True when the process is gone or the pid now names another process; false when the
// same process is still there at the time-out.
bool waitSameProcessExit(int pid, processStartMicros expected, std::chrono::milliseconds timeout);
// SIGTERM, up to grace for the exit, then SIGKILL and up to 2 s more. Succeeds when the
// process is gone at the end (also when it was gone at the start).
base::Status terminateProcessGracefully(int pid, processStartMicros expected, std::chrono::milliseconds grace);

// Both paths are non-empty and, after trimming, making absolute, resolving links and
// cleaning, name the same file: equal text, or one file by device and inode (which is
// how a case-insensitive file system makes two spellings one file).
bool sameExecutablePath(std::string_view a, std::string_view b);

// The replaceable set of process operations. Users take currentProcessOps(); tests
// install their own with setProcessOpsForTesting().
class processOps {
 public:
  virtual ~processOps() = default;
  virtual base::Result<std::vector<std::string>> commandLine(int pid) const = 0;
  virtual base::Result<std::string> executablePath(int pid) const = 0;
  virtual base::Result<std::vector<int>> listeningPIDs(const std::string& port) const = 0;
  virtual base::Result<std::vector<int>> pidsWithExecutable(const std::string& path) const = 0;
  virtual base::Result<processStartMicros> startTime(int pid) const = 0;
  virtual base::Status terminate(int pid, processStartMicros expected, std::chrono::milliseconds grace) const = 0;
  virtual base::Result<std::vector<std::string>> environment(int pid) const = 0;
};

// The operations of this system, over the functions above.
class realProcessOps final : public processOps {
 public:
  base::Result<std::vector<std::string>> commandLine(int pid) const override;
  base::Result<std::string> executablePath(int pid) const override;
  base::Result<std::vector<int>> listeningPIDs(const std::string& port) const override;
  base::Result<std::vector<int>> pidsWithExecutable(const std::string& path) const override;
  base::Result<processStartMicros> startTime(int pid) const override;
  base::Status terminate(int pid, processStartMicros expected, std::chrono::milliseconds grace) const override;
  base::Result<std::vector<std::string>> environment(int pid) const override;
};

const processOps& currentProcessOps();
// nullptr restores the real operations. The caller keeps ops alive while installed.
void setProcessOpsForTesting(const processOps* ops);

// Parsers of the kernel's process files, exposed for tests.
struct procStat {
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
};
base::Result<procStat> parseProcStat(std::string_view text);
// Socket inodes listening on the port in the text of /proc/net/tcp or /proc/net/tcp6.
std::vector<uint64_t> parseListeningInodes(std::string_view text, int port);
struct listeningSocket {
  uint64_t inode = 0;
  uint32_t uid = 0;
};
// The same with the owner uid of each socket.
std::vector<listeningSocket> parseListeningSockets(std::string_view text, int port);
// NUL-separated entries; a last entry without its NUL still counts.
std::vector<std::string> splitNulSeparated(std::string_view data);

}  // namespace kavrino::platform
