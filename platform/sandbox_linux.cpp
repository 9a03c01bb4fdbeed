/*
 * Confines the calling process through a chain of steps whose order matters. Namespaces come
 * first, because the capability drop, the Landlock rules and the seccomp filter would each get in
 * the way of making them. The no_new_privs flag must precede Landlock and seccomp, which the
 * kernel otherwise refuses to a process that has given up its capabilities. Each step answers
 * nullopt on success or a SandboxFailure naming itself, and confineSelf stops at the first
 * failure. The ELF reader stands apart and only parses a file's headers.
 */
#include <elf.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/sandbox.h"

namespace kavrino::platform {
namespace {

// Rights by the Landlock ABI that first knows them; the kernel headers of the build machine
// may be older than the kernel it runs on.
constexpr uint64_t kFsExecute = 1ULL << 0;
constexpr uint64_t kFsWriteFile = 1ULL << 1;
constexpr uint64_t kFsReadFile = 1ULL << 2;
constexpr uint64_t kFsReadDir = 1ULL << 3;
constexpr uint64_t kFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr uint64_t kFileOnlyRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;

// Passed to the kernel as raw bytes, so field order and widths are fixed; applyLandlock passes a
// shorter size to kernels that know only the leading fields.
struct RulesetAttr {
  uint64_t handledFs;
  uint64_t handledNet;
  uint64_t scoped;
};

// Packed to 12 bytes, the layout the kernel uses for a path rule.
struct PathBeneath {
  uint64_t allowed;
  int32_t parentFd;
} __attribute__((packed));

std::string errnoText(int err) { return std::strerror(err); }

std::optional<SandboxFailure> failed(const char* step, int err) { return SandboxFailure{step, errnoText(err)}; }

bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<SandboxFailure> enterNamespaces() {
  // Read before unshare: inside a new user namespace the ids show as the overflow id until the
  // maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return std::nullopt;
  // A plain user (or a root the host refuses) gets a user namespace holding only its own
  // ids, which lets it make the network namespace.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failed("namespace", errno);
  // A plain user may write gid_map only after setgroups is denied, so this order is fixed. For uid
  // 1000 the map is "1000 1000 1": one id, mapped to itself.
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return failed("namespace", errno);
  }
  return std::nullopt;
}

// Asks the running kernel, which may know more capabilities than the build headers; their constant
// is only the fallback.
int lastCapability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = 0;
  if (in >> last && last > 0) return last;
  return CAP_LAST_CAP;
}

std::optional<SandboxFailure> dropCapabilities() {
  const int last = lastCapability();
  for (int cap = 0; cap <= last; ++cap) {
    // EINVAL means the kernel does not know this number, so there is nothing to drop. This must
    // run before capset, because dropping from the bounding set itself needs a capability.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return failed("capabilities", errno);
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return failed("capabilities", errno);
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits the capability sets over two 32-bit words; leaving both zeroed clears the
  // effective, permitted and inheritable sets. Pid 0 in the header is the calling thread.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return failed("capabilities", errno);
  return std::nullopt;
}

std::optional<SandboxFailure> applyLandlock(const SandboxPolicy& policy) {
  const int abi = landlockABI();
  // Relies on landlockABI leaving errno at the cause, or at 0 when the call gave none.
  if (abi < 1) return SandboxFailure{"landlock", errnoText(errno ? errno : EOPNOTSUPP)};
  // The 13 lowest bits, 0 to 12, are the rights of ABI 1. A right listed here is denied everywhere
  // unless a rule grants it; later ones are added only when the kernel knows them, as it refuses
  // unknown bits.
  uint64_t fs = (1ULL << 13) - 1;
  if (abi >= 2) fs |= kFsRefer;
  if (abi >= 3) fs |= kFsTruncate;
  if (abi >= 5) fs |= kFsIoctlDev;
  RulesetAttr attr{fs, 0, 0};
  // The size grows with the ABI: 8 bytes below ABI 4, 16 from ABI 4, 24 from ABI 6.
  size_t attrSize = sizeof(uint64_t);
  if (abi >= 4) {
    attr.handledNet = kNetBindTcp | kNetConnectTcp;  // no rule: no TCP bind or connect at all
    attrSize = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    attrSize = sizeof(RulesetAttr);
  }
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0));
  if (ruleset < 0) return failed("landlock", errno);

  const uint64_t read = kFsReadFile | kFsReadDir;
  // The masked-out rights stay in fs, so they are handled but never granted, and thus refused even
  // in writable folders. On ABI 1 this leaves 0x1FFF less 0x0A41, which is 0x15BE.
  const uint64_t write = fs & ~kFsExecute & ~(1ULL << 6) & ~(1ULL << 9) & ~(1ULL << 11);  // no devices, no sockets
  const uint64_t exec = read | kFsExecute;
  auto allow = [&](const std::vector<std::string>& paths, uint64_t rights) -> int {
    for (const auto& path : paths) {
      // O_PATH is enough to name the place in a rule and needs no read permission on the file.
      int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) continue;  // missing or out of reach: nothing to grant
      struct stat st;
      uint64_t allowed = rights & fs;
      // The kernel rejects a rule that gives folder rights to a plain file. For a file in the read
      // list, the mask turns 12 (read file, read folder) into 4 (read file).
      if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= kFileOnlyRights;
      PathBeneath rule{allowed, fd};
      int rc = static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      if (rc != 0) return err;
    }
    return 0;
  };
  int err = allow(policy.read, read);
  if (!err) err = allow(policy.write, write);
  if (!err) err = allow(policy.exec, exec);
  if (!err && ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) err = errno;
  ::close(ruleset);
  if (err) return failed("landlock", err);
  return std::nullopt;
}

