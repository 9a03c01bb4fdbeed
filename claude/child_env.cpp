/*
 * Prepares what a Claude child process is started with and logs it. The environment travels by
 * value through small steps that each return the edited list, so a caller has to keep the returned
 * one. The limits and the proxy address are read from the server's own environment, not from the
 * list passed in. Launch arguments are logged after the values of two flags have been masked.
 */
#include "claude/child_env.h"

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/driver_hooks.h"
#include "claude/transcript.h"

namespace kavrino::claude {
namespace {

// The '=' has to follow the name directly, so "CLAUDECODE" does not match "CLAUDECODE_X=1". The
// size test comes first and keeps the index in range.
bool hasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// The server's own value, trimmed, or the default when blank.
std::string serverValueOr(std::string_view name, std::string_view fallback) {
  std::string v = base::env::trimmed(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

EnvList envRemove(EnvList env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return hasName(e, name); });
  return env;
}

// A replaced entry keeps its place, and later duplicates stay: setting A to 3 in {"A=1","A=2"}
// gives {"A=3","A=2"}.
EnvList envSet(EnvList env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : env) {
    if (hasName(e, name)) {
      e = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

EnvList disableClaudeSelfUpdates(EnvList env) {
  env = envSet(std::move(env), "DISABLE_AUTOUPDATER", "1");
  return envSet(std::move(env), "DISABLE_UPDATES", "1");
}

EnvList ensureClaudeSessionPersistenceEnv(EnvList env) {
  env = envRemove(std::move(env), "CLAUDE_CODE_SKIP_PROMPT_HISTORY");
  env = envRemove(std::move(env), "CLAUDE_CODE_CHILD_SESSION");
  return envSet(std::move(env), "CLAUDE_CODE_FORCE_SESSION_PERSISTENCE", "1");
}

std::string resolveClaudeAPIProxyBaseURL() {
  std::string v = base::env::trimmed("KAVRINO_CLAUDE_API_PROXY_URL");
  if (!v.empty()) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
  }
  return driverHooks().claudeAPIProxyDefaultURL();
}

EnvList configureClaudeRuntimeEnv(EnvList env, const std::string& effortLevel, bool proxyEnabled) {
  // Removed whether or not the proxy is enabled.
  env = envRemove(std::move(env), "ANTHROPIC_API_KEY");
  env = disableClaudeSelfUpdates(std::move(env));
  if (proxyEnabled) {
    std::string url = resolveClaudeAPIProxyBaseURL();
    env = envSet(std::move(env), "ANTHROPIC_BASE_URL", url);
    KLOG_STDOUT("Using Claude API proxy: {}", url);
  } else {
    // Without this, a base URL inherited from the server would still steer the child's traffic.
    env = envRemove(std::move(env), "ANTHROPIC_BASE_URL");
    KLOG_STDOUT("Claude API proxy disabled for this app startup");
  }
  env = envRemove(std::move(env), "CLAUDE_CODE_ENTRYPOINT");
  env = envRemove(std::move(env), "CLAUDECODE");
  env = ensureClaudeSessionPersistenceEnv(std::move(env));
  // An empty level leaves any inherited entry as it was.
  if (!effortLevel.empty()) {
    env = envSet(std::move(env), "CLAUDE_CODE_EFFORT_LEVEL", effortLevel);
    KLOG_STDOUT("Using Claude effort level: {}", effortLevel);
  }
  // The server's setting wins over the default and overwrites what the list held.
  std::string maxTokens = serverValueOr("CLAUDE_CODE_MAX_OUTPUT_TOKENS", "64000");
  env = envSet(std::move(env), "CLAUDE_CODE_MAX_OUTPUT_TOKENS", maxTokens);
  KLOG_STDOUT("Using Claude max output tokens: {}", maxTokens);
  env = envSet(std::move(env), "MCP_TOOL_TIMEOUT", serverValueOr("MCP_TOOL_TIMEOUT", "600000"));
  // The default of 900000 ms is 15 minutes.
  env = envSet(std::move(env), "CLAUDE_STREAM_IDLE_TIMEOUT_MS", serverValueOr("CLAUDE_STREAM_IDLE_TIMEOUT_MS", "900000"));
  return env;
}

std::string redactClaudeLaunchArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += args[i];
    // Skips the value after masking it: {"--agents","{}","-p"} becomes "--agents <redacted> -p". A
    // flag in last place has no value and is printed alone.
    if ((args[i] == "--agents" || args[i] == "--append-system-prompt") && i + 1 < args.size()) {
      out += " <redacted>";
      ++i;
    }
  }
  return out;
}

void logClaudeLaunch(const std::string& tag, const std::string& binary, const std::vector<std::string>& args,
                     const std::string& cwd, const EnvList& env) {
  KLOG("[{}] Launch: binary={} cwd={} args=[{}] env={{{}}}", tag, binary, cwd, redactClaudeLaunchArgs(args),
       claudeAuthEnvPresence(env));
}

}  // namespace kavrino::claude
