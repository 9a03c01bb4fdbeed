// Whether the managed Codex executable and the code-mode host beside it come from one
// release: the host's SHA-256 against the digest the main executable's release expects,
// from the records on disk (the learned digests file, else version.json). Never goes to
// the network. Verdicts: 0 cannot tell, 1 match, 2 mismatch; every failure to judge is 0.
//
// The main executable is asked "--version" at most once per file identity (a failed probe
// at most every 30 s on base::clock()) and the host hashed at most once per identity, so
// repeated verdicts cost status calls and two small reads. Safe from any task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kavrino::runtimes {

// The managed executable path is known and names the same file as path (equal text, or
// one device and inode).
bool isManagedCodexExecutable(const std::string& path);
// KAVRINO_DISABLE_AUTO_UPGRADE is exactly "1".
bool codexAutoUpgradeDisabled();

int codexRuntimePairVerdict(const std::string& mainPath);
// The release tag ("rust-v…") the executable reports, or empty.
std::string codexCachedMainVersion(const std::string& mainPath);
// Lower-case hex SHA-256 of the file, or empty.
std::string codexCachedHostDigest(const std::string& hostPath);
// The learned digest for the tag, else version.json's host digest when its version is
// the tag; lower-case, or empty.
std::string codexExpectedHostDigest(const std::string& mainPath, const std::string& tag);

// runtime-pair-digests.json beside the executable: tag → host digest.
std::string codexLearnedHostDigestsPath(const std::string& mainPath);
std::optional<std::map<std::string, std::string>> readCodexLearnedHostDigests(const std::string& mainPath);

// The canonical pair still has the identities judged before staging and, when a digest
// was judged (empty: skip), the host staged beside stagedMainPath has it.
bool codexStagedPairMatchesJudged(const std::string& mainPath, const std::string& stagedMainPath, int64_t mainSize,
                                  int64_t mainModTime, int64_t hostSize, int64_t hostModTime,
                                  const std::string& judgedDigest);

}  // namespace kavrino::runtimes
