/*
 * Finds the Codex executable to run and answers questions about the managed runtime from the files
 * beside it. FindCodexBinary keeps its hit in gCachedPath, under gCacheMu, until
 * setCodexBinaryPathCache replaces it. The managed side rests on version.json:
 * readCodexVersionInfo loads it, writeCodexVersionInfoWithDigests replaces it whole, and
 * codexInstalledRuntimeComplete weighs it with the install marker, both executables and the pair
 * verdict. While the runtime is complete, resolveCodexInstalledVersion takes the recorded version;
 * otherwise it asks the binary, if there is one.
 */
#include "runtimes/codex_binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/release_version.h"
#include "base/strings.h"
#include "platform/user_dirs.h"
#include "runtimes/codex_launch_steps.h"

namespace kavrino::runtimes {
namespace {

constexpr const char* kReleasesPage = "https://github.com/openai/codex/releases";

std::mutex gCacheMu;
std::string gCachedPath;  // guarded by gCacheMu

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool nonEmptyRegular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool executableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Any system but darwin gets the Linux musl name and any CPU but arm64 gets x86_64: arm64 on
// darwin gives "codex-aarch64-apple-darwin.tar.gz".
CodexAssetNames codexAssetNames() {
  std::string cpu = platform::archName() == "arm64" ? "aarch64" : "x86_64";
  std::string triple = platform::osName() == "darwin" ? cpu + "-apple-darwin" : cpu + "-unknown-linux-musl";
  return {"codex-" + triple + ".tar.gz", "codex-code-mode-host-" + triple + ".tar.gz"};
}

void setCodexBinaryPathCache(const std::string& path) {
  std::lock_guard lock(gCacheMu);
  gCachedPath = path;
}

base::Result<std::string> FindCodexBinary() {
  // Held through the whole search, so callers arriving together search once. A failed search
  // stores nothing and the next call looks again.
  std::lock_guard lock(gCacheMu);
  if (!gCachedPath.empty()) return gCachedPath;
  if (std::string userData = base::env::get("KAVRINO_USERDATA"); !userData.empty()) {
    std::string managed = base::joinPath(base::joinPath(userData, "codex"), "codex");
    if (exists(managed)) {
      KLOG("[BINARY] Using managed Codex binary: {}", managed);
      return gCachedPath = managed;
    }
    KLOG("[BINARY] Managed Codex binary not found at {}", managed);
  }
  const std::string path = base::env::get("PATH");
  for (std::string_view dir : base::split(path, ':')) {
    // An empty PATH entry means the current folder, so ":/opt/bin" tries ./codex first. A hit
    // there ends the PATH search: /opt/bin is not tried, and the fixed places below come next.
    std::string candidate = base::joinPath(dir.empty() ? "." : dir, "codex");
    if (!executableFile(candidate)) continue;
    // A hit in a relative folder depends on where the server was started: refuse it.
    if (dir.empty() || dir[0] != '/') break;
    KLOG("[BINARY] Using Codex CLI from PATH: {}", candidate);
    return gCachedPath = candidate;
  }
  std::vector<std::string> fixed = {"/usr/local/bin/codex", "/usr/bin/codex"};
  if (std::string home = platform::homeDir(); !home.empty()) fixed.push_back(home + "/.local/bin/codex");
  for (const auto& p : fixed) {
    if (!exists(p)) continue;
    KLOG("[BINARY] Using Codex CLI at {}", p);
    return gCachedPath = p;
  }
  return base::fail(std::string("codex CLI not found. Install from: ") + kReleasesPage);
}

std::optional<std::string> managedCodexBinaryPath() {
  std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (userData.empty()) return std::nullopt;
  return base::joinPath(base::joinPath(userData, "codex"), "codex");
}

std::string codexVersionFilePath(const std::string& P) { return base::joinPath(base::dirName(P), "version.json"); }
std::string codexCodeModeHostPath(const std::string& P) {
  return base::joinPath(base::dirName(P), "codex-code-mode-host");
}
bool codexMainBinaryAvailable(const std::string& P) { return nonEmptyRegular(P); }
bool codexCodeModeHostAvailable(const std::string& P) { return nonEmptyRegular(codexCodeModeHostPath(P)); }

// All or nothing: fields are gathered in out, and one value of the wrong type returns the blank
// info instead. A missing or null key is no error and leaves its field at the default.
codexVersionInfo readCodexVersionInfo(const std::string& P) {
  codexVersionInfo info;
  auto data = base::readFile(codexVersionFilePath(P), 1 << 20);
  if (!data) return info;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return info;
  codexVersionInfo out;
  auto text = [&](const char* key, std::string& field) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!text("version", out.Version) || !text("asset", out.Asset) || !text("downloadedAt", out.DownloadedAt) ||
      !text("sha256", out.SHA256) || !text("codeModeHostSha256", out.CodeModeHostSHA256))
    return info;
  if (auto it = doc->find("runtimeAssets"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return info;
    for (const auto& a : *it) {
      if (!a.is_string()) return info;
      out.RuntimeAssets.push_back(a.get<std::string>());
    }
  }
  if (auto it = doc->find("size"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return info;
    out.Size = it->get<int64_t>();
  }
  return out;
}

std::string readCodexInstalledVersion(const std::string& P) {
  return base::trimSpaceCopy(readCodexVersionInfo(P).Version);
}

// Replaces the record whole, keeping nothing from the old one: a blank digest drops its key, and
// size is written only along with the main digest. P must already be the file that digest belongs
// to, because size is read from it here.
base::Status writeCodexVersionInfoWithDigests(const std::string& P, const std::string& version,
                                              const std::string& asset, const std::vector<std::string>& runtimeAssets,
                                              const std::string& mainDigest, const std::string& hostDigest) {
  std::string mainSum = base::toLowerAscii(base::trimSpace(mainDigest));
  std::string hostSum = base::toLowerAscii(base::trimSpace(hostDigest));
  base::Json rec = base::Json::object();
  rec["version"] = version;
  rec["asset"] = asset;
  if (!runtimeAssets.empty()) rec["runtimeAssets"] = runtimeAssets;
  rec["downloadedAt"] = base::rfc3339UTC(std::chrono::system_clock::now());
  if (!mainSum.empty()) rec["sha256"] = mainSum;
  if (!hostSum.empty()) rec["codeModeHostSha256"] = hostSum;
  struct stat st {};
  if (!mainSum.empty() && ::stat(P.c_str(), &st) == 0 && st.st_size > 0) rec["size"] = static_cast<int64_t>(st.st_size);
  return base::atomicWriteFile(codexVersionFilePath(P), base::dumpJson(rec), {.mode = 0644});
}

bool codexInstalledRuntimeComplete(const std::string& P) {
  struct stat st {};
  std::string marker = P + ".update-in-progress";
  // Only ENOENT proves the marker absent. Another stat error, such as EACCES, counts as an install
  // in progress.
  if (::stat(marker.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (!codexMainBinaryAvailable(P) || !codexCodeModeHostAvailable(P)) return false;
  // The record must list the host archive; a record naming just the main one, as
  // repairCodexVersionMetadata writes, keeps the runtime incomplete even with both files present.
  std::string host = codexAssetNames().host;
  bool listed = false;
  for (const auto& a : readCodexVersionInfo(P).RuntimeAssets) listed = listed || a == host;
  if (!listed) return false;
  return codexRuntimePairVerdict(P) != 2;
}

bool codexManagedRuntimeNowComplete() {
  auto P = managedCodexBinaryPath();
  return P && codexInstalledRuntimeComplete(*P);
}

base::Result<std::string> runCodexVersionCommand(std::chrono::steady_clock::time_point deadline,
                                                 const std::string& P) {
  // Whichever is shorter: a deadline 3 s away gives 3 s, one 45 minutes away gives 10 s. A
  // deadline already past fails before the process is started.
  auto limit = std::min<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), std::chrono::seconds(10));
  if (limit <= std::chrono::nanoseconds(0)) return base::fail("context deadline exceeded");
  base::SpawnOptions opts;
  opts.path = P;
  opts.args = {"--version"};
  opts.stdinMode = base::Stdio::Null;
  auto r = base::runCapture(opts, limit, std::chrono::seconds(1), nullptr, 1 << 20, true);
  if (!r) return base::fail(r.error());
  if (r->timedOut) return base::fail("context deadline exceeded");
  if (!r->status.success()) return base::fail(r->status.text());
  std::string out = base::trimSpaceCopy(r->out);
  // Exit code 0 with no output is still a failure, so a successful result is never empty.
  if (out.empty()) return base::fail("empty --version output");
  return out;
}

std::string readCodexBinaryReleaseContext(std::chrono::steady_clock::time_point deadline, const std::string& P) {
  auto out = runCodexVersionCommand(deadline, P);
  return out ? *out : readCodexVersionInfo(P).Version;
}

// Answers from the record, without running anything, when the main executable is missing or a
// complete runtime has a recorded version. Otherwise the binary's own answer wins over the record,
// and the record is the fallback if the probe yields nothing. The result is empty when neither
// source has a version.
std::string resolveCodexInstalledVersion(std::chrono::steady_clock::time_point deadline, const std::string& P,
                                         bool repair) {
  std::string recorded = base::normalizeCodexReleaseVersion(readCodexVersionInfo(P).Version);
  if (!codexMainBinaryAvailable(P)) return recorded;
  if (!recorded.empty() && codexInstalledRuntimeComplete(P)) return recorded;
  std::string probed = base::normalizeCodexReleaseVersion(readCodexBinaryReleaseContext(deadline, P));
  if (probed.empty()) return recorded;
  // An equal version is not rewritten, as that would drop the recorded digests and the host asset.
  if (repair && probed != recorded) return repairCodexVersionMetadata(P, probed);
  return probed;
}

// Records the version with the main asset alone and no digests, so the runtime then counts as
// incomplete until a later record lists the host. v is returned even if the write fails, since it
// describes the binary, not the record.
std::string repairCodexVersionMetadata(const std::string& P, const std::string& version) {
  std::string v = base::normalizeCodexReleaseVersion(version);
  if (v.empty()) return "";
  std::string asset = codexAssetNames().main;
  if (auto s = writeCodexVersionInfoWithDigests(P, v, asset, {asset}, "", ""); !s)
    KLOG("[CODEX-UPGRADE] Could not repair Codex version metadata: {}", s.error().text());
  return v;
}

CodexFileIdentity codexStatIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<int64_t>(st.st_size), mtimeNs(st), true};
}

bool codexFileIdentitiesUnchanged(const std::vector<std::string>& paths,
                                  const std::vector<CodexFileIdentity>& identities) {
  if (paths.size() != identities.size()) return false;
  for (size_t i = 0; i < paths.size(); ++i) {
    CodexFileIdentity now = codexStatIdentity(paths[i]);
    // A file that is missing now counts as changed even if it was missing before: two blank
    // identities would otherwise compare equal.
    if (!now.ok || now != identities[i]) return false;
  }
  return true;
}

// Belongs after the digests are written, with identities taken before hashing: a file replaced in
// between then shows up here. The record keeps its version but loses the digests and the host
// asset, so codexInstalledRuntimeComplete turns false.
void clearCodexDigestsIfFilesChanged(const std::string& P, const std::vector<std::string>& paths,
                                     const std::vector<CodexFileIdentity>& identities) {
  if (codexFileIdentitiesUnchanged(paths, identities)) return;
  KLOG("[CODEX-UPGRADE] Codex runtime changed while recording metadata; marking it unverified");
  codexVersionInfo info = readCodexVersionInfo(P);
  std::string asset = base::trimSpace(info.Asset).empty() ? codexAssetNames().main : info.Asset;
  if (auto s = writeCodexVersionInfoWithDigests(P, info.Version, asset, {asset}, "", ""); !s)
    KLOG("[CODEX-UPGRADE] Could not mark the Codex runtime unverified: {}", s.error().text());
}

base::Result<std::string> codexFileSHA256(const std::string& path) {
  auto sum = base::sha256File(path);
  if (!sum) return base::fail(sum.error());
  return base::hexEncode(*sum);
}

std::string sanitizeCodexRuntimeLabel(const std::string& version) {
  std::string_view v = version;
  // Drops the six characters of "rust-v": "rust-v0.160.0" gives "0.160.0".
  if (v.size() > 5 && base::startsWith(v, "rust-v")) v.remove_prefix(6);
  v = base::trimSpace(v);
  std::string out;
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      // ASCII outside this set becomes '-', so that "1/2" gives "1-2" and adds no folder level.
      out += (std::isalnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // Non-ASCII: letters and digits of other scripts are kept whole; the rough test
    // below keeps any multi-byte character, which covers them.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (n == 1 || i + n > v.size()) {
      out += '-';
      ++i;
      continue;
    }
    out.append(v.substr(i, n));
    i += n;
  }
  return out;
}

