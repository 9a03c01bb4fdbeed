// Whether configuration recovery is on for a product key: KAVRINO_CODEX_CONFIG_RECOVERY
// forces it either way; otherwise the key's site announces a percentage of installations
// (fresh for 15 minutes) and this installation's fixed bucket (0..99, from a random
// identifier kept in the user data folder) decides. After the first call the answer
// comes from memory.
//
// Threading: all functions may be called from any task.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kavrino::runtimes {

// The user data folder: KAVRINO_USERDATA (trimmed), else "kavrino" in the user's
// configuration folder; empty when neither is known.
std::string codexRecoveryUserDataDir();

// Records a site's reading: rawValue is the JSON text of the percentage field (empty when
// absent); anything but an integer from 0 to 100 counts as 0.
void noteCodexConfigRecoverySitePercent(const std::string& site, std::string_view rawValue,
                                        std::chrono::system_clock::time_point at);
bool codexConfigRecoveryOn(const std::string& apiKey);
int codexConfigRecoveryBucket();
// SHA-256 of "codex-config-recovery:" and the identifier; its first two bytes modulo 100.
int codexConfigRecoveryBucketFor(std::string_view installID);
// 32 lower-case hex characters kept in <userdata>/state/install-bucket-id; "no-userdata"
// without a user data folder.
std::string codexConfigRecoveryInstallID();
// (trimmed text, valid): 16 to 128 hexadecimal characters.
std::pair<std::string, bool> validCodexInstallID(std::string_view data);
std::string newCodexInstallID();
// Saves a new identifier unless a valid one is there, serialised across processes by
// <path>.lock; returns the identifier on file.
base::Result<std::string> persistCodexInstallID(const std::string& path);
// Flushes a folder's entries to disk; errors are ignored.
void syncCodexDir(const std::string& dir);

// Forgets the cached identifier and the site table.
void resetCodexConfigRolloutForTesting();

}  // namespace kavrino::runtimes
