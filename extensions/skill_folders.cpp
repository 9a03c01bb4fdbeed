/*
 * Writes a skill set into its own folder and records which skills failed. ensureUserSkillSetOnDisk
 * drives it: materializeUserSkillSet picks the skills, takes the lock for the fingerprint and has
 * writeUserSkillsToDiskRetaining rebuild each skill folder and clear out strays. The paths that
 * come back are then compared with the skills that should have been written, and the difference
 * becomes the failure record. removeSkillSetDir takes the same lock, so a set is never removed in
 * the middle of a write by this process.
 */
#include "extensions/skill_folders.h"

#include <mutex>
#include <set>

#include "base/dir_root.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "agentenv/agent_files.h"
#include "agentenv/local_settings.h"
#include "agentenv/skill_folder.h"

namespace kavrino::extensions {
namespace {

constexpr base::RootModes kSharedModes{.dir = 0755, .file = 0644};

// One mutex per set folder, kept while someone holds or waits for it. Lock order: the
// registry's userSkillsMu may be held while taking one of these (the trim removes a
// folder), never the other way round.
class SetFolderLock {
 public:
  // Works in two steps: the shared mutex is found or made under the table lock, then locked after
  // the table lock is released. Waiting with the table lock held would stall the writers of every
  // other set. The copy in mu_ also tells the destructor that someone still needs the entry.
  explicit SetFolderLock(const std::string& fingerprint) : fingerprint_(fingerprint) {
    {
      std::lock_guard lock(tableMu());
      auto& slot = table()[fingerprint_];
      if (!slot) slot = std::make_shared<std::mutex>();
      mu_ = slot;
    }
    mu_->lock();
  }
  ~SetFolderLock() {
    // Unlocks while its own reference still keeps the mutex alive, then drops that reference under
    // the table lock. A use count of 1 means the table holds the last one and the entry can go.
    // With a waiter the count is at least 2 and the entry stays; erasing it then would give the
    // next writer a fresh mutex and let two writers in at once.
    mu_->unlock();
    std::lock_guard lock(tableMu());
    mu_.reset();
    if (auto it = table().find(fingerprint_); it != table().end() && it->second.use_count() == 1) table().erase(it);
  }
  SetFolderLock(const SetFolderLock&) = delete;
  SetFolderLock& operator=(const SetFolderLock&) = delete;

