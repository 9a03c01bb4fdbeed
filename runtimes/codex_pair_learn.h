// Learns the code-mode host digest that a managed runtime's release expects when no
// record on disk has it: the release looked up by tag on the release host, the host's
// archive read once (every byte hashed, proven against the release's published digest)
// and the executable inside it hashed, the result kept in runtime-pair-digests.json.
//
// At most one learning task runs in the process, bounded to 30 s. A failure backs
// learning off for 15 minutes, across restarts through runtime-pair-lookup-failed (its
// modification time is the failure's). KAVRINO_DISABLE_AUTO_UPGRADE=1 stops all learning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "runtimes/codex_release.h"

namespace kavrino::runtimes {

// version.json lists the code-mode host's asset.
bool codexRuntimeMetadataListsPair(const std::string& mainPath);
// Both executables there, the pair listed, no install marker, a known tag without an
// expected digest.
bool codexPairLearnNeeded(const std::string& mainPath);
bool codexPairLearnBackedOff(const std::string& mainPath);
void noteCodexPairLearnFailed(const std::string& mainPath);
void clearCodexPairLearnFailed(const std::string& mainPath);
std::string codexPairLearnFailedMarkerPath(const std::string& mainPath);
// Forgets the in-process failure time, as a restart does (tests).
void resetCodexPairLearnForTesting();

// One learning attempt on the caller's task.
void learnCodexRuntimePair(const std::string& mainPath);
// Starts the learning task, or joins the one running; the event fires when it ends.
std::shared_ptr<base::OneShotEvent> startCodexPairLearn(const std::string& mainPath);
// Before a launch of the managed runtime: starts learning when needed; never waits.
void learnCodexRuntimePairBeforeLaunch(const std::string& mainPath);
// When a warm app-server is reused: learns in the background.
void startCodexPairDiscoveryAsync();

// Raised by one for every digest recorded.
uint64_t codexRuntimePairGeneration();
// A warm app-server launched with code mode on must restart: a digest was learned since
// its launch and the managed pair now mismatches.
bool codexWarmClientPairStale(uint64_t generationAtLaunch, bool codeModeWasDisabled);

// Sets tag → lower-cased digest in the learned digests file (0600, replaced by rename).
base::Status recordCodexLearnedHostDigest(const std::string& mainPath, const std::string& tag,
                                          const std::string& digest);

// "sha256:" (exactly, lower case) and 64 hex digits → the digits lower-cased.
std::optional<std::string> codexPublishedSHA256(const codexReleaseAsset& asset);
// Errors: "HTTP %d downloading %s", "checksum mismatch for %s", "%s did not contain %s",
// and the transfer's or the archive reader's own.
base::Result<std::string> codexArchiveMemberSHA256FromRelease(const base::ContextPtr& ctx,
                                                              const codexReleaseAsset& asset,
                                                              const std::string& publishedDigest);
// The host digest of the release with this tag. "missing SHA-256 digest for %s" when the
// release publishes none for the host's asset.
base::Result<std::string> learnCodexHostDigest(const base::ContextPtr& ctx, const std::string& tag);

}  // namespace kavrino::runtimes
