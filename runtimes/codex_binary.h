// Which Codex executable the server runs, where the managed Codex runtime lives, the
// version record beside it and when that runtime counts as complete.
//
// Every operation takes the main executable's path P; the version record, the install
// marker and the code-mode host are looked for beside P.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavrino::runtimes {

// Release asset names for the running system: the main executable and the code-mode
// host, e.g. "codex-x86_64-unknown-linux-musl.tar.gz".
struct CodexAssetNames {
  std::string main;
  std::string host;
};
CodexAssetNames codexAssetNames();

// The executable to run: the cached path, else the managed runtime, else the first
// "codex" on PATH (not in a relative folder), else /usr/local/bin, /usr/bin and
// ~/.local/bin. Error: "codex CLI not found. Install from: <releases page>".
base::Result<std::string> FindCodexBinary();
// Forgets the cached path (tests); the installer overwrites it.
void setCodexBinaryPathCache(const std::string& path);

// KAVRINO_USERDATA/codex/codex; nullopt when the variable is blank.
std::optional<std::string> managedCodexBinaryPath();
std::string codexVersionFilePath(const std::string& P);
std::string codexCodeModeHostPath(const std::string& P);
// A regular file (links followed) of more than 0 bytes.
bool codexMainBinaryAvailable(const std::string& P);
bool codexCodeModeHostAvailable(const std::string& P);

struct codexVersionInfo {
  std::string Version;
  std::string Asset;
  std::vector<std::string> RuntimeAssets;
  std::string DownloadedAt;
  std::string SHA256;
  std::string CodeModeHostSHA256;
  int64_t Size = 0;
};
// All empty on any failure.
codexVersionInfo readCodexVersionInfo(const std::string& P);
std::string readCodexInstalledVersion(const std::string& P);
base::Status writeCodexVersionInfoWithDigests(const std::string& P, const std::string& version,
                                              const std::string& asset, const std::vector<std::string>& runtimeAssets,
                                              const std::string& mainDigest, const std::string& hostDigest);

// No install marker, both executables, the host asset listed, and no pairing mismatch.
bool codexInstalledRuntimeComplete(const std::string& P);
bool codexManagedRuntimeNowComplete();

// "P --version" (output trimmed, streams combined) within 10 s of the deadline.
base::Result<std::string> runCodexVersionCommand(std::chrono::steady_clock::time_point deadline, const std::string& P);
std::string readCodexBinaryReleaseContext(std::chrono::steady_clock::time_point deadline, const std::string& P);
std::string resolveCodexInstalledVersion(std::chrono::steady_clock::time_point deadline, const std::string& P,
                                         bool repair);
std::string repairCodexVersionMetadata(const std::string& P, const std::string& version);

struct CodexFileIdentity {
  int64_t size = 0;
  int64_t modTimeNs = 0;
  bool ok = false;
  bool operator==(const CodexFileIdentity&) const = default;
};
CodexFileIdentity codexStatIdentity(const std::string& path);
bool codexFileIdentitiesUnchanged(const std::vector<std::string>& paths,
                                  const std::vector<CodexFileIdentity>& identities);
void clearCodexDigestsIfFilesChanged(const std::string& P, const std::vector<std::string>& paths,
                                     const std::vector<CodexFileIdentity>& identities);

// 64 lower-case hex digits.
base::Result<std::string> codexFileSHA256(const std::string& path);
base::Result<std::string> codexRuntimeCopyDir(const std::string& P);
std::string sanitizeCodexRuntimeLabel(const std::string& version);

// The daily auto-upgrade state file.
std::string codexAutoUpgradeStatePath();

}  // namespace kavrino::runtimes
