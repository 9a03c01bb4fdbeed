/*
 * Keeps small JSON records in files below one root folder: baselines keyed by local file, and
 * adoption markers keyed by session and script in a subfolder. File names are digests of those
 * keys, so a record is found by computing its path, without an index. Reads, writes and removals
 * share one mutex, held only for the file operation itself. Moving a baseline or refreshing a
 * marker is therefore several separately locked steps, not one atomic change.
 */
#include "sourcecontrol/baselines.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "sourcecontrol/json_fields.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/wall_clock.h"

namespace kavrino::sourcecontrol {

// Called again each time a path is built, so a swapped function takes effect from the next
// operation on.
std::function<std::string()> scriptBaselineRootDir = [] {
  return base::joinPath(base::tempDir(), "kavrino-src-baselines");
};

namespace {

// Not recursive: writeBelowRoot, readObject and removeLocked take it themselves, so calling one of
// them while holding it would deadlock. It orders threads of this process only.
std::mutex gBaselineFileMu;  // scriptBaselineFileMu

// The temporary name of the atomic writer below a root, and how old one must be before it
// counts as left by a killed writer rather than a write in progress.
constexpr std::string_view kInterruptedWritePrefix = ".kavrino-tmp-";
constexpr std::chrono::seconds kInterruptedWriteAge{60};

// bytes counts raw digest bytes and the hex text is twice as long: 16 gives a 32-character name,
// 12 gives 24.
std::string digestHex(std::string_view text, size_t bytes) {
  return base::hexEncode(base::sha256(text).substr(0, bytes));
}

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

// The path has to lie below the root, which the two path builders ensure by joining onto it. The
// write result is dropped, so callers do not learn of a failure.
void writeBelowRoot(const std::string& path, const std::string& text) {
  std::lock_guard lock(gBaselineFileMu);
  (void)base::atomicWriteFileBelow(scriptBaselineRootDir(), path, text, {.mode = 0644, .syncData = false});
}

// Gives nullopt alike for a file that cannot be opened or read, invalid JSON and JSON that is not
// an object. Parsing happens after the lock is released, so a large record does not hold up other
// threads.
std::optional<base::Json> readObject(const std::string& path) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(gBaselineFileMu);
    auto fd = base::openRegularNoFollow(path);
    if (!fd) return std::nullopt;
    // The limit passed is 64 MiB (64 << 20 = 67,108,864 bytes). The descriptor is closed before
    // the result is checked, so a failed read does not leak it.
    auto t = base::readOpenFile(*fd, 64 << 20, path);
    ::close(*fd);
    if (!t) return std::nullopt;
    text = std::move(*t);
  }
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Takes the lock itself, so the caller must not hold it. Removing a file that does not exist has
// no effect.
void removeLocked(const std::string& path) {
  std::lock_guard lock(gBaselineFileMu);
  ::unlink(path.c_str());
}

}  // namespace

void sweepInterruptedSourceControlWrites() {
  int n = 0;
  {
    // The lock covers only the baseline store; the mirror sweep below runs without it because this
    // mutex does not guard mirror files.
    std::lock_guard lock(gBaselineFileMu);
    n = base::sweepStaleTempFiles(scriptBaselineRootDir(), kInterruptedWritePrefix, kInterruptedWriteAge, true);
  }
  n += base::sweepStaleTempFiles(mirrorBaseDir(), kInterruptedWritePrefix, kInterruptedWriteAge, true);
  if (n > 0) KLOG("[SOURCECONTROL] removed {} interrupted write(s)", n);
}

std::string scriptBaselineRecordPath(const std::string& localPath) {
  // The digest is taken from the file key, not the raw path, so two spellings with the same key
  // share one record.
  return base::joinPath(scriptBaselineRootDir(), digestHex(localScriptFileKey(localPath), 16) + ".json");
}

// Does nothing without a local path to key the record or a Studio path to own it;
// loadScriptBaseline rejects a record with a blank owner as well.
void writeScriptBaselineRecord(const std::string& scriptPath, const std::string& scriptType,
                               const std::string& localPath, const std::string& baseline) {
  if (blank(localPath) || blank(scriptPath)) return;
  base::Json o = base::Json::object();
  o["scriptPath"] = canonicalizeStudioPath(scriptPath);
  if (!scriptType.empty()) o["scriptType"] = scriptType;
  o["localPath"] = localPath;
  o["baseline"] = baseline;
  o["updatedAt"] = nowMillis();
  writeBelowRoot(scriptBaselineRecordPath(localPath), base::dumpJson(o));
}

bool loadScriptBaseline(const std::string& localPath, scriptBaselineRecord* out) {
  if (blank(localPath)) return false;
  auto j = readObject(scriptBaselineRecordPath(localPath));
  if (!j) return false;
  scriptBaselineRecord r;
  auto at = j->find("updatedAt");
  // An absent or null time leaves updatedAt at 0, but a value of another type rejects the whole
  // record.
  if (at != j->end() && !at->is_null()) {
    if (!at->is_number_integer()) return false;
    r.updatedAt = at->get<int64_t>();
  }
  if (!jsonStringField(*j, "scriptPath", r.scriptPath) || !jsonStringField(*j, "scriptType", r.scriptType) ||
      !jsonStringField(*j, "localPath", r.localPath) || !jsonStringField(*j, "baseline", r.baseline)) {
    return false;
  }
  if (blank(r.scriptPath)) return false;
  // Filled only after every check has passed, so a failed load leaves the caller's record as it
  // was. Passing null just tests for a usable record.
  if (out) *out = std::move(r);
  return true;
}

