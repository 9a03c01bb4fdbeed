/*
 * Finds the running executable through /proc, with the program name from the command line as
 * fallback. The public function resolves once and then repeats that answer.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/executable.h"

namespace kavrino::platform {

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::fail(base::errnoError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

base::Result<std::string> resolveCurrentExecutable() {
  if (auto exe = executablePath(); exe && !exe->empty()) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (base::endsWith(*exe, kDeleted)) exe->resize(exe->size() - kDeleted.size());
    return *exe;
  }
  auto cmdline = base::readFile("/proc/self/cmdline", 1 << 20);
  if (!cmdline) return base::fail(base::wrap(cmdline.error(), "resolve executable"));
  // Arguments are separated by NULs, so the text before the first one is the program name.
  std::string program = cmdline->substr(0, cmdline->find('\0'));
  if (program.empty()) return base::fail("resolve executable: no program name");
  return base::absPath(program);
}

}  // namespace

base::Result<std::string> currentExecutablePath() {
  // The static keeps a failure as well as a path; later calls don't try again.
  static const base::Result<std::string> exe = resolveCurrentExecutable();
  return exe;
}

}  // namespace kavrino::platform
