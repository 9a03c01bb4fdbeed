/*
 * Turns NAME=VALUE arguments into policy parameters, builds the policy from them, confines the
 * process itself and then replaces it with the command after "--". Confinement comes before execv
 * because the new program has to start already confined. Failures are printed with one shared
 * prefix, which blenderSandboxFailureText looks for in captured output to recover the step and the
 * error.
 */
#include "blender/sandbox_exec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "blender/sandbox_policy.h"

namespace kavrino::blender {
namespace {

constexpr std::string_view kSandboxLinePrefix = "blender-sandbox-exec: ";

int usage(const char* why) {
  std::fprintf(stderr, "blender-sandbox-exec: %s\nusage: blender-sandbox-exec [--probe] -D NAME=VALUE... -- <program> <arguments>\n", why);
  return 2;
}

}  // namespace

int runBlenderSandboxExec(const std::vector<std::string>& args) {
  SandboxParams params;
  bool probe = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--probe") {
      probe = true;
    } else if (a == "-D" && i + 1 < args.size()) {
      const std::string& kv = args[++i];
      size_t eq = kv.find('=');
      // The pair splits at its first "=": "HOME=/a=b" gives HOME the value "/a=b", and "HOME="
      // gives it an empty one. A pair without a name is refused.
      if (eq == std::string::npos || eq == 0) return usage("-D needs NAME=VALUE");
      params[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      return usage("unknown argument");
    }
  }
  std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  if (!probe && command.empty()) return usage("no command");

  auto exe = params.count("BLENDER_EXE") ? params["BLENDER_EXE"] : std::string();
  auto policy = blenderSandboxPolicy(params, exe.empty() ? std::string() : platform::elfInterpreter(exe));
  if (auto failure = platform::confineSelf(policy)) {
    std::fprintf(stderr, "blender-sandbox-exec: %s: %s\n", failure->step.c_str(), failure->error.c_str());
    // _exit skips the flushing of stdio buffers, so the line is flushed by hand first.
    std::fflush(stderr);
    ::_exit(126);
  }
  if (probe) ::_exit(0);
  std::vector<char*> argv;
  // The pointers lead into command's own strings, so command must stay unchanged until execv.
  for (auto& c : command) argv.push_back(c.data());
  argv.push_back(nullptr);
  ::execv(command[0].c_str(), argv.data());
  std::fprintf(stderr, "blender-sandbox-exec: confined, exec %s: %s\n", command[0].c_str(), std::strerror(errno));
  std::fflush(stderr);
  ::_exit(127);
}

std::optional<std::string> blenderSandboxFailureText(const std::string& output) {
  std::optional<std::string> found;
  for (auto line : base::split(output, '\n')) {
    std::string text = base::trimSpaceCopy(std::string(line));
    // A later matching line replaces an earlier one, so the last is returned.
    if (base::startsWith(text, kSandboxLinePrefix)) found = text.substr(kSandboxLinePrefix.size());
  }
  return found;
}

}  // namespace kavrino::blender