void removeScriptBaseline(const std::string& localPath) {
  if (blank(localPath)) return;
  removeLocked(scriptBaselineRecordPath(localPath));
}

void moveLocalScriptBaseline(const std::string& oldLocal, const std::string& newLocal,
                             const std::vector<std::string>& acceptedPaths, const std::string& newScriptPath) {
  scriptBaselineRecord r;
  if (!loadScriptBaseline(oldLocal, &r)) return;
  std::string owner = canonicalizeStudioPath(r.scriptPath);
  bool accepted = false;
  // The record moves only if its owner is one of the accepted paths, so a record that belongs to
  // an unrelated script stays in place. Both sides are canonicalized, so different spellings of a
  // path still match.
  for (const auto& p : acceptedPaths) accepted = accepted || canonicalizeStudioPath(p) == owner;
  if (!accepted) return;
  writeScriptBaselineRecord(newScriptPath, r.scriptType, newLocal, r.baseline);
  // The new record is written before the old one goes. When both names mean the same file they
  // share one record, and removing the old would delete what was just written.
  if (!sameLocalScriptFile(oldLocal, newLocal)) removeScriptBaseline(oldLocal);
}

// Each session has its own folder, which lets clearScriptAdoptions drop all its markers at once.
// The ID is trimmed first, so surrounding spaces do not lead to a second folder.
std::string scriptAdoptionSessionDir(const std::string& sessionID) {
  return base::joinPath(base::joinPath(scriptBaselineRootDir(), "adopted"), digestHex(base::trimSpace(sessionID), 12));
}

std::string scriptAdoptionMarkerPath(const std::string& sessionID, const std::string& scriptPath) {
  return base::joinPath(scriptAdoptionSessionDir(sessionID), digestHex(canonicalizeStudioPath(scriptPath), 16) + ".json");
}

// Stores the mapping's original content as the baseline, which adoptedScriptMapping later puts
// back into OriginalContent.
void recordScriptAdoption(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping) {
  if (blank(sessionID) || blank(scriptPath) || blank(mapping.LocalPath)) return;
  base::Json o = base::Json::object();
  o["scriptPath"] = canonicalizeStudioPath(scriptPath);
  if (!mapping.ScriptType.empty()) o["scriptType"] = mapping.ScriptType;
  o["localPath"] = mapping.LocalPath;
  o["baseline"] = mapping.OriginalContent;
  writeBelowRoot(scriptAdoptionMarkerPath(sessionID, scriptPath), base::dumpJson(o));
}

bool adoptedScriptMapping(const std::string& sessionID, const std::string& scriptPath, ScriptMapping* out) {
  if (blank(sessionID) || blank(scriptPath)) return false;
  auto j = readObject(scriptAdoptionMarkerPath(sessionID, scriptPath));
  if (!j) return false;
  std::string path, type, local, baseline;
  if (!jsonStringField(*j, "scriptPath", path) || !jsonStringField(*j, "scriptType", type) ||
      !jsonStringField(*j, "localPath", local) || !jsonStringField(*j, "baseline", baseline)) {
    return false;
  }
  // The stored path is compared with the requested one because the file name is only a shortened
  // digest and does not prove which script the marker is for.
  if (blank(local) || canonicalizeStudioPath(path) != canonicalizeStudioPath(scriptPath)) return false;
  if (out) {
    *out = ScriptMapping{};
    out->LocalPath = local;
    out->OriginalContent = baseline;
    out->ScriptType = type;
    // The flag is not stored in the file; the presence of a valid marker is what sets it.
    out->Adopted = true;
  }
  return true;
}

void refreshScriptAdoption(const std::string& sessionID, const std::string& scriptPath, const ScriptMapping& mapping) {
  // Updates an existing marker but does not create one, so refreshing a script that was not
  // adopted does not make it adopted.
  if (adoptedScriptMapping(sessionID, scriptPath, nullptr)) recordScriptAdoption(sessionID, scriptPath, mapping);
}

void clearScriptAdoption(const std::string& sessionID, const std::string& scriptPath) {
  if (blank(sessionID) || blank(scriptPath)) return;
  removeLocked(scriptAdoptionMarkerPath(sessionID, scriptPath));
}

void clearScriptAdoptions(const std::string& sessionID) {
  if (blank(sessionID)) return;
  // Locks directly because this removes a whole folder rather than one file. The error_code
  // overload reports failures through ec instead of throwing, and a missing folder is not an
  // error.
  std::lock_guard lock(gBaselineFileMu);
  std::error_code ec;
  std::filesystem::remove_all(scriptAdoptionSessionDir(sessionID), ec);
}

}  // namespace kavrino::sourcecontrol
