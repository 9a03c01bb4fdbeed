/*
 * Keeps the images of user prompts on disk, one folder per chat, so that a conversation rebuilt
 * later can show them again. Recording a prompt stores each image under the hash of its bytes,
 * rewrites the chat's index and then prunes blobs beyond the limits. On restore, the index records
 * are matched to history turns by normalized text, newest first, and each image becomes a data URL
 * or a placeholder that says why it is left out. Recordings are serialized by one mutex; the
 * loading and reading functions take no lock, and files are replaced through an atomic write.
 */
#include "codex/restore_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/desktopwire/messages.h"
#include "internal/studiomcp/records.h"

namespace kavrino::codex {
namespace {

constexpr size_t kMaxRecords = 64;
// Far fewer blobs than records are kept, so an older record can outlive its image; restoring then
// yields a placeholder instead of data.
constexpr size_t kMaxBlobs = 16;
constexpr int64_t kMaxBlobBytes = 24 << 20;
constexpr int kMaxAttachedImages = 4;
// Counts base64 characters, not image bytes: 4,194,304 characters hold about 3 MiB of image data.
constexpr size_t kMaxAttachedBase64 = 4 << 20;
constexpr size_t kMaxIndexBytes = 32 << 20;
constexpr auto kChatFolderMaxAge = std::chrono::hours(24 * 30);
constexpr const char* kIndexName = "index.json";

// Held over the whole load, change and write of an index. Without it two recordings could start
// from the same list, and the later write would drop the other's record.
std::mutex gRecordMu;
std::once_flag gSweepOnce;

// The extension is part of the blob's name, so writing, reading and pruning must all derive it
// here from the same stored type. The match is exact, and any other type gives ".img".
std::string extensionFor(const std::string& mime) {
  if (mime == "image/png") return ".png";
  if (mime == "image/jpeg" || mime == "image/jpg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  if (mime == "image/gif") return ".gif";
  return ".img";
}

// Hashes also come back from the index file. Requiring 64 lowercase hex digits keeps slashes and
// dots out of the file name built from them.
bool isSHAName(const std::string& sha) {
  return sha.size() == 64 && std::all_of(sha.begin(), sha.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string blobName(const restoreImageRef& ref) { return ref.sha + extensionFor(ref.mime); }

// A real folder (never a link), created 0700 when missing.
base::Status ensureRealFolder(const std::string& dir) {
  if (auto made = base::makeDirs(dir, 0700); !made) return made;
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the next check instead of being
  // followed. Only the last path component is examined this way.
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(base::errnoError("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(base::Error(dir + " is not a folder"));
  return {};
}

// The content of a regular file below the store, refusing a link in its place.
base::Result<std::string> readStoreFile(const std::string& path, size_t maxBytes) {
  auto fd = base::openRegularNoFollow(path);
  if (!fd) return base::fail(fd.error());
  base::UniqueFd owned(*fd);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errnoError("read " + path, errno));
    if (n == 0) return out;
    // Checked before appending, so the buffer never grows past the limit; a file of exactly
    // maxBytes is still accepted.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return base::fail(base::Error("read " + path + ": too large"));
    out.append(buf, static_cast<size_t>(n));
  }
}

// A zero index and an empty sent text are left out; recordsFromJson fills in the same defaults, so
// a round trip keeps the record.
base::Json recordsToJson(const std::vector<restoreImageRecord>& records) {
  base::Json out = base::Json::array();
  for (const auto& r : records) {
    base::Json rec = base::Json::object();
    if (r.message_index != 0) rec["message_index"] = r.message_index;
    rec["text"] = r.text;
    if (!r.sent.empty()) rec["sent"] = r.sent;
    base::Json images = base::Json::array();
    for (const auto& i : r.images) images.push_back({{"sha", i.sha}, {"mime", i.mime}, {"size", i.size}});
    rec["images"] = std::move(images);
    out.push_back(std::move(rec));
  }
  return out;
}

// Missing fields get defaults, but a field of the wrong type or an entry that is not an object
// throws, and one such entry rejects the whole index.
base::Result<std::vector<restoreImageRecord>> recordsFromJson(const base::Json& doc) {
  if (!doc.is_array()) return base::fail(base::Error("index is not a list"));
  std::vector<restoreImageRecord> out;
  try {
    for (const auto& rec : doc) {
      restoreImageRecord r;
      r.message_index = rec.value("message_index", int64_t{0});
      r.text = rec.value("text", std::string());
      r.sent = rec.value("sent", std::string());
      if (auto it = rec.find("images"); it != rec.end() && it->is_array()) {
        for (const auto& i : *it) {
          r.images.push_back({i.value("sha", std::string()), i.value("mime", std::string()), i.value("size", int64_t{0})});
        }
      }
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()));
  }
  return out;
}

// Compares texts and image hashes in order and ignores message_index, so the same prompt sent
// again at another position still counts as the same.
bool sameRecord(const restoreImageRecord& a, const restoreImageRecord& b) {
  if (a.text != b.text || a.sent != b.sent || a.images.size() != b.images.size()) return false;
  for (size_t i = 0; i < a.images.size(); ++i) {
    if (a.images[i].sha != b.images[i].sha) return false;
  }
  return true;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A space is only remembered here and written before the next visible character, which drops
      // leading and trailing blanks: "  a \n b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string restoreImagesRoot() {
  if (std::string userData = base::env::trimmed("KAVRINO_USERDATA"); !userData.empty()) {
    return base::joinPath(userData, "restore-images");
  }
  std::string tmp = base::env::get("TMPDIR");
  return base::joinPath(tmp.empty() ? "/tmp" : tmp, "kavrino-restore-images");
}

// Characters outside letters, digits, "_" and "-" are dropped, so "../a" becomes "a" and the
// result stays directly below the root. An empty result means that there is no store for this
// chat, and callers test for it.
std::string restoreImagesChatDir(const std::string& chatID) {
  std::string name;
  for (char c : base::trimSpace(chatID)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') name += c;
  }
  if (name.empty()) return "";
  return base::joinPath(restoreImagesRoot(), name);
}

// Brings typed, sent and history texts to one form so that they can be compared. "Look  here
// [Attached 2 image(s)]" becomes "Look here", and "[2 images attached]" becomes an empty key,
// which matches a prompt recorded with images and no text.
std::string restoreImageKey(const std::string& text) {
  static const RE2 note(R"(\s*\[Attached \d+ image\(s\)[^\]]*\]$)");
  static const RE2 placeholder(
      R"((?i)^\[(?:(?:\d+\s+)?(?:images?|videos?)(?:\s+and\s+(?:\d+\s+)?(?:images?|videos?))?)\s+attached\]$)");
  // Trimming has to come before the note is removed, because the note's pattern is anchored to the
  // end of the text.
  std::string key = base::trimSpaceCopy(text);
  RE2::Replace(&key, note, "");
  key = collapseSpace(key);
  if (RE2::FullMatch(key, placeholder)) return "";
  return key;
}

base::Result<std::pair<std::string, std::string>> promptImageSHA(const desktopwire::PromptImage& image) {
  auto bytes = studiomcp::decodeBase64(base::trimSpace(image.Data), true);
  if (!bytes) return base::fail(bytes.error());
  if (bytes->empty()) return base::fail(base::Error("empty image"));
  // The hash is taken over the decoded bytes, so it does not depend on how the base64 was written.
  std::string sha = base::hexEncode(base::sha256(*bytes));
  return std::pair{std::move(*bytes), std::move(sha)};
}

base::Status writeRestoreImageFile(const std::string& path, std::string_view bytes) {
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  // The write skips syncing the data, so a crash may cost a recent file. A blob of the wrong
  // length is refused by readRestoreImage, and an index that does not parse counts as empty.
  opts.syncData = false;
  opts.tempPrefix = ".restore-";
  return base::atomicWriteFile(path, bytes, opts);
}

std::vector<restoreImageRecord> loadRestoreImageRecords(const std::string& chatID) {
  std::string dir = restoreImagesChatDir(chatID);
  if (dir.empty()) return {};
  auto text = readStoreFile(base::joinPath(dir, kIndexName), kMaxIndexBytes);
  if (!text) {
    // A missing index is normal for a chat without recorded images and is not logged. Other
    // failures are logged but also give an empty list, so the next recording starts afresh.
    if (!text.error().hasKind("not_found") && text.error().sysErrno() != ENOENT) {
      KLOG("[RESTORE_IMAGES] unreadable index for session={}: {}", chatID, text.error().text());
    }
    return {};
  }
  auto doc = base::parseJson(*text);
  auto records = doc ? recordsFromJson(*doc) : base::Result<std::vector<restoreImageRecord>>(base::fail(doc.error()));
  if (!records) {
    KLOG("[RESTORE_IMAGES] unreadable index for session={}: {}", chatID, records.error().text());
    return {};
  }
  return std::move(*records);
}

std::optional<std::string> readRestoreImage(const std::string& chatID, const std::string& sha, const std::string& mime,
                                            int64_t size) {
  std::string dir = restoreImagesChatDir(chatID);
  if (dir.empty() || !isSHAName(sha) || size <= 0) return std::nullopt;
  // The recorded size doubles as the read limit: a longer file fails inside the read and a shorter
  // one at the comparison below.
  auto bytes = readStoreFile(base::joinPath(dir, sha + extensionFor(mime)), static_cast<size_t>(size));
  if (!bytes || static_cast<int64_t>(bytes->size()) != size) return std::nullopt;
  return base::base64Encode(*bytes);
}

// Walks from the newest image back and keeps distinct blobs until the count or byte limit is met;
// what the walk does not keep is deleted from the folder.
void pruneRestoreImageBlobs(const std::string& chatDir, const std::vector<restoreImageRecord>& records) {
  std::set<std::string> kept;
  int64_t keptBytes = 0;
  for (auto r = records.rbegin(); r != records.rend() && kept.size() < kMaxBlobs; ++r) {
    for (auto i = r->images.rbegin(); i != r->images.rend() && kept.size() < kMaxBlobs; ++i) {
      if (!isSHAName(i->sha)) continue;
      std::string name = blobName(*i);
      if (kept.count(name)) continue;
      // An image that does not fit is passed over without ending the walk. After 20 MiB kept, one
      // of 6 MiB is skipped, but an older one of 3 MiB still fits into 24.
      if (keptBytes + i->size > kMaxBlobBytes) continue;
      kept.insert(name);
      keptBytes += i->size;
    }
  }
  // Opening fails if a link stands in place of the folder, and then nothing is deleted. All later
  // steps go through this descriptor, so swapping the path afterwards does not redirect them.
  int fd = ::open(chatDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd, which stays usable until closedir closes it; only the failure
  // branch closes it by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Names are collected first, since it is unspecified how a directory listing behaves when
  // entries are removed while it is read.
  std::vector<std::string> remove;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Temporary files left by interrupted writes are not in the kept set either, so they go as
    // well.
    if (name == "." || name == ".." || name == kIndexName || kept.count(name)) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    remove.push_back(std::move(name));
  }
  // unlinkat removes a link itself, never what it points to.
  for (const auto& name : remove) ::unlinkat(fd, name.c_str(), 0);
  ::closedir(dir);
}

void sweepRestoreImageChats(std::chrono::system_clock::time_point now) {
  const std::string root = restoreImagesRoot();
  std::error_code ec;
  std::vector<std::string> stale;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    // is_directory follows links, so the separate link test is what keeps a linked folder out of
    // the sweep.
    if (!it->is_directory(typeErr) || it->is_symlink(typeErr)) continue;
    const std::string dir = it->path().string();
    struct stat st {};
    // The index's time marks the last recording; the folder's own time is used only when there is
    // no index.
    if (::lstat(base::joinPath(dir, kIndexName).c_str(), &st) != 0 && ::lstat(dir.c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified > kChatFolderMaxAge) stale.push_back(dir);
  }
  // remove_all deletes links as entries and never descends through them.
  for (const auto& dir : stale) std::filesystem::remove_all(dir, ec);
}

// The order of the writes matters: blobs first, so the index does not name an image whose write
// failed, then the index, then pruning. If the index write fails, nothing is pruned and the blobs
// named by the old index remain.
void recordPromptImages(const std::string& chatID, int64_t messageIndex, bool rewind, const std::string& typedText,
                        const std::string& sentText, const std::vector<desktopwire::PromptImage>& images) {
  std::lock_guard lock(gRecordMu);
  const std::string dir = restoreImagesChatDir(chatID);
  // A rewind without images still goes on, because it may have to drop records.
  if (dir.empty() || (images.empty() && !rewind)) return;
  std::call_once(gSweepOnce, [] {
    base::startDetachedOrLog("[CODEX]", "the restore image sweep",
                             [now = std::chrono::system_clock::now()] { sweepRestoreImageChats(now); });
  });

  std::vector<restoreImageRecord> records = loadRestoreImageRecords(chatID);
  bool dropped = false;
  if (rewind && messageIndex > 0) {
    auto gone = std::remove_if(records.begin(), records.end(), [&](const restoreImageRecord& r) {
      // A record with index 0 has no known position and survives. Rewinding to 3 with records at
      // 0, 1, 3 and 5 leaves 0 and 1.
      return r.message_index != 0 && r.message_index >= messageIndex;
    });
    dropped = gone != records.end();
    records.erase(gone, records.end());
  }

  restoreImageRecord record;
  record.message_index = messageIndex;
  record.text = restoreImageKey(typedText);
  // The sent text is stored only when its key differs from the typed one; matching later accepts
  // either.
  if (std::string sent = restoreImageKey(sentText); sent != record.text) record.sent = std::move(sent);
  bool folderReady = false;
  for (const auto& image : images) {
    auto decoded = promptImageSHA(image);
    // An image that cannot be decoded is skipped, and the others of the prompt are still recorded.
    if (!decoded) continue;
    if (!folderReady) {
      if (auto made = ensureRealFolder(dir); !made) {
        KLOG("[RESTORE_IMAGES] mkdir failed session={}: {}", chatID, made.error().text());
        return;
      }
      folderReady = true;
    }
    const auto& [bytes, sha] = *decoded;
    restoreImageRef ref{sha, image.MimeType, static_cast<int64_t>(bytes.size())};
    const std::string path = base::joinPath(dir, blobName(ref));
    struct stat st {};
    // The name contains the content's hash, so a regular file of the right size is taken as
    // already stored and is not written again.
    const bool present = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == ref.size;
    if (!present) {
      if (auto wrote = writeRestoreImageFile(path, bytes); !wrote) {
        KLOG("[RESTORE_IMAGES] write failed session={}: {}", chatID, wrote.error().text());
        continue;
      }
    }
    record.images.push_back(std::move(ref));
  }

  if (!record.images.empty()) {
    // Only the newest record is compared, so a prompt repeated right away adds no second entry,
    // while one repeated after another prompt does.
    if (records.empty() || !sameRecord(records.back(), record)) records.push_back(std::move(record));
  } else if (!dropped) {
    return;
  }
  // Drops from the front, where the oldest records are: 70 records lose their first 6.
  if (records.size() > kMaxRecords) records.erase(records.begin(), records.end() - kMaxRecords);

  // Needed for a rewind without images, where the loop above has not prepared the folder.
  if (auto made = ensureRealFolder(dir); !made) {
    KLOG("[RESTORE_IMAGES] index write failed session={}: {}", chatID, made.error().text());
    return;
  }
  if (auto wrote = writeRestoreImageFile(base::joinPath(dir, kIndexName), base::dumpJson(recordsToJson(records)));
      !wrote) {
    KLOG("[RESTORE_IMAGES] index write failed session={}: {}", chatID, wrote.error().text());
    return;
  }
  pruneRestoreImageBlobs(dir, records);
}

// Gives each matched turn one entry per recorded image. The limits on count and size run across
// the whole conversation and are spent on the newest turns first.
restoredImageCounts attachRestoredImages(std::vector<codexHistoryMessage>& messages,
                                         const std::vector<restoreImageRecord>& records,
                                         const std::vector<desktopwire::PromptImage>& currentImages,
                                         const restoreImageReader& reader) {
  restoredImageCounts counts;
  std::set<std::string> current;
  for (const auto& image : currentImages) {
    if (auto decoded = promptImageSHA(image)) current.insert(decoded->second);
  }
  size_t usable = records.size();
  if (!records.empty()) {
    const auto& last = records.back();
    // When the newest record holds the images of the current message, it is set aside. Otherwise
    // an older turn with the same text could claim it and push the matches before it out of step.
    if (last.images.size() == current.size() &&
        std::all_of(last.images.begin(), last.images.end(), [&](const auto& i) { return current.count(i.sha) > 0; })) {
      usable--;
    }
  }

  // These pointers reach into the messages' own vectors, so the messages must not gain or lose
  // turns until the images are assigned at the end.
  std::vector<codexHistoryTurn*> turns;
  for (auto& m : messages) {
    if (m.role != "user") continue;
    for (auto& t : m.turns) turns.push_back(&t);
  }
  // Newest turn first; each takes the newest unused record with its key, and older turns
  // only look at records older than that one.
  std::vector<std::pair<codexHistoryTurn*, const restoreImageRecord*>> matched;
  size_t limit = usable;
  for (auto t = turns.rbegin(); t != turns.rend(); ++t) {
    const std::string key = restoreImageKey((*t)->text);
    for (size_t i = limit; i-- > 0;) {
      const auto& r = records[i];
      if (r.text == key || (!r.sent.empty() && r.sent == key)) {
        matched.emplace_back(*t, &r);
        // Lowering the limit keeps turns and records in step. With records "a", "b", "a" and turns
        // "a", "b", "a", the newest turn takes record 2, the next record 1 and the oldest record
        // 0. A turn without a match leaves the limit as it is.
        limit = i;
        break;
      }
    }
  }

  std::set<std::string> attachedSHAs;
  size_t attachedChars = 0;
  for (auto& [turn, record] : matched) {
    std::vector<codexRestoredImage> images(record->images.size());
    // Runs backwards so that a prompt's last images get the budget first; writing to images[k]
    // still keeps the original order.
    for (size_t k = record->images.size(); k-- > 0;) {
      const auto& ref = record->images[k];
      const std::string name = "attachment-" + ref.sha.substr(0, 16) + extensionFor(ref.mime);
      std::string reason;
      if (current.count(ref.sha)) {
        reason = "the same image is attached to the current message";
      } else if (attachedSHAs.count(ref.sha)) {
        reason = "the same image is attached again later in this conversation";
      } else {
        std::optional<std::string> data;
        // Once four images are attached the reader is no longer called, which saves reading files
        // that could not be used. Without a reader, data stays empty and the image gets a
        // placeholder.
        if (counts.attached < kMaxAttachedImages && reader) data = reader(ref.sha, ref.mime, ref.size);
        // An image that is too large does not stop later ones. With 3,000,000 characters used,
        // 1,500,000 more exceed the limit, but an older image of 1,000,000 still fits.
        if (data && attachedChars + data->size() <= kMaxAttachedBase64) {
          std::string mime = base::trimSpaceCopy(ref.mime);
          images[k].dataURL = "data:" + (mime.empty() ? std::string("image/png") : mime) + ";base64," + *data;
          attachedChars += data->size();
          // Added only once the image is really attached, so an older copy is not described as
          // attached later when it was left out.
          attachedSHAs.insert(ref.sha);
          counts.attached++;
          continue;
        }
        reason = "ask the user to re-send it if needed";
      }
      images[k].placeholder = "[image omitted on session restore: " + name + "; " + reason + "]";
      counts.omitted++;
    }
    turn->images = std::move(images);
  }
  return counts;
}

}  // namespace kavrino::codex
