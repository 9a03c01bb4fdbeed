/*
 * Settles an install of P that stopped halfway, by looking at what lies beside P and running what
 * it finds. The journal is read with strict checks because its paths steer renames and its
 * had_previous flag decides between rollback and first install. Recovery tries P itself first,
 * then either the copies set aside or the staged download, and ends in a cleanup whose last
 * deletion is the journal. A move or check that fails on the way returns with the journal still in
 * place, so a later recovery can start over. Both locks must be held while files move.
 */
#include "runtimes/claude_install_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "claude/persistent_process.h"
#include "runtimes/claude_discovery.h"
#include "runtimes/claude_install_gate.h"

namespace kavrino::runtimes {
namespace {

// Recovery and cleanup find leftovers by these names alone. claudeInstallSideName spells its names
// out in its own format string, so that string and the two infixes must change together, or side
// copies would be neither restored nor swept.
constexpr const char* kJournalSuffix = ".reinstall-state.json";
constexpr const char* kCandidateSuffix = ".reinstall-tmp";
constexpr const char* kPreviousInfix = ".reinstall-previous-";
constexpr const char* kRejectedInfix = ".reinstall-rejected-";
constexpr const char* kStateTempPrefix = ".claude-install-state-";

// Names in P's folder that start with the prefix, sorted in descending byte order.
base::Result<std::vector<std::string>> listWithPrefix(const std::string& folder, const std::string& prefix) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::fail(base::errnoError("open " + folder, errno));
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) out.push_back(base::joinPath(folder, name));
  }
  ::closedir(d);
  // Descending order puts the newest side copy first while the numbers have equal length: -200
  // comes before -100, but -99 would come before both.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// Compares whole elements, so "a/../b" is caught and "a/..b" passes. The callers test the raw path
// because cleaning would fold the ".." away.
bool hasDotDotElement(std::string_view p) {
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    if (p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The stored path names exactly the expected file: no "..", and equal after cleaning.
// A case variant is another file on this system, so it is refused too.
bool sameExactPath(const std::string& stored, const std::string& want) {
  if (hasDotDotElement(stored)) return false;
  return base::cleanPath(stored) == base::cleanPath(want);
}

// Error is kept apart from Absent so that a failed lstat is not taken for a missing file.
enum class Presence { Absent, Present, Error };

// lstat does not follow links, so a dangling symlink counts as present and gets moved aside like a
// file. A null err drops the reason but still returns Error.
Presence inspect(const std::string& p, base::Error* err) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return Presence::Present;
  if (errno == ENOENT) return Presence::Absent;
  if (err) *err = base::errnoError("lstat " + p, errno);
  return Presence::Error;
}

}  // namespace

std::optional<std::string> managedClaudeBinaryPath() {
  std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (userData.empty()) return std::nullopt;
  return base::joinPath(userData, "claude/claude");
}

// Uses the wall clock, raised to one above the last number if the clock stood still or went back:
// two calls at 500 give 500 and 501. Within one process later names thus count as newer, and no
// rename lands on an earlier name.
std::string claudeInstallSideName(const std::string& P, const char* kind) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock().wallNow().time_since_epoch()).count();
  // Two names made within one clock tick must still differ.
  static std::mutex mu;
  static int64_t last = 0;
  {
    std::lock_guard lock(mu);
    if (ns <= last) ns = last + 1;
    last = ns;
  }
  return fmt::format("{}.reinstall-{}-{}", P, kind, ns);
}

// The temporary prefix is one that cleanupClaudeInstallArtifacts sweeps, so a half-written file
// left by a crash goes with the next cleanup.
base::Status writeClaudeInstallFile(const std::string& path, std::string_view bytes, mode_t mode) {
  if (auto st = base::makeDirs(base::dirName(path), 0755); !st) return st;
  base::AtomicWriteOptions opts;
  opts.mode = mode;
  opts.syncData = true;
  opts.syncFolder = true;
  opts.tempPrefix = kStateTempPrefix;
  return base::atomicWriteFile(path, bytes, opts);
}

base::Status writeClaudeInstallJournal(const std::string& P, const claudeInstallJournal& j) {
  nlohmann::ordered_json doc;
  doc["journal_version"] = j.journalVersion;
  doc["version"] = j.version;
  doc["candidate_path"] = j.candidatePath;
  doc["previous_path"] = j.previousPath;
  doc["had_previous"] = j.hadPrevious;
  doc["phase"] = j.phase;
  return writeClaudeInstallFile(P + kJournalSuffix, base::dumpJson(doc), 0600);
}

