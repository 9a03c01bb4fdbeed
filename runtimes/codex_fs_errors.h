// File-system and engine failures made fit for logs: no paths, no quoted values. Pure, so
// both the runtimes and the turn supervision above them use this one copy.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::runtimes {

// The kind of the configuration recovery's fixed failure texts (they carry no paths).
inline constexpr std::string_view kCodexRecoveryFixedKind = "codex_recovery_fixed";
base::Error codexRecoveryFixedError(std::string text);

// Quoted values and paths of the text masked as "<value>" and "<path>".
std::string sanitizeCodexEngineGenericForLog(std::string_view text);

// "op=<operation> class=<class>" (or "class=<class>") of a file-system error; never its
// paths. "none" for no error; a fixed recovery text as it stands.
std::string codexFSErrClassForLog(const base::Error* err);

}  // namespace kavrino::runtimes