std::optional<SandboxFailure> applySeccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return SandboxFailure{"seccomp", "seccomp_init failed"};
  int rc = 0;
  auto deny = [&](int nr, unsigned count, const scmp_arg_cmp* cmp) {
    // The first failure sticks in rc and turns later calls into no-ops, so one check before
    // loading covers all rules.
    if (rc == 0 && nr != __NR_SCMP_ERROR) rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), nr, count, cmp);
  };
  // Sockets: only the internet families, which reach nothing in the empty namespace.
  for (int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
    // Families 0, 1 and 3 to 9 are refused one by one and 11 upwards by the comparison below,
    // which leaves only 2 (AF_INET) and 10 (AF_INET6).
    for (int family : {AF_UNSPEC, AF_UNIX, 3, 4, 5, 6, 7, 8, 9}) {
      scmp_arg_cmp cmp = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family));
      deny(call, 1, &cmp);
    }
    scmp_arg_cmp above = SCMP_A0(SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_INET6 + 1));
    deny(call, 1, &above);
  }
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
                   SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root),
                   SCMP_SYS(chroot), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(bpf),
                   SCMP_SYS(userfaultfd), SCMP_SYS(perf_event_open), SCMP_SYS(kexec_load),
                   SCMP_SYS(kexec_file_load), SCMP_SYS(init_module), SCMP_SYS(finit_module),
                   SCMP_SYS(delete_module), SCMP_SYS(open_by_handle_at), SCMP_SYS(fsopen), SCMP_SYS(fsmount),
                   SCMP_SYS(move_mount), SCMP_SYS(open_tree), SCMP_SYS(mount_setattr)}) {
    deny(call, 0, nullptr);
  }
  // New namespaces through clone; clone3 hides its flags from the filter, so it reports
  // itself missing and the C library falls back to clone.
  for (uint64_t flag : {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWNET, CLONE_NEWPID, CLONE_NEWIPC, CLONE_NEWUTS,
                        CLONE_NEWCGROUP}) {
    // Matches when the flag's bit is set, whatever else is passed, so a combination is refused too
    // while a plain fork, with none of these bits, passes.
    scmp_arg_cmp cmp = SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag);
    deny(SCMP_SYS(clone), 1, &cmp);
  }
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  // libseccomp answers negative errno values, hence the sign change.
  if (rc != 0) return failed("seccomp", -rc);
  return std::nullopt;
}

std::optional<SandboxFailure> closeDescriptors(int from) {
  // The upper bound is inclusive, so this covers every descriptor from the given one up. Only
  // ENOSYS, a kernel lacking the call, leads to the loop, where closing an unused number fails
  // harmlessly.
  if (::close_range(static_cast<unsigned>(from), ~0U, 0) == 0) return std::nullopt;
  if (errno != ENOSYS) return failed("close_fds", errno);
  for (int fd = from; fd < 65536; ++fd) ::close(fd);
  return std::nullopt;
}

}  // namespace

int landlockABI() {
  // Cleared so that a stale error is not taken for this call's by applyLandlock.
  errno = 0;
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::optional<SandboxFailure> confineSelf(const SandboxPolicy& policy) {
  if (auto f = enterNamespaces()) return f;
  // A plain user holds the capability this step needs only inside the user namespace just made.
  if (auto f = dropCapabilities()) return f;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs", errno);
  if (auto f = applyLandlock(policy)) return f;
  if (auto f = applySeccomp()) return f;
  return closeDescriptors(policy.keepFdsBelow);
}

std::string elfInterpreter(const std::string& executable) {
  std::ifstream in(executable, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return "";
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return "";
  // The entry size must match our struct because the loop steps by it; the limit bounds the work a
  // malformed header can cause.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 4096) return "";
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // With a table at offset 64 and 56-byte entries, entry 2 is read at 64 + 2 * 56 = 176.
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<uint64_t>(i) * sizeof ph));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return "";
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz == 0 || ph.p_filesz > 4096) return "";
    std::string path(ph.p_filesz, '\0');
    in.seekg(static_cast<std::streamoff>(ph.p_offset));
    if (!in.read(path.data(), static_cast<std::streamsize>(path.size()))) return "";
    // The segment includes its terminating NUL: 28 bytes stored for "/lib64/ld-linux-x86-64.so.2"
    // become a path of 27.
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return "";
}

}  // namespace kavrino::platform