 private:
  static std::mutex& tableMu() {
    // Allocated once and never freed, like the table below, so both stay usable while static
    // objects are destroyed at exit.
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static std::map<std::string, std::shared_ptr<std::mutex>>& table() {
    static auto* t = new std::map<std::string, std::shared_ptr<std::mutex>>;
    return *t;
  }

  std::string fingerprint_;
  std::shared_ptr<std::mutex> mu_;
};

bool servedFromPackage(const userSkill& s, const std::optional<std::map<std::string, std::string>>& packagePaths) {
  // Only built-ins can be served from the package; a user's skill with the same slug is still
  // written. An empty path counts as not served.
  if (!s.builtin || !packagePaths) return false;
  auto it = packagePaths->find(s.slug);
  return it != packagePaths->end() && !it->second.empty();
}

// The files of a skill that may go into its folder.
std::map<std::string, std::string> writableFiles(const userSkill& s) {
  std::map<std::string, std::string> files;
  for (const auto& [key, text] : s.files) {
    // A reference is taken only when its key already equals its normalised path; a key that
    // normalising would change is left out, not renamed.
    if (key == "SKILL.md" || userSkillReferencePath(key) == key) files[key] = text;
  }
  return files;
}

bool isLocalSlug(const std::string& slug) {
  // The slug becomes a folder name, so it must come through normalising unchanged and must not be
  // a dot entry, which would mean the set folder or its parent.
  return !slug.empty() && agentenv::normalizeUserSkillSlug(slug) == slug && slug != "." && slug != "..";
}

}  // namespace

std::string userSkillsRoot() {
  std::string userData = base::env::trimmed("KAVRINO_USERDATA");
  if (!userData.empty()) return base::joinPath(userData, "skills");
  std::string settings = agentenv::kavrinoLocalSettingsPath();
  if (!settings.empty()) return base::joinPath(base::dirName(settings), "skills");
  return base::joinPath(base::tempDir(), "kavrino-skills");
}

// The pointers lead into set.Skills, so the set must outlive the result and stay unchanged while
// it is used.
std::vector<const userSkill*> skillsToWrite(const userSkillSet& set,
                                            const std::optional<std::map<std::string, std::string>>& packagePaths) {
  std::vector<const userSkill*> out;
  for (const auto& s : set.Skills) {
    if (s.builtin && (isLocalBuiltinSkillSlug(s.slug) || servedFromPackage(s, packagePaths))) continue;
    if (s.files.count("SKILL.md") == 0) continue;
    out.push_back(&s);
  }
  return out;
}

std::pair<WrittenSkills, std::optional<base::Error>> writeUserSkillsToDiskRetaining(
    const std::string& setFolder, const std::vector<const userSkill*>& skills, const std::vector<std::string>& retained) {
  std::string root = base::dirName(base::cleanPath(setFolder));
  // Opened from one level above the skills root, so the root itself is checked for being a link as
  // well as the set folder.
  auto handle = base::openRealDirRoot(base::dirName(root), setFolder, true, kSharedModes.dir);
  if (!handle) return {{}, handle.error()};
  WrittenSkills written;
  std::optional<base::Error> first;
  for (const userSkill* s : skills) {
    // A skill skipped here or two lines below causes no error; it is simply missing from the
    // result, which is how ensureUserSkillSetOnDisk notices it.
    if (!isLocalSlug(s->slug)) continue;
    auto files = writableFiles(*s);
    if (files.count("SKILL.md") == 0) continue;
    if (auto st = base::rebuildSkillFolder(*handle, s->slug, files, kSharedModes); !st) {
      // One failing skill doesn't stop the others; the first error is returned beside whatever was
      // written.
      if (!first) first = st.error();
      continue;
    }
    written[s->slug] = base::joinPath(base::joinPath(setFolder, s->slug), "SKILL.md");
  }
  std::set<std::string> keep(retained.begin(), retained.end());
  for (const auto& [slug, path] : written) keep.insert(slug);
  if (auto names = base::rootListNames(*handle)) {
    for (const auto& name : *names) {
      // A stray that can't be removed is not an error; it is tried again at the next write.
      if (keep.count(name) == 0) (void)base::rootRemoveAll(*handle, name);
    }
  }
  return {std::move(written), std::move(first)};
}

std::pair<WrittenSkills, std::optional<base::Error>> materializeUserSkillSet(
    const SkillSetPtr& set, const std::optional<std::map<std::string, std::string>>& packagePaths) {
  if (!set || !isSkillSetFingerprint(set->Fingerprint)) return {};
  auto skills = skillsToWrite(*set, packagePaths);
  if (skills.empty()) return {};
  std::vector<std::string> retained;
  // Every slug of the set is retained, not just those to write, so an older folder survives when
  // its skill fails to rebuild or is now served from the package.
  for (const auto& s : set->Skills) retained.push_back(s.slug);
  // Held over the rebuild and the clearing of strays, which both work on the same folder.
  SetFolderLock lock(set->Fingerprint);
  return writeUserSkillsToDiskRetaining(base::joinPath(userSkillsRoot(), set->Fingerprint), skills, retained);
}

void ensureUserSkillSetOnDisk(const SkillSetPtr& set) {
  if (!set || set->Skills.empty() || !isSkillSetFingerprint(set->Fingerprint)) return;
  // One copy of the paths serves both the write and the check below, so a package sync in between
  // can't make them disagree about which skills were due.
  std::optional<std::map<std::string, std::string>> packagePaths = agentenv::cachedPackageSkillPaths();
  auto [written, err] = materializeUserSkillSet(set, packagePaths);
  if (err) KLOG("[SKILLS] Failed to write skill set {}: {}", set->Fingerprint.substr(0, 12), err->text());
  std::vector<std::string> failed;
  for (const userSkill* s : skillsToWrite(*set, packagePaths)) {
    auto it = written.find(s->slug);
    if (it == written.end() || it->second.empty()) failed.push_back(s->name);
  }
  // The reason is kept only along with failed skills. The record is set even when nothing failed,
  // which clears an earlier failure.
  std::string reason = err && !failed.empty() ? err->text() : "";
  setFailedSkills(set, std::move(failed), std::move(reason));
}

base::Status removeSkillSetDir(const std::string& root, const std::string& fingerprint) {
  // The fingerprint names a folder that is removed with all its contents, so anything of another
  // form is turned away before the disk is touched.
  if (!isSkillSetFingerprint(fingerprint)) return {};
  auto handle = base::openRealDirRoot(base::dirName(base::cleanPath(root)), root, false);
  if (!handle) return {};
  SetFolderLock lock(fingerprint);
  return base::rootRemoveAll(*handle, fingerprint);
}

}  // namespace kavrino::extensions
