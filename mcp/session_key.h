// The per-session key file that the desktop side rewrites for every prompt, so that a key
// changed between turns reaches an MCP server that is already running.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::mcp {

// "kavrino-mcp-key-<session>.json" in the temporary folder; empty for an empty session id.
std::string kavrinoMCPSessionKeyPath(std::string_view sessionID);
// Writes {"apiKey": key} with mode 0600 by rename, leaving an identical file untouched.
// Returns the path, or empty when nothing could be written.
std::string writeKavrinoMCPSessionKey(std::string_view sessionID, std::string_view apiKey);
// The trimmed apiKey of a key file; empty on any problem.
std::string readKavrinoMCPSessionKey(std::string_view path);
// readKavrinoMCPSessionKey of KAVRINO_MCP_KEY_FILE.
std::string sessionKeyFromEnv();
// The same, failing when the file is there but could not be read (out of descriptors, no
// permission): that is no missing key and must not be reported as one.
base::Result<std::string> sessionKeyFromEnvChecked();
// Whether a failed read of a key file means there is no key, rather than an I/O failure.
bool isMissingKeyFile(const base::Error& readError);
// The trimmed "managedBillingAuth" of the KAVRINO_MCP_KEY_FILE key file, the place besides
// the environment from which a billing auth may come; empty on any problem.
std::string sessionBillingAuthFromEnv();

base::Error missingKavrinoAPIKeyError();

}  // namespace kavrino::mcp
