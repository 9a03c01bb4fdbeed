// Group members from /proc/<pid>/stat, pinned with pidfd_open and signalled with
// pidfd_send_signal.
#include "base/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace kavrino::base {
namespace {

// A member that keeps forking while it is being proven cannot hold a kill off for long.
constexpr int kMaxProofPasses = 16;

template <class Int>
bool parseField(std::string_view s, Int& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// "pid (comm) state ppid pgrp ... starttime ...": comm may hold blanks and parentheses,
// so the fields are counted from the last ')'. Exited processes give nullopt.
std::optional<ProcessRecord> parseStat(pid_t pid, std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view fields[20];
  size_t n = 0;
  while (n < 20) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields[n++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // fields[0] is the state (field 3 of the record); the start time is field 22.
  if (n < 20 || fields[0].size() != 1) return std::nullopt;
  char state = fields[0][0];
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  ProcessRecord rec;
  rec.pid = pid;
  if (!parseField(fields[1], rec.ppid) || !parseField(fields[2], rec.pgrp) || !parseField(fields[19], rec.startTicks))
    return std::nullopt;
  return rec;
}

std::optional<ProcessRecord> readStatAt(int procFd, const char* name, pid_t pid) {
  char path[64];
  auto end = fmt::format_to_n(path, sizeof path - 1, "{}/stat", name).out;
  *end = '\0';
  int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return parseStat(pid, std::string_view(buf, static_cast<size_t>(got)));
}

bool sameProcess(const ProcessRecord& a, const ProcessRecord& b) {
  return a.pid == b.pid && a.startTicks == b.startTicks;
}

}  // namespace

std::optional<ProcessRecord> readProcessRecord(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readStatAt(AT_FDCWD, fmt::format("/proc/{}", pid).c_str(), pid);
}

std::vector<ProcessRecord> liveGroupMembers(pid_t pgid) {
  std::vector<ProcessRecord> out;
  if (pgid <= 0) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || !parseField(std::string_view(e->d_name), pid)) continue;
    auto rec = readStatAt(::dirfd(dir), e->d_name, pid);
    if (rec && rec->pgrp == pgid) out.push_back(*rec);
  }
  ::closedir(dir);
  return out;
}

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  PinnedProcess p;
  p.fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!p.fd_.valid() && errno == ESRCH) return std::nullopt;
  // Read after the handle was opened: a record of this pid now is the held process's.
  auto rec = readProcessRecord(pid);
  if (!rec) return std::nullopt;
  p.rec_ = *rec;
  return p;
}

bool PinnedProcess::alive() const {
  if (fd_.valid()) {
    // A pidfd turns readable when its process exits.
    pollfd pfd{fd_.get(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&pfd, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }
  auto now = readProcessRecord(rec_.pid);
  return now && sameProcess(*now, rec_);
}

Status PinnedProcess::signal(int sig) const {
  long rc;
  if (fd_.valid()) {
    rc = ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0);
  } else {
    if (!alive()) return fail(Error("os: process already finished", "finished"));
    rc = ::kill(rec_.pid, sig);
  }
  if (rc == 0) return {};
  if (errno == ESRCH) return fail(Error("os: process already finished", "finished"));
  return fail(errnoError(fmt::format("signal pid {}", rec_.pid), errno));
}

int signalGroupMembersWhile(pid_t pgid, const std::function<bool()>& groupStillOurs, int sig) {
  int sent = 0;
  for (const auto& seen : liveGroupMembers(pgid)) {
    if (seen.pid == pgid) continue;
    auto member = PinnedProcess::pin(seen.pid);
    if (!member || member->record().pgrp != pgid || !groupStillOurs()) continue;
    if (member->signal(sig)) ++sent;
  }
  return sent;
}

Status signalGroupLeftovers(pid_t pgid, std::vector<ProcessRecord>& remembered, int sig) {
  if (pgid <= 0) return fail("signal group: invalid group");
  std::vector<PinnedProcess> proven;
  auto isProven = [&](pid_t pid) {
    return std::any_of(proven.begin(), proven.end(), [pid](const PinnedProcess& p) { return p.record().pid == pid; });
  };
  for (const auto& rec : remembered) {
    auto p = PinnedProcess::pin(rec.pid);
    if (p && sameProcess(p->record(), rec) && p->record().pgrp == pgid) proven.push_back(std::move(*p));
  }
  // Members started since: the number pgid may have been given to a stranger's group by
  // now, so only a child of a proven member counts, and only while that member lives on
  // after the child's record was read (then the parent pid the record names is ours).
  for (int pass = 0; pass < kMaxProofPasses && !proven.empty(); ++pass) {
    bool grew = false;
    for (const auto& seen : liveGroupMembers(pgid)) {
      if (isProven(seen.pid)) continue;
      auto parent = std::find_if(proven.begin(), proven.end(),
                                 [&](const PinnedProcess& p) { return p.record().pid == seen.ppid; });
      if (parent == proven.end()) continue;
      size_t parentIndex = static_cast<size_t>(parent - proven.begin());
      auto child = PinnedProcess::pin(seen.pid);
      if (!child || child->record().ppid != seen.ppid || child->record().pgrp != pgid) continue;
      if (!proven[parentIndex].alive()) continue;
      proven.push_back(std::move(*child));
      grew = true;
    }
    if (!grew) break;
  }
  remembered.clear();
  int sent = 0;
  for (const auto& p : proven) {
    remembered.push_back(p.record());
    if (p.signal(sig)) ++sent;
  }
  if (sent == 0) return fail(Error("os: process already finished", "finished"));
  return {};
}

}  // namespace kavrino::base