base::Result<claudeInstallJournal> readClaudeInstallJournal(const std::string& P) {
  std::string path = P + kJournalSuffix;
  auto text = base::readFile(path, 1 << 20);
  if (!text) {
    // The kind lets recovery tell an absent journal, which is normal, from an unreadable one,
    // which must stop it before a file moves.
    if (text.error().sysErrno() == ENOENT) return base::fail(base::Error(text.error().text(), "not_found"));
    return base::fail(text.error());
  }
  claudeInstallJournal j;
  try {
    auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return base::fail("claude install journal is not a JSON object");
    // at() throws when the version is missing, while value() falls back to a default; a wrong type
    // throws in both. The checks below then refuse an empty phase or candidate path but accept an
    // empty previous path.
    j.journalVersion = doc.at("journal_version").get<int>();
    j.version = doc.value("version", std::string());
    j.candidatePath = doc.value("candidate_path", std::string());
    j.previousPath = doc.value("previous_path", std::string());
    j.hadPrevious = doc.value("had_previous", false);
    j.phase = doc.value("phase", std::string());
  } catch (const std::exception& e) {
    return base::fail(std::string("parse Claude install journal: ") + e.what());
  }
  if (j.journalVersion != 1) return base::fail(fmt::format("unsupported Claude install journal version {}", j.journalVersion));
  if (!sameExactPath(j.candidatePath, P + kCandidateSuffix)) {
    return base::fail(fmt::format("invalid Claude install candidate path {}", base::goQuote(j.candidatePath)));
  }
  if (!j.previousPath.empty()) {
    std::string prefix = base::baseName(P) + kPreviousInfix;
    std::string name = base::baseName(j.previousPath);
    // Recovery may rename this path onto P, so it must lie in P's own folder and carry the
    // side-copy name with something after the prefix.
    bool ok = !hasDotDotElement(j.previousPath) && base::cleanPath(base::dirName(j.previousPath)) == base::cleanPath(base::dirName(P)) &&
              name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
    if (!ok) return base::fail(fmt::format("invalid Claude install previous path {}", base::goQuote(j.previousPath)));
  }
  // The phase is validated, but recovery does not branch on it: the files on disk decide, since a
  // crash can fall between a move and its record.
  if (j.phase != "prepared" && j.phase != "previous_moved" && j.phase != "candidate_active") {
    return base::fail(fmt::format("invalid Claude install phase {}", base::goQuote(j.phase)));
  }
  return j;
}

base::Result<std::vector<std::string>> claudePreviousBinaryPaths(const std::string& P) {
  return listWithPrefix(base::dirName(P), base::baseName(P) + kPreviousInfix);
}

// stat follows links, unlike inspect, so a symlink to a non-empty file passes and a dangling one
// fails.
bool claudeBinaryExistsAndNonEmpty(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// A blank or already missing path counts as success, so a cleanup can be repeated. The flush makes
// the deletion itself survive a power loss.
base::Status removeClaudeInstallArtifact(const std::string& path) {
  if (base::trimSpace(path).empty()) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::errnoError("remove " + path, errno));
  return syncClaudeInstallDirectory(base::dirName(path));
}

void cleanupClaudeInstallArtifacts(const std::string& P) {
  std::string folder = base::dirName(P);
  std::string name = base::baseName(P);
  auto remove = [](const std::string& p) {
    if (auto st = removeClaudeInstallArtifact(p); !st) {
      KLOG("[SETUP] Claude install cleanup could not remove {}: {}", p, st.error().text());
    }
  };
  for (const std::string& prefix : {name + kPreviousInfix, name + kRejectedInfix, std::string(kStateTempPrefix)}) {
    auto list = listWithPrefix(folder, prefix);
    if (!list) continue;
    for (const auto& p : *list) remove(p);
  }
  remove(P + kCandidateSuffix);
  // The journal goes last: if the process dies earlier in the sweep, the next recovery still finds
  // it and runs again.
  remove(P + kJournalSuffix);
}

// Judges the sweep by the journal alone, because a journal beside P keeps launches refused. A side
// copy that could not be removed is tolerated.
base::Status finalizeClaudeInstallArtifacts(const std::string& P) {
  cleanupClaudeInstallArtifacts(P);
  std::string journal = P + kJournalSuffix;
  base::Error err;
  switch (inspect(journal, &err)) {
    case Presence::Absent: return {};
    case Presence::Present: return base::fail(fmt::format("Claude install journal remains after cleanup: {}", journal));
    case Presence::Error: return base::fail(base::wrap(err, "inspect Claude install journal after cleanup"));
  }
  return {};
}

