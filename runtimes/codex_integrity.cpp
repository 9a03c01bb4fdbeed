/*
 * Judges whether the managed Codex executable still matches its recorded SHA-256, and removes it
 * when it is corrupt. Verdicts are cached by path, size and modification time, so an unchanged
 * file is hashed once and a replaced one is judged anew. Removal checks the file's identity again
 * under the runtime copy lock, so that a fresh install is not deleted on an old verdict.
 */
#include "runtimes/codex_integrity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "base/context.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "runtimes/codex_binary.h"
#include "runtimes/codex_runtime_lock.h"

namespace kavrino::runtimes {
namespace {

using Key = std::tuple<std::string, int64_t, int64_t>;

// Held only for an access to the map, so a cached answer need not wait for a hash in progress.
// Where both mutexes are held, gIntegrityMu is taken first.
std::mutex gIntegrityCacheMu;
std::map<Key, codexIntegrityVerdict> gIntegrityCache;  // guarded by gIntegrityCacheMu
std::mutex gIntegrityMu;                      // one judgement at a time

std::optional<codexIntegrityVerdict> cached(const Key& k) {
  std::lock_guard lock(gIntegrityCacheMu);
  auto it = gIntegrityCache.find(k);
  if (it == gIntegrityCache.end()) return std::nullopt;
  return it->second;
}

void store(const Key& k, codexIntegrityVerdict v) {
  std::lock_guard lock(gIntegrityCacheMu);
  gIntegrityCache[k] = std::move(v);
}

}  // namespace

// The record must be no older than the executable. With the executable at 100 and the record at
// 120 the digest counts; with the executable at 130 it may describe earlier bytes. False if either
// file cannot be read by stat.
bool codexRecordedDigestStillDescribesBinary(const std::string& path) {
  CodexFileIdentity bin = codexStatIdentity(path);
  CodexFileIdentity rec = codexStatIdentity(codexVersionFilePath(path));
  return bin.ok && rec.ok && bin.modTimeNs <= rec.modTimeNs;
}

// Corrupt needs proof: an empty file, or a difference from a record that still applies. Without
// such a record the verdict is the default one.
codexIntegrityVerdict checkCodexRuntimeIntegrity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (st.st_size == 0) return {codexIntegrityCorrupt, "empty"};
  codexVersionInfo info = readCodexVersionInfo(path);
  std::string digest = base::toLowerAscii(base::trimSpace(info.SHA256));
  if (!digest.empty() && !codexRecordedDigestStillDescribesBinary(path)) digest.clear();
  if (digest.empty()) return {};
  // Compared before hashing because it costs nothing more. A recorded size of 0 is skipped.
  if (info.Size > 0 && info.Size != st.st_size) return {codexIntegrityCorrupt, "size_mismatch"};
  auto sum = codexFileSHA256(path);
  if (!sum) {
    KLOG("[CODEX][RUNTIME-HEAL] Could not hash {} for integrity check: {}", base::goQuote(path), sum.error().text());
    // A failed read says nothing about the contents, so it must not lead to removal.
    return {};
  }
  if (*sum == digest) return {codexIntegrityVerified, ""};
  return {codexIntegrityCorrupt, "sha256_mismatch"};
}

codexIntegrityVerdict codexManagedRuntimeIntegrity(const std::string& path) {
  CodexFileIdentity id = codexStatIdentity(path);
  if (!id.ok) return {};
  Key key{path, id.size, id.modTimeNs};
  if (auto hit = cached(key)) return *hit;
  std::lock_guard lock(gIntegrityMu);
  // Another thread may have judged the same file while this one waited for the mutex.
  if (auto hit = cached(key)) return *hit;
  codexIntegrityVerdict v = checkCodexRuntimeIntegrity(path);
  // A file that changed while it was hashed leaves no entry.
  if (codexStatIdentity(path) == id) store(key, v);
  return v;
}

// Stores a verdict without hashing, so the caller must have verified these very bytes.
void noteCodexRuntimeVerified(const std::string& path) {
  CodexFileIdentity id = codexStatIdentity(path);
  if (!id.ok) return;
  store({path, id.size, id.modTimeNs}, {codexIntegrityVerified, ""});
}

void resetCodexIntegrityCache() {
  std::lock_guard lock(gIntegrityCacheMu);
  gIntegrityCache.clear();
}

// The caller holds the runtime copy lock; it is not taken here.
void removeCodexRuntimeCopyLocked(const std::string& path) {
  auto dir = codexRuntimeCopyDir(path);
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) KLOG("[CODEX][RUNTIME-HEAL] Could not remove runtime copy {}: {}", base::goQuote(*dir), ec.message());
}

// False means that nothing was removed. A missing executable passes both identity checks, so its
// leftover copy and version record are still cleared.
bool removeCorruptCodexRuntimeFilesIfUnchanged(const std::string& path, int64_t judgedSize, int64_t judgedModTime) {
  CodexFileIdentity judged{judgedSize, judgedModTime, true};
  CodexFileIdentity now = codexStatIdentity(path);
  // The file is not the one that was judged. It is judged again, and becomes the target only if it
  // is corrupt too.
  if (now.ok && now != judged) {
    resetCodexIntegrityCache();
    if (codexManagedRuntimeIntegrity(path).status != codexIntegrityCorrupt) return false;
    judged = now;
  }
  auto lock = codexRuntimeCopyLock(base::Context::background(), path, std::chrono::minutes(5));
  if (!lock) {
    KLOG("[CODEX][RUNTIME-HEAL] Could not take the runtime copy lock: {}", lock.error().text());
    return false;
  }
  // An install may have replaced the file during the wait for the lock.
  now = codexStatIdentity(path);
  if (now.ok && now != judged) return false;
  resetCodexIntegrityCache();
  removeCodexRuntimeCopyLocked(path);
  for (const std::string& f : {path, codexVersionFilePath(path)}) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      KLOG("[CODEX][RUNTIME-HEAL] Could not remove {}: {}", base::goQuote(f), base::errnoError("remove", errno).text());
    }
  }
  return true;
}

}  // namespace kavrino::runtimes
