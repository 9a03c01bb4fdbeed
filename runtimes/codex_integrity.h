// Whether the managed Codex executable is still the file the installer proved: judged
// against the size and SHA-256 in version.json, cached per file identity (path, size,
// modification time), and removal of a runtime judged corrupt. Every failure to judge
// gives "unknown", never "corrupt": only a proven mismatch leads to a repair.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kavrino::runtimes {

enum codexIntegrityStatus { codexIntegrityUnknown = 0, codexIntegrityVerified = 1, codexIntegrityCorrupt = 2 };

struct codexIntegrityVerdict {
  codexIntegrityStatus status = codexIntegrityUnknown;
  std::string reason;  // "empty", "size_mismatch" or "sha256_mismatch" when corrupt
};

codexIntegrityVerdict checkCodexRuntimeIntegrity(const std::string& path);
// The executable is not newer than its version record.
bool codexRecordedDigestStillDescribesBinary(const std::string& path);
codexIntegrityVerdict codexManagedRuntimeIntegrity(const std::string& path);
void noteCodexRuntimeVerified(const std::string& path);
void resetCodexIntegrityCache();
// Deletes the executable, its version record and its launch copy under the runtime copy
// lock, unless the executable changed since it was judged into something not corrupt.
bool removeCorruptCodexRuntimeFilesIfUnchanged(const std::string& path, int64_t judgedSize, int64_t judgedModTime);
void removeCodexRuntimeCopyLocked(const std::string& path);

}  // namespace kavrino::runtimes
