// Repairs a managed Codex runtime that the integrity judgement finds corrupt, or that the
// system refuses to execute: a launch copy is restaged (dropped, so the next staging makes
// a fresh one) at most once per process, and a corrupt canonical executable is removed
// and reinstalled through the install coordinator at most once per process.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrino::runtimes {

// Before a launch: judges the managed executable and repairs it when corrupt.
void verifyManagedCodexRuntimeBeforeLaunch(const std::string& path);
// True when the runtime at path may be launched again. trigger: "integrity_check" or
// "exec_format".
bool repairCorruptManagedCodexRuntime(const std::string& path, const std::string& trigger, const std::string& detail);
bool restageCodexRuntimeCopy(const std::string& path, const std::string& trigger, const std::string& detail,
                             const std::string& why);
// The start failed because the kernel refused the file's format (ENOEXEC in the chain).
bool isCodexExecFormatError(const base::Error& err);

// Clears the once-per-process budgets (tests).
void resetCodexSelfRepairForTesting();

}  // namespace kavrino::runtimes
