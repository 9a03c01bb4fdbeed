// Codex engine failures made fit for users and logs: thread-setup failures named by the
// MCP server that held them up, and engine error texts without paths or quoted values.
// All functions are total: odd input never fails them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "runtimes/codex_fs_errors.h"

namespace kavrino::codex::supervision {

// The kind of a thread-setup error; its message() is the user's text, its cause the
// engine's error.
inline constexpr std::string_view kCodexThreadSetupKind = "thread_setup_failed";
// The kind the Codex engine gives the error of a turn whose model request never left;
// such an error passes the classifier unchanged.
inline constexpr std::string_view kCodexPreDispatchStuckKind = "codex_pre_dispatch_stuck";
using runtimes::codexRecoveryFixedError;
using runtimes::kCodexRecoveryFixedKind;

// What an MCP server did not finish, from its failure reason: "loading its tools",
// "connecting" or empty.
std::string codexMCPPhaseFromReason(std::string_view reason);
// How a server is named to the user; empty for an empty name.
std::string codexMCPServerDisplayName(std::string_view server);
// The product server (or the harness) that held the thread's start up, read from the
// product server's log (and the harness log beside it when expected): (server, phase),
// both empty when nothing is found stuck or the log cannot be read.
std::pair<std::string, std::string> codexStuckKavrinoMCPServer(std::string_view server, const std::string& logPath,
                                                               bool harnessExpected);
// The user's text of a thread-setup failure of server in phase (either may be empty).
std::string codexThreadSetupUserText(std::string_view server, std::string_view phase);
// A thread start or resume failure turned into a thread-setup error (kind
// kCodexThreadSetupKind, message the user's text, cause err) when an MCP server held it
// up; any other error, and one already classified, comes back unchanged.
base::Error codexClassifyThreadSetupError(const base::Error& err, std::string_view kavrinoServer,
                                          const std::string& kavrinoLogPath, bool harnessExpected);

// Engine error text for the log: colour sequences removed, a configuration error
// condensed into one summary line, values and paths masked.
std::string sanitizeCodexEngineErrorForLog(std::string_view text);
std::string codexEngineErrForLog(const base::Error* err);
using runtimes::sanitizeCodexEngineGenericForLog;
// "Codex config file can't be read (class=…)" or "… can't be loaded (class=… line=… col=…)".
std::string codexConfigErrorSummaryForLog(std::string_view text);
// Where a path that ends at the end of the text begins, or -1.
long lastPathStart(std::string_view text);
using runtimes::codexFSErrClassForLog;

}  // namespace kavrino::codex::supervision
