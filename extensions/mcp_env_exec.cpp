/*
 * Runs as a short-lived process that rebuilds its environment and then turns into the requested
 * program. The arguments are split into mappings and a command, the inherited variables are
 * filtered and extended, and the result goes to the exec step, which searches the new PATH and
 * calls execve. A step that fails writes one line to standard error and gives an exit code, so
 * control comes back only on failure.
 */
#include "extensions/mcp_env_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/quote.h"

extern char** environ;

namespace kavrino::extensions {
namespace {

// An entry without '=' counts as a name in full, since substr with npos takes the whole text.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void writeError(const std::string& message) {
  std::string line = "mcp-env-exec: " + message + "\n";
  // write may take only part of the line, so the offset moves on by what was taken; an interrupted
  // call is tried again.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) off += static_cast<size_t>(n);
  }
}

// The system's text for an errno in lower case, like the peers' messages.
std::string errnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program to exec, or the lookup error's text.
base::Result<std::string> lookPath(const std::string& command, const std::vector<std::string>& env) {
  std::string quoted = base::goQuote(command);
  if (command.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(command.c_str(), &st) != 0)
      return base::fail("exec: " + quoted + ": stat " + command + ": " + errnoText(errno));
    if (!executableFile(command)) return base::fail("exec: " + quoted + ": permission denied");
    return command;
  }
  std::string_view path;
  // The last PATH entry wins. substr(5) needs the '=' to be there, which execUserMCPServer ensures
  // by filtering the entries first.
  for (const auto& e : env)
    if (nameOf(e) == "PATH") path = std::string_view(e).substr(5);
  // Empty and relative entries would run a program from the working folder.
  for (size_t start = 0; start <= path.size();) {
    size_t colon = path.find(':', start);
    std::string_view dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // With "/usr/bin::bin:/opt/x" only /usr/bin and /opt/x are searched.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + command;
      if (executableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return base::fail("exec: " + quoted + ": executable file not found in $PATH");
}

}  // namespace

base::Result<userMCPEnvExec> userMCPEnvExecCommand(const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment) {
  struct mapping {
    std::string name, ref;
  };
  std::vector<mapping> mappings;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    size_t eq = a.find('=');
    // TOKEN=KAVRINO_MCP_S_1a has eq 5 and passes. An empty name has eq 0 and is refused, and a
    // right side shorter than the 14-character prefix can't compare equal.
    if (eq == std::string::npos || eq == 0 || a.compare(eq + 1, 14, "KAVRINO_MCP_S_") != 0)
      return base::fail("bad mapping " + base::goQuote(a));
    mappings.push_back({a.substr(0, eq), a.substr(eq + 1)});
  }
  if (i >= args.size() || i + 1 >= args.size()) return base::fail("missing -- command");
  userMCPEnvExec out;
  out.command = args[i + 1];
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
  // Matches both sides of a mapping: the reference must not reach the server, and an inherited
  // NAME would otherwise stand beside the new one.
  auto mapped = [&](std::string_view name) {
    for (const auto& m : mappings)
      if (name == m.name || name == m.ref) return true;
    return false;
  };
  for (const auto& e : environment)
    if (!mapped(nameOf(e))) out.env.push_back(e);
  for (const auto& m : mappings) {
    std::string value;
    for (const auto& e : environment) {
      // The size test makes sure a '=' follows the name, so substr stays in range. An unset
      // reference gives NAME an empty value, not an error.
      if (nameOf(e) == m.ref && e.size() > m.ref.size()) {
        value = e.substr(m.ref.size() + 1);
        break;
      }
    }
    out.env.push_back(m.name + "=" + value);
  }
  return out;
}

int execUserMCPServer(const userMCPEnvExec& cmd) {
  std::vector<std::string> env;
  for (const auto& e : cmd.env)
    if (size_t eq = e.find('='); eq != std::string::npos && eq > 0) env.push_back(e);
  auto program = lookPath(cmd.command, env);
  if (!program) {
    writeError(program.error().text());
    return 127;
  }
  std::vector<char*> argv, envp;
  // argv[0] is the command as given, not the path found. The pointers borrow from cmd and env,
  // which must stay unchanged until execve.
  argv.push_back(const_cast<char*>(cmd.command.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(program->c_str(), argv.data(), envp.data());
  writeError(errnoText(errno));
  return 126;
}

int runUserMCPEnvExec(const std::vector<std::string>& args) {
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
  auto cmd = userMCPEnvExecCommand(args, environment);
  if (!cmd) {
    writeError(cmd.error().text());
    return 2;
  }
  return execUserMCPServer(*cmd);
}

}  // namespace kavrino::extensions
