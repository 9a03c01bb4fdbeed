// The environment of every Claude Code child and its launch log line. An environment is
// an ordered list of "NAME=value" entries; setting replaces the first entry of a name or
// appends one, removing drops every entry of the name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrino::claude {

using EnvList = std::vector<std::string>;

EnvList envRemove(EnvList env, std::string_view name);
EnvList envSet(EnvList env, std::string_view name, std::string_view value);

// The Claude child's environment: no inherited API key, self-updates off, model traffic
// through the Claude API proxy (or no inherited proxy), no entry-point markers, session
// persistence forced on, and the output, tool and stream-idle limits.
EnvList configureClaudeRuntimeEnv(EnvList env, const std::string& effortLevel, bool proxyEnabled);
EnvList disableClaudeSelfUpdates(EnvList env);
EnvList ensureClaudeSessionPersistenceEnv(EnvList env);
// KAVRINO_CLAUDE_API_PROXY_URL without trailing slashes, else the service's proxy URL.
std::string resolveClaudeAPIProxyBaseURL();

// Arguments joined by blanks, with the value after "--agents" and
// "--append-system-prompt" shown as "<redacted>".
std::string redactClaudeLaunchArgs(const std::vector<std::string>& args);
void logClaudeLaunch(const std::string& tag, const std::string& binary, const std::vector<std::string>& args,
                     const std::string& cwd, const EnvList& env);

}  // namespace kavrino::claude
