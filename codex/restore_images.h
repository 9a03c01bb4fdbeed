// The prompt image store of restored Codex chats. The desktop sends a prompt's images
// only with that prompt; when a chat is later rebuilt on a fresh thread the earlier
// prompts' images would be lost. Per chat, this keeps recent prompts' images as blobs
// named by their SHA-256 and an index of which prompt carried which, so the rebuilt
// history can carry them again or say plainly which one was left out.
//
// Layout: <root>/<chat>/index.json (at most 64 records, oldest first) and
// <root>/<chat>/<sha>.<ext> (at most 16 blobs within 24 MiB). Folders are 0700, files
// 0600, written atomically. Nothing here follows a symbolic link: a link in the store is
// removed as an entry, never its target.
//
// Threading: recording holds one process-wide lock from loading the index to pruning;
// reading takes none and relies on the atomic replacement of files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::desktopwire {
struct PromptImage;
}

namespace kavrino::codex {

struct restoreImageRef {
  std::string sha;  // 64 lower-case hex digits
  std::string mime;
  int64_t size = 0;
};

struct restoreImageRecord {
  int64_t message_index = 0;  // 0 for a steer
  std::string text;           // record key of the typed prompt
  std::string sent;           // record key of the sent prompt; empty when equal to text
  std::vector<restoreImageRef> images;
};

// One image of a rebuilt user turn: exactly one of the two is set.
struct codexRestoredImage {
  std::string dataURL;
  std::string placeholder;
};
struct codexHistoryTurn {
  std::string text;
  std::vector<codexRestoredImage> images;
};
struct codexHistoryMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::vector<codexHistoryTurn> turns;  // user messages only
};

// KAVRINO_USERDATA/restore-images, else $TMPDIR (or /tmp)/kavrino-restore-images.
std::string restoreImagesRoot();
// The chat's folder: the trimmed id with everything but A-Z a-z 0-9 _ - removed; empty
// (no store) when nothing is left.
std::string restoreImagesChatDir(const std::string& chatID);
// The prompt text as records match it: trimmed, a trailing "[Attached N image(s)...]" note
// removed, white space collapsed; empty when only an "[N images attached]" note is left.
std::string restoreImageKey(const std::string& text);
// The decoded bytes and their lower-case hex SHA-256; fails for bad or empty base64.
base::Result<std::pair<std::string, std::string>> promptImageSHA(const desktopwire::PromptImage& image);
// Exclusive 0600 temporary file in the same folder, renamed over path.
base::Status writeRestoreImageFile(const std::string& path, std::string_view bytes);

// Records one prompt's (or steer's) images. Never fails the prompt: errors are logged.
void recordPromptImages(const std::string& chatID, int64_t messageIndex, bool rewind, const std::string& typedText,
                        const std::string& sentText, const std::vector<desktopwire::PromptImage>& images);
std::vector<restoreImageRecord> loadRestoreImageRecords(const std::string& chatID);
// The blob in standard base64, when it can be read and has exactly size bytes.
std::optional<std::string> readRestoreImage(const std::string& chatID, const std::string& sha,
                                            const std::string& mime, int64_t size);

using restoreImageReader =
    std::function<std::optional<std::string>(const std::string& sha, const std::string& mime, int64_t size)>;
struct restoredImageCounts {
  int attached = 0;
  int omitted = 0;
};
// Fills the images of the user turns from the records: at most 4 images and 4 MiB of
// base64 attached; an image of the current prompt, one attached for a newer turn or one
// past the budget becomes a placeholder.
restoredImageCounts attachRestoredImages(std::vector<codexHistoryMessage>& messages,
                                         const std::vector<restoreImageRecord>& records,
                                         const std::vector<desktopwire::PromptImage>& currentImages,
                                         const restoreImageReader& reader);

// Keeps the newest blobs (16, within 24 MiB) the records name and removes every other
// file of the folder.
void pruneRestoreImageBlobs(const std::string& chatDir, const std::vector<restoreImageRecord>& records);
// Removes chat folders whose index (or the folder) is more than 30 days older than now.
void sweepRestoreImageChats(std::chrono::system_clock::time_point now);

}  // namespace kavrino::codex