base::Status verifyClaudeInstallBinary(const base::ContextPtr& ctx, const std::string& path, const ClaudeRunCheck& check) {
  if (!claudeBinaryExistsAndNonEmpty(path)) return base::fail("Claude binary is missing or empty");
  auto st = check(ctx, path);
  // After the context has ended, a failed check may say nothing about the binary, so the context's
  // error replaces it. A check that passed still stands.
  if (!st && ctx && ctx->done()) return base::fail(*ctx->err());
  return st;
}

base::Status syncClaudeInstallFile(const std::string& path) {
  // Read-only: fsync needs no write access, and a write descriptor open on the binary just
  // before its first run would, copied into a child another task starts meanwhile, make
  // that run fail with "text file busy".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail(base::errnoError("open " + path, errno));
  if (::fsync(fd) != 0) {
    // close may change errno, so the fsync error is saved first.
    int e = errno;
    ::close(fd);
    return base::fail(base::errnoError("fsync " + path, e));
  }
  ::close(fd);
  return {};
}

base::Status writeClaudeVersionInfo(const std::string& P, const std::string& version) {
  nlohmann::ordered_json doc;
  doc["downloadedAt"] = base::rfc3339Local(std::chrono::time_point_cast<std::chrono::seconds>(base::clock().wallNow()));
  doc["version"] = version;
  return writeClaudeInstallFile(base::joinPath(base::dirName(P), "version.json"), base::dumpJson(doc), 0644);
}

// Waiting for the file lock can last until ctx ends; taking the launch lock before it would block
// launches for all that time. A failed recovery leaves the remembered failure as it was.
base::Status recoverInterruptedClaudeInstall(const base::ContextPtr& ctx, const std::string& P, const ClaudeRunCheck& check) {
  auto lock = acquireClaudeInstallFileLock(ctx, P);
  if (!lock) return base::fail(lock.error());
  base::Status result;
  {
    std::unique_lock launch(claude::claudeLaunchLock());
    result = recoverInterruptedClaudeInstallUnlocked(ctx, P, check);
  }
  if (result) clearClaudeManagedBinaryRecoveryRequired(P);
  releaseClaudeInstallFileLock(*lock);
  return result;
}

