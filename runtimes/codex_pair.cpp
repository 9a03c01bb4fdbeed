/*
 * Decides whether a codex executable and the code-mode host that belongs to it come from the same
 * release. The verdict asks the executable for its version, looks up the host digest expected for
 * that version and compares it with the SHA-256 of the host on disk. Versions and digests are
 * cached per path, size and modification time, so a replaced file is examined again. One mutex
 * guards the caches and is released while a command runs or a file is hashed, so two callers may
 * do the same work at once.
 */
#include "runtimes/codex_pair.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/release_version.h"
#include "base/strings.h"
#include "platform/process_inspect.h"
#include "runtimes/codex_binary.h"

namespace kavrino::runtimes {
namespace {

using PairKey = std::tuple<std::string, int64_t, int64_t>;

// An empty version records a failed probe. The time matters only for those entries, as a known
// version does not expire.
struct PairVersion {
  std::string version;
  std::chrono::steady_clock::time_point at;
};

// A probe that failed at 0 s is answered from the cache at 29 s and tried again at 30 s.
constexpr auto kPairNegativeVersionTTL = std::chrono::seconds(30);

std::mutex gPairMu;
std::map<PairKey, PairVersion> gPairVersions;      // guarded by gPairMu
std::map<PairKey, std::string> gPairHostDigests;   // guarded by gPairMu
std::set<std::string> gPairMismatchLogged;         // guarded by gPairMu

// Gives nullopt when the file cannot be examined; callers then return an empty string and cache
// nothing.
std::optional<PairKey> pairKey(const std::string& path) {
  CodexFileIdentity id = codexStatIdentity(path);
  if (!id.ok) return std::nullopt;
  return PairKey{path, id.size, id.modTimeNs};
}

// A failed command gives an empty string. The command gets a deadline of 10 s.
std::string probeCodexMainVersion(const std::string& mainPath) {
  auto out = runCodexVersionCommand(std::chrono::steady_clock::now() + std::chrono::seconds(10), mainPath);
  return out ? base::normalizeCodexReleaseVersion(*out) : "";
}

}  // namespace

bool isManagedCodexExecutable(const std::string& path) {
  auto managed = managedCodexBinaryPath();
  return managed && platform::sameExecutablePath(*managed, path);
}

// Only the exact value 1 disables it; "true" does not.
bool codexAutoUpgradeDisabled() { return base::env::get("KAVRINO_DISABLE_AUTO_UPGRADE") == "1"; }

std::string codexCachedMainVersion(const std::string& mainPath) {
  auto key = pairKey(mainPath);
  if (!key) return "";
  auto now = base::clock().steadyNow();
  {
    std::lock_guard lock(gPairMu);
    if (auto it = gPairVersions.find(*key); it != gPairVersions.end()) {
      if (!it->second.version.empty() || now - it->second.at < kPairNegativeVersionTTL) return it->second.version;
    }
  }
  std::string version = probeCodexMainVersion(mainPath);
  // If the file was replaced or removed during the probe, the version may belong to either file,
  // so it is returned but not stored under the old key.
  if (pairKey(mainPath) == key) {
    std::lock_guard lock(gPairMu);
    // The clock is read again because the probe may have taken seconds; the 30 s for a failure
    // count from its end.
    gPairVersions[*key] = {version, base::clock().steadyNow()};
  }
  return version;
}

std::string codexCachedHostDigest(const std::string& hostPath) {
  auto key = pairKey(hostPath);
  if (!key) return "";
  {
    std::lock_guard lock(gPairMu);
    if (auto it = gPairHostDigests.find(*key); it != gPairHostDigests.end()) return it->second;
  }
  auto sum = codexFileSHA256(hostPath);
  // A failed hash is not cached, so the next call tries again.
  if (!sum) return "";
  // Lower case here and in codexExpectedHostDigest lets the verdict compare the two as plain
  // strings.
  std::string digest = base::toLowerAscii(*sum);
  if (pairKey(hostPath) == key) {
    std::lock_guard lock(gPairMu);
    gPairHostDigests[*key] = digest;
  }
  return digest;
}

std::string codexLearnedHostDigestsPath(const std::string& mainPath) {
  return base::joinPath(base::dirName(mainPath), "runtime-pair-digests.json");
}

// A file that is missing, unparsable or not an object gives nullopt, while {} gives an empty map.
std::optional<std::map<std::string, std::string>> readCodexLearnedHostDigests(const std::string& mainPath) {
  auto data = base::readFile(codexLearnedHostDigestsPath(mainPath), 1 << 20);
  if (!data) return std::nullopt;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // One value that is not a string rejects the whole file: {"a":"x","b":1} yields nothing, not
    // even a.
    if (!it.value().is_string()) return std::nullopt;
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// A learned digest for the tag wins over the recorded one; a blank learned value counts as none.
std::string codexExpectedHostDigest(const std::string& mainPath, const std::string& tag) {
  if (auto learned = readCodexLearnedHostDigests(mainPath)) {
    if (auto it = learned->find(tag); it != learned->end() && !base::trimSpace(it->second).empty()) {
      return base::toLowerAscii(base::trimSpace(it->second));
    }
  }
  codexVersionInfo info = readCodexVersionInfo(mainPath);
  std::string recorded = base::toLowerAscii(base::trimSpace(info.CodeModeHostSHA256));
  // The recorded digest counts only when its own version equals the tag, since the record may
  // describe another release than the executable in place.
  if (!recorded.empty() && base::normalizeCodexReleaseVersion(info.Version) == tag) return recorded;
  return "";
}

// Returns 0 when no judgement is possible, 1 for a match and 2 for a mismatch. Any missing piece
// gives 0, so 2 always rests on two known digests that differ.
int codexRuntimePairVerdict(const std::string& mainPath) {
  if (!codexMainBinaryAvailable(mainPath) || !codexCodeModeHostAvailable(mainPath)) return 0;
  // Without any digest to compare with, this returns before the executable is run or the host
  // hashed.
  if (base::trimSpace(readCodexVersionInfo(mainPath).CodeModeHostSHA256).empty()) {
    auto learned = readCodexLearnedHostDigests(mainPath);
    if (!learned || learned->empty()) return 0;
  }
  std::string tag = codexCachedMainVersion(mainPath);
  if (tag.empty()) return 0;
  std::string expected = codexExpectedHostDigest(mainPath, tag);
  if (expected.empty()) return 0;
  std::string host = codexCachedHostDigest(codexCodeModeHostPath(mainPath));
  if (host.empty()) return 0;
  if (host == expected) return 1;
  bool first = false;
  {
    std::lock_guard lock(gPairMu);
    // insert reports true only for a new entry, so each pair of tag and host digest is logged once
    // per process, while 2 is still returned every time.
    first = gPairMismatchLogged.insert(tag + "|" + host).second;
  }
  if (first) {
    KLOG("[CODEX-UPGRADE] Codex runtime pair mismatch: codex {} next to a code-mode host from another release "
         "(sha256 {}, expected {}); repairing, code mode stays disabled until the pair matches",
         tag, host.substr(0, 12), expected.substr(0, 12));
  }
  return 2;
}

// True only if both installed files still have the sizes and times they were judged by and, when a
// digest was judged, the staged host has that same digest.
bool codexStagedPairMatchesJudged(const std::string& mainPath, const std::string& stagedMainPath, int64_t mainSize,
                                  int64_t mainModTime, int64_t hostSize, int64_t hostModTime,
                                  const std::string& judgedDigest) {
  CodexFileIdentity main = codexStatIdentity(mainPath);
  CodexFileIdentity host = codexStatIdentity(codexCodeModeHostPath(mainPath));
  if (main.size != mainSize || main.modTimeNs != mainModTime) return false;
  if (host.size != hostSize || host.modTimeNs != hostModTime) return false;
  if (judgedDigest.empty()) return true;
  // A staged host that cannot be read gives an empty digest, which never equals the non-empty
  // judged one. The judged digest must be in lower case to match.
  return codexCachedHostDigest(codexCodeModeHostPath(stagedMainPath)) == judgedDigest;
}

}  // namespace kavrino::runtimes
