/*
 * Guards the ending of other processes and reads their argument and environment lists. Termination
 * checks the pid, then the start time, and calls the given ops only when both pass. Redaction
 * walks the arguments once, left to right, carrying what an earlier argument said about later
 * ones; the helpers judge a value by its flag's name or its own shape.
 */
#include "server/process_guard.h"

#include <unistd.h>

#include <optional>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/mcpwire/api_key.h"

namespace kavrino::server {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Flag names that announce a secret value.
constexpr std::string_view kSecretFlagWords[] = {"token", "secret", "passw", "auth", "key", "credential", "bearer"};

bool secretFlagName(std::string_view flag) {
  // Matching anywhere in the name errs towards hiding: "--api-key" matches through "key", but so
  // does "--keyboard".
  std::string name = base::toLowerAscii(flag);
  for (auto w : kSecretFlagWords) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

// Long opaque values (keys, tokens, session secrets): no separators but "-_.+=~",
// letters and digits mixed. Paths have '/', so they stay readable.
bool looksLikeToken(std::string_view raw) {
  std::string_view v = base::trimSpace(raw);
  if (mcpwire::IsLikelyAPIKey(v)) return true;
  // From here a value needs 20 characters with both a letter and a digit: "abcdefghij0123456789"
  // counts, while a long plain word or number stays readable.
  if (v.size() < 20) return false;
  bool letter = false;
  bool digit = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (std::string_view("-_.+=~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return letter && digit;
}

bool looksSecret(std::string_view v) {
  // The prefix counts anywhere in the value, so a key inside a longer path or URL is hidden even
  // though '/' fails the character check above.
  return v.find(mcpwire::kAPIKeyPrefix) != std::string_view::npos || looksLikeToken(v);
}

std::optional<std::string> lookup(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    // Requiring '=' right after the name keeps a lookup of HOME from matching "HOMEDIR=/x". The
    // first match wins, and "HOME=" yields an empty string, not nullopt.
    if (entry.size() > name.size() && entry[name.size()] == '=' && base::startsWith(entry, name)) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

base::Status terminateVerifiedPID(const platform::processOps& ops, int pid, platform::processStartMicros expected,
                                  const std::string& reason) {
  if (pid <= 0 || pid == ::getpid()) return base::fail(fmt::format("refusing to terminate pid {}", pid));
  auto start = ops.startTime(pid);
  if (!start) {
    if (start.error().is(platform::errProcessGone())) return {};
    return base::fail(
        base::wrap(start.error(), fmt::format("refusing to terminate pid {}: start time unreadable", pid)));
  }
  // The kernel can give a freed pid to a new process; the start time tells the two apart.
  if (*start != expected) {
    return base::fail(base::wrap(platform::errPIDReused(), fmt::format("refusing to terminate pid {}", pid)));
  }
  KLOG("[PROCESS-GUARD] terminating pid {} ({}): SIGTERM, then SIGKILL after grace", pid, reason);
  return ops.terminate(pid, expected, kTerminateGrace);
}

bool isExternalMCPCommandLine(const std::vector<std::string>& args) {
  // args[0] is the program, so an executable named "mcp" does not match by its name alone.
  if (args.size() > 1 && base::trimSpace(args[1]) == "mcp") return true;
  for (const auto& a : args) {
    if (base::trimSpace(a) == "--kavrino-external-mcp") return true;
  }
  return false;
}

std::vector<std::string> redactCommandLineForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool redactRest = false;
  bool redactNext = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The program itself is a path, never a secret.
    if (i == 0) {
      out.push_back(a);
      continue;
    }
    // Tested before the flag check, so a value that itself starts with '-' is hidden too.
    // redactNext covers one argument, redactRest all that follow.
    if (redactRest || redactNext) {
      out.emplace_back(kRedacted);
      redactNext = false;
      continue;
    }
    // An MCP server's positional values are a key, folders, chat and billing values.
    if (base::trimSpace(a) == "mcp") {
      redactRest = true;
      out.push_back(a);
      continue;
    }
    if (base::startsWith(a, "-")) {
      size_t eq = a.find('=');
      // Without '=', eq is npos and the name is the whole argument.
      std::string_view name = std::string_view(a).substr(0, eq);
      if (eq != std::string::npos) {
        bool secret = secretFlagName(name) || looksSecret(std::string_view(a).substr(eq + 1));
        out.push_back(secret ? a.substr(0, eq + 1) + std::string(kRedacted) : a);
        continue;
      }
      // The value comes as the next argument: after "--token", even a short "x1" is hidden, though
      // its shape alone would let it through.
      redactNext = secretFlagName(name);
      out.push_back(a);
      continue;
    }
    out.push_back(looksSecret(a) ? std::string(kRedacted) : a);
  }
  return out;
}

std::string userDataDirFromEnvironment(const std::vector<std::string>& environment) {
  std::string explicitDir = base::trimSpaceCopy(lookup(environment, "KAVRINO_USERDATA").value_or(""));
  if (!explicitDir.empty()) return explicitDir;
  std::string config = lookup(environment, "XDG_CONFIG_HOME").value_or("");
  if (config.empty()) {
    std::string home = lookup(environment, "HOME").value_or("");
    // With only HOME=/home/u set, the result is /home/u/.config/kavrino.
    if (!home.empty()) config = base::joinPath(home, ".config");
  }
  config = base::trimSpaceCopy(config);
  if (config.empty()) return "";
  return base::joinPath(config, "kavrino");
}

}  // namespace kavrino::server