// Names the folder after the version plus 16 hex digits of a digest over the record and both
// files' sizes and times, so a replaced runtime gets another folder. Nothing is created here. A
// missing P is an error, while a missing host counts as size 0 and time 0.
base::Result<std::string> codexRuntimeCopyDir(const std::string& P) {
  struct stat st {};
  if (::stat(P.c_str(), &st) != 0) return base::fail(base::errnoError("stat " + P, errno));
  codexVersionInfo info = readCodexVersionInfo(P);
  std::string label = sanitizeCodexRuntimeLabel(info.Version);
  if (label.empty()) label = "unknown";
  struct stat host {};
  int64_t hostSize = 0, hostTime = 0;
  if (::stat(codexCodeModeHostPath(P).c_str(), &host) == 0) hostSize = host.st_size, hostTime = mtimeNs(host);
  std::string assets;
  for (size_t i = 0; i < info.RuntimeAssets.size(); ++i) assets += (i ? "," : "") + info.RuntimeAssets[i];
  // The bars keep neighbouring fields apart: a size and time of 12 and 3 would otherwise give the
  // same text as 1 and 23.
  std::string text = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", info.Version, info.Asset, info.DownloadedAt, assets,
                                 static_cast<int64_t>(st.st_size), mtimeNs(st), hostSize, hostTime);
  std::string digest = base::sha256(text).substr(0, 8);
  return base::joinPath(base::joinPath(base::dirName(P), "runtime"), label + "-" + base::hexEncode(digest));
}

std::string codexAutoUpgradeStatePath() {
  // The first base that is set wins. With KAVRINO_USERDATA at /data the file is
  // /data/state/codex-upgrade-last-check.json; the temp folder is the last resort, so there is
  // always a path to try.
  if (std::string userData = base::env::trimmed("KAVRINO_USERDATA"); !userData.empty())
    return base::joinPath(base::joinPath(userData, "state"), "codex-upgrade-last-check.json");
  if (std::string config = platform::userConfigDir(); !config.empty())
    return base::joinPath(base::joinPath(config, "kavrino"), "codex-upgrade-last-check.json");
  return base::joinPath(base::tempDir(), "kavrino-codex-upgrade-last-check.json");
}

}  // namespace kavrino::runtimes
