// Confining the calling process before it executes a program in its place: its own network
// namespace (no interface but a down loopback), no capabilities, no new privileges, a
// Landlock file-system policy and a seccomp filter. The program keeps only the descriptors
// below `keepFdsBelow`; sockets it inherits still reach their peers in the old namespace.
//
// `confineSelf` must run on the process's only thread: a user namespace refuses a threaded
// caller, and Landlock and seccomp bind the calling thread (and what it starts) only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavrino::platform {

struct SandboxPolicy {
  // Each entry grants its rights to a file, or to a folder and everything below it. Paths
  // that do not exist are skipped.
  std::vector<std::string> read;
  std::vector<std::string> write;  // read and write (create, remove, rename, truncate)
  std::vector<std::string> exec;   // read and execute
  int keepFdsBelow = 5;            // descriptors from this one up are closed
};

struct SandboxFailure {
  std::string step;   // "namespace", "capabilities", "no_new_privs", "landlock", "seccomp", "close_fds"
  std::string error;  // the system's text
};

// Applies every step in order; the first that fails is answered and the process is left
// partly confined (the caller exits).
std::optional<SandboxFailure> confineSelf(const SandboxPolicy& policy);

// The Landlock ABI version the kernel offers; 0 when it has none (or it is turned off).
int landlockABI();

// The ELF interpreter (PT_INTERP) an executable names; empty for a static program or a file
// that is not ELF.
std::string elfInterpreter(const std::string& executable);

}  // namespace kavrino::platform