// Success means the state is settled, not that P exists: a first install that cannot run ends with
// P removed and no error.
base::Status recoverInterruptedClaudeInstallUnlocked(const base::ContextPtr& ctx, const std::string& P,
                                                     const ClaudeRunCheck& check) {
  std::optional<claudeInstallJournal> journal;
  if (auto j = readClaudeInstallJournal(P)) {
    journal = *j;
  } else if (!j.error().hasKind("not_found")) {
    return base::fail(base::wrap(j.error(), "read Claude install journal"));
  }
  auto listed = claudePreviousBinaryPaths(P);
  if (!listed) return base::fail(base::wrap(listed.error(), "list previous Claude binaries"));
  std::vector<std::string> previous = *listed;
  // The journal may spell the path differently from the listing, for example with a doubled slash,
  // and still pass validation. Such a copy goes first if it exists.
  if (journal && !journal->previousPath.empty() &&
      std::find(previous.begin(), previous.end(), journal->previousPath) == previous.end() &&
      inspect(journal->previousPath, nullptr) == Presence::Present) {
    previous.insert(previous.begin(), journal->previousPath);
  }
  // A staged download or a rejected file alone does not start a recovery.
  if (!journal && previous.empty()) return {};

  // P is run before anything moves: a crash after the new binary went live but before cleanup
  // needs no rollback.
  auto active = verifyClaudeInstallBinary(ctx, P, check);
  if (active) {
    if (auto st = finalizeClaudeInstallArtifacts(P); !st) return st;
    InvalidateClaudeBinaryCache();
    KLOG("[SETUP] Accepted active Claude binary after interrupted install recovery");
    return {};
  }
  // A check cut short proves nothing against P, so no rollback starts.
  if (ctx && ctx->done()) return base::fail(*ctx->err());
  KLOG("[SETUP] Active Claude binary needs rollback after interrupted install: {}", active.error().text());

  // Without a journal, getting here means side copies exist, so an earlier executable did too. The
  // staged download is not used in this branch even if it would run. Both ends of the branch
  // return, which is why the code after it may read journal without a test.
  if (!journal || journal->hadPrevious) {
    std::optional<base::Error> last;
    for (const auto& copy : previous) {
      if (!claudeBinaryExistsAndNonEmpty(copy)) {
        last = base::Error(fmt::format("previous Claude binary {} is missing or empty", copy));
        continue;
      }
      std::string rejected;
      base::Error inspectErr;
      switch (inspect(P, &inspectErr)) {
        case Presence::Present:
          rejected = claudeInstallSideName(P, "rejected");
          if (auto st = moveClaudeInstallFile(P, rejected); !st) {
            last = base::wrap(st.error(), "move interrupted candidate aside");
            continue;
          }
          break;
        case Presence::Absent: break;
        case Presence::Error: last = base::wrap(inspectErr, "inspect interrupted candidate"); continue;
      }
      if (auto st = moveClaudeInstallFile(copy, P); !st) {
        // The copy did not take P's place, so what stood there is put back. An empty name means P
        // had no file.
        if (!rejected.empty()) (void)moveClaudeInstallFile(rejected, P);
        last = base::wrap(st.error(), "restore previous Claude binary");
        continue;
      }
      auto restored = verifyClaudeInstallBinary(ctx, P, check);
      if (restored) {
        if (auto st = finalizeClaudeInstallArtifacts(P); !st) return st;
        InvalidateClaudeBinaryCache();
        KLOG("[SETUP] Restored previous Claude binary after interrupted install");
        return {};
      }
      // The copy stays at P instead of being rejected for a check that was cut short.
      if (ctx && ctx->done()) return base::fail(*ctx->err());
      (void)moveClaudeInstallFile(P, claudeInstallSideName(P, "rejected"));
      // The move above frees P for the next copy, and its rejected name keeps a later recovery
      // from trying this one again.
      last = base::wrap(restored.error(), "restored previous Claude binary failed verification");
    }
    if (last) return base::fail(*last);
    return base::fail("interrupted Claude install has no runnable active or previous binary");
  }

  // A first install: nothing to roll back to, so the staged candidate is tried.
  if (claudeBinaryExistsAndNonEmpty(journal->candidatePath)) {
    base::Error inspectErr;
    switch (inspect(P, &inspectErr)) {
      case Presence::Present:
        if (auto st = moveClaudeInstallFile(P, claudeInstallSideName(P, "rejected")); !st) {
          return base::fail(base::wrap(st.error(), "move interrupted first-install binary aside"));
        }
        break;
      case Presence::Absent: break;
      case Presence::Error: return base::fail(base::wrap(inspectErr, "inspect interrupted first-install binary"));
    }
    if (auto st = moveClaudeInstallFile(journal->candidatePath, P); !st) {
      return base::fail(base::wrap(st.error(), "activate interrupted first-install candidate"));
    }
    if (verifyClaudeInstallBinary(ctx, P, check)) {
      // A blank version leaves version.json alone. A failed write is logged and not returned,
      // because the binary has already passed its check.
      if (!base::trimSpace(journal->version).empty()) {
        if (auto st = writeClaudeVersionInfo(P, journal->version); !st) {
          KLOG("[SETUP] Claude install recovery could not update version.json: {}", st.error().text());
        }
      }
      if (auto st = finalizeClaudeInstallArtifacts(P); !st) return st;
      InvalidateClaudeBinaryCache();
      KLOG("[SETUP] Activated staged Claude binary after interrupted first install");
      return {};
    }
  }
  base::Error inspectErr;
  switch (inspect(P, &inspectErr)) {
    // Cleanup does not delete P itself, so the file first gets a rejected name, which the sweep
    // then removes.
    case Presence::Present:
      if (auto st = moveClaudeInstallFile(P, claudeInstallSideName(P, "rejected")); !st) {
        return base::fail(base::wrap(st.error(), "reject interrupted first-install binary"));
      }
      break;
    case Presence::Absent: break;
    case Presence::Error: return base::fail(base::wrap(inspectErr, "inspect rejected first-install binary"));
  }
  if (auto st = finalizeClaudeInstallArtifacts(P); !st) return st;
  InvalidateClaudeBinaryCache();
  KLOG("[SETUP] Removed unrunnable binary after interrupted first install");
  return {};
}

}  // namespace kavrino::runtimes
