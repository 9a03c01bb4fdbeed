// Plays a kernel without Landlock: makes every landlock_* system call fail with ENOSYS for
// itself and what it executes, then executes its arguments.
//
//   no_landlock <program> <arguments>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_landlock <program> <arguments>\n");
    return 2;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  int rc = ctx ? 0 : -ENOMEM;
  for (int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  if (rc == 0) rc = seccomp_load(ctx);
  if (rc != 0) {
    std::fprintf(stderr, "no_landlock: seccomp: %s\n", std::strerror(-rc));
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "no_landlock: exec %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
