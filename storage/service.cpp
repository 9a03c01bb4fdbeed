/*
 * Turns a request's kind and ids into one file under the storage root, locks that target for the
 * length of an operation, remembers which targets are in recovery mode, and writes the replies as
 * JSON. resolve() comes first, since TargetGuard takes its lock from the key built there.
 * defaultStorageService() hands out one shared service while the root's text stays the same. Locks
 * and recovery states live in that service, so operations exclude each other only when they go
 * through the same one.
 */
#include "storage/service.h"

#include "base/env.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "storage/files.h"
#include "storage/json_scan.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;

// A case-insensitive file system gives "Chat1" and "chat1" one file, so target locks are
// keyed case-blind. Non-ASCII names can alias through Unicode folding and normalisation,
// which is not worth reproducing: such targets take the root lock exclusively instead.
std::optional<std::string> targetLockKey(const std::string& key) {
  std::string folded = key;
  for (char& c : folded) {
    // The cast is needed where char is signed: a byte such as 0xc3 would be negative there and
    // slip past the test.
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

Result<std::shared_ptr<projectStorageService>> projectStorageService::create(std::string_view root) {
  std::string trimmed = base::trimSpaceCopy(root);
  if (trimmed.empty()) return fail(Error("KAVRINO_USERDATA is not set"));
  auto abs = base::absPath(trimmed);
  if (!abs) return fail(base::wrap(abs.error(), "resolve storage root"));
  return std::shared_ptr<projectStorageService>(new projectStorageService(*abs));
}

// Ids are checked for chats alone; for manifest and settings the ones sent are ignored and stay
// empty in the target.
Result<StorageTarget> projectStorageService::resolve(std::string_view kind, std::string_view projectID,
                                                     std::string_view chatID) const {
  StorageTarget t;
  t.kind = base::trimSpaceCopy(kind);
  std::string rel;
  if (t.kind == "chat") {
    auto project = validateStorageID(projectID, "project_id");
    if (!project) return fail(project.error());
    auto chat = validateStorageID(chatID, "chat_id", kStorageNameMax - kChatNameOverhead);
    if (!chat) return fail(chat.error());
    t.projectID = *project;
    t.chatID = *chat;
    rel = "projects/" + t.projectID + "/chats/" + t.chatID + ".json";
  } else if (t.kind == "manifest") {
    rel = "projects/manifest.json";
  } else if (t.kind == "settings") {
    rel = "settings.json";
  } else {
    return fail(Error("unsupported storage kind " + base::goQuote(kind)));
  }
  t.file = base::joinPath(root_, rel);
  // The closing slash stops root "/data" from accepting "/database/x"; a root of "/" keeps its
  // single slash.
  const std::string prefix = root_.ends_with('/') ? root_ : root_ + "/";
  if (t.file != root_ && !t.file.starts_with(prefix)) return fail(Error("storage target escapes root"));
  t.key = t.kind + ":" + rel;
  return t;
}

projectStorageService::TargetGuard::TargetGuard(projectStorageService& service, const StorageTarget& target)
    : service_(service) {
  auto key = targetLockKey(target.key);
  if (!key) {
    service_.mu_.lock();
    return;
  }
  service_.mu_.lock_shared();
  lockKey_ = std::move(*key);
  {
    // users is raised before the wait on mu, so the entry cannot be erased under a waiter.
    // locksMu_ is released before that wait, because holding it would stall operations on every
    // other target.
    std::lock_guard lock(service_.locksMu_);
    auto& slot = service_.targetLocks_[lockKey_];
    if (!slot) slot = std::make_unique<TargetLock>();
    lock_ = slot.get();
    ++lock_->users;
  }
  lock_->mu.lock();
}

projectStorageService::TargetGuard::~TargetGuard() {
  if (lock_ == nullptr) {
    service_.mu_.unlock();
    return;
  }
  // Unlocked before the entry may be erased, because erasing destroys the mutex. With two
  // operations on one chat, the first to leave takes users from 2 to 1 and the entry stays; the
  // second takes it to 0 and removes it.
  lock_->mu.unlock();
  {
    std::lock_guard lock(service_.locksMu_);
    if (--lock_->users == 0) service_.targetLocks_.erase(lockKey_);
  }
  service_.mu_.unlock_shared();
}

storageRecoveryState projectStorageService::state(const std::string& key) {
  std::lock_guard lock(statesMu_);
  auto it = states_.find(key);
  return it == states_.end() ? storageRecoveryState{} : it->second;
}

void projectStorageService::setState(const std::string& key, storageRecoveryState s) {
  std::lock_guard lock(statesMu_);
  // Only recovery mode needs remembering; a healthy target's entry would be kept for
  // every target ever loaded.
  if (s.blocked) {
    states_[key] = s;
  } else {
    states_.erase(key);
  }
}

void projectStorageService::eraseState(const std::string& key) {
  std::lock_guard lock(statesMu_);
  states_.erase(key);
}

bool projectStorageService::anyBlocked() {
  std::lock_guard lock(statesMu_);
  for (const auto& [key, s] : states_) {
    if (s.blocked) return true;
  }
  return false;
}

storageRecoveryState projectStorageService::stateForTesting(const std::string& key) { return state(key); }

storageFileResponseText encodeJSONAroundContent(const storageFileResponse& r) {
  JsonObjectWriter w;
  w.boolean("success", r.Success);
  if (!r.Status.empty()) w.str("status", r.Status);
  if (!r.Kind.empty()) w.str("kind", r.Kind);
  if (!r.ProjectID.empty()) w.str("project_id", r.ProjectID);
  if (!r.ChatID.empty()) w.str("chat_id", r.ChatID);
  if (r.Revision != 0) w.uint("revision", r.Revision);
  std::string before;
  // Cuts the text off right where the content's value belongs. The same writer then goes on with
  // the later keys, so the two halves and the content join into one object.
  if (!r.Content.empty()) before = w.takeBeforeValue("content");
  if (r.Recovered) w.boolean("recovered", true);
  if (r.Deleted) w.boolean("deleted", true);
  if (!r.Backup.empty()) w.str("backup", r.Backup);
  if (!r.Quarantine.empty()) w.str("quarantine", r.Quarantine);
  if (!r.Error.empty()) w.str("error", r.Error);
  if (!r.Code.empty()) w.str("code", r.Code);
  if (r.Content.empty()) return {w.finish(), ""};
  return {std::move(before), w.finish()};
}

std::string encodeJSON(const storageFileResponse& r) {
  auto [before, after] = encodeJSONAroundContent(r);
  // A structured binding is not moved implicitly on return, so without std::move the text would be
  // copied.
  if (r.Content.empty()) return std::move(before);
  std::string out;
  // Room for the usual reply in one allocation, its line end included.
  out.reserve(before.size() + (r.ContentForm ? r.ContentForm->size : r.Content.size()) + after.size() + 64);
  out += before;
  if (r.ContentForm && r.ContentForm->same) {
    out += r.Content;
  } else {
    JsonCompactor(r.Content, r.ContentForm ? &*r.ContentForm : nullptr).appendTo(out, SIZE_MAX);
  }
  out += after;
  return out;
}

std::string encodeJSON(const storageSweepResponse& r) {
  JsonObjectWriter w;
  w.boolean("success", r.Success);
  // Both counts are written even when zero, unlike the optional keys below.
  w.integer("swept", r.Swept);
  w.integer("examined", r.Examined);
  if (!r.Skipped.empty()) w.str("skipped", r.Skipped);
  if (!r.Error.empty()) w.str("error", r.Error);
  if (!r.Code.empty()) w.str("code", r.Code);
  return w.finish();
}

std::string resolveProjectStorageRoot() { return base::env::trimmed("KAVRINO_USERDATA"); }

Result<std::shared_ptr<projectStorageService>> newProjectStorageService(std::string_view root) {
  return projectStorageService::create(root);
}

Result<std::shared_ptr<projectStorageService>> defaultStorageService() {
  static std::mutex cacheMu;
  static std::shared_ptr<projectStorageService> cached;  // guarded by cacheMu
  static std::string cachedRootText;                     // guarded by cacheMu
  std::lock_guard lock(cacheMu);
  std::string text = resolveProjectStorageRoot();
  // The variable's text is compared, not the service's root, which is absolute and would differ
  // for a relative setting.
  if (cached && cachedRootText == text) return cached;
  auto service = newProjectStorageService(text);
  // A failure leaves the cache alone: after the variable is unset and set back to the same text,
  // the same service returns with its recovery states.
  if (!service) return fail(service.error());
  cached = *service;
  cachedRootText = text;
  return cached;
}

}  // namespace kavrino::storage
