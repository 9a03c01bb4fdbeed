// Whether the user's own Codex config.toml is why the engine "failed to load
// configuration": the engine's error names the file; a run of the Codex executable's own
// loader on a private copy of the bytes confirms it and gives line, column and class.
// The confirmed judgement (the verdict) is kept for the whole process until the file's
// bytes change. The user's file is only ever read.
//
// Threading: every function may be called from any task. The current verdict (and the
// set of reported recovery events) sits under one lock; file reads, hashing and the
// confirming run happen outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrino::runtimes {

// What the engine's error text says.
struct codexEngineConfigFailure {
  std::string path;  // as the engine wrote it, trimmed
  int line = 0;
  int column = 0;
  std::string reason;
  bool readErr = false;  // the file could not be read at all
};

// The confirmed judgement that the user's file cannot be used. Made once, never changed.
class codexConfigVerdict {
 public:
  std::string path;  // the user's file as this system computes it
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime{};  // recorded, never compared
  std::string sum;  // SHA-256 of the bytes read (32 raw bytes; zeros for readErr verdicts)
  int line = 0;
  int column = 0;
  std::string reasonClass;  // "encoding", "unreadable", "duplicate", "value", "syntax", "other"
  bool readErr = false;

  // "" without a positive line; " at line N" without a positive column; else
  // " at line N, column M".
  std::string position() const;
};
using codexConfigVerdictPtr = std::shared_ptr<codexConfigVerdict>;

// The largest user file that is diagnosed.
inline constexpr int64_t kCodexUserConfigLimit = 64LL << 20;

bool isCodexEngineConfigLoadError(const base::Error* err);
std::optional<codexEngineConfigFailure> parseCodexEngineConfigFailure(std::string_view text);
// Same file: the cleaned texts are equal (after dropping a leading \\?\), else both exist
// (links followed) with one device and inode.
bool sameCodexUserConfigPath(const std::string& a, const std::string& b);
// config.toml in the user's Codex home.
std::string codexHomeConfigPath();

// The confirming run's whole environment: the Codex home and temporary folders are the
// run's own; only PATH and the Windows system variables pass from ours.
std::vector<std::string> codexConfigValidateEnv(const std::string& tempDir, const std::string& home);

struct codexConfigValidation {
  bool refused = false;
  int line = 0;
  int column = 0;
  std::string reason;
};
// Runs `<codex> app-server --print-startup-config` on a private copy of data. Errors:
// "validator timed out", "validator gave no JSON", "validator failed for another
// reason", "validator refused another config file", or the folder, write or start error.
base::Result<codexConfigValidation> validateCodexUserConfig(const std::string& codex, std::string_view data);

// The verdict for a failed start, made current; nullptr when the failure is not the
// user's own file or the engine does not confirm it.
codexConfigVerdictPtr diagnoseCodexUserConfigFailure(const base::Error* err, const std::string& codex);
codexConfigVerdictPtr setCodexConfigVerdict(codexConfigVerdictPtr v);
// The current verdict while the file is still as judged; else nullptr (and it is dropped).
codexConfigVerdictPtr currentCodexConfigVerdict();
// The current verdict without looking at the file (memory only).
codexConfigVerdictPtr peekCodexConfigVerdict();
bool codexConfigSumMatches(const codexConfigVerdict& v);
// Drops the current verdict only when it is v.
void clearCodexConfigVerdict(const codexConfigVerdictPtr& v);
// Records an event key under the verdict lock; false when it was recorded before.
bool markCodexConfigEventReported(const std::string& key);

// The confirming run's time limit (15 s); tests shorten it. Measured on base::clock().
void setCodexValidatorTimeoutForTesting(std::chrono::nanoseconds limit);
// Forgets the verdict and the reported events.
void resetCodexConfigDiagnosisForTesting();

}  // namespace kavrino::runtimes
