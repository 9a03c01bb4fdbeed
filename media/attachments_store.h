// The video attachments folder: one folder per chat below "attachments" in the user data
// folder, the names and types it accepts, and resolveChatAttachment, the one gate every
// later use of an attachment passes. A chat opens only videos saved into its own folder:
// a path or identifier that leads anywhere else, directly or through a link, is refused.
// The gate rests on the chat identifier and the file system alone, so it runs the same in
// the server and in an agent session's mcp process. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/dir_root.h"
#include "base/error.h"
#include "media/video_probe.h"

namespace kavrino::media {

inline constexpr int64_t kAttachmentMaxBytes = 200LL << 20;

// "this video isn't on this computer any more (…)"; callers test it with isAttachmentGone.
const base::Error& errAttachmentGone();
bool isAttachmentGone(const base::Error& e);

// {user data}/attachments; empty when the user data folder is unknown.
std::string attachmentsDir();
// The chat's folder name: bytes other than a-z, 0-9, "_" and "-" escaped as "^" and two
// hex digits; longer than 120 bytes, "^h" and 32 hex digits of its SHA-256. Fails as the
// store's identifier check does ("invalid chat_id").
base::Result<std::string> attachmentChatFolder(std::string_view chatID);

// The real path of the chat's video named by path (wins) or by id. Errors, shown to the
// agent as they are: errAttachmentGone, "the video tools only open videos the user
// attached in this chat", "pass path: …", "only videos the user attached in this chat
// can be opened; …", "this attachment is a link that leads out of …", "this attachment
// can't be opened: …", or an open error.
base::Result<std::string> resolveChatAttachment(const std::string& chatID, const std::string& path,
                                                const std::string& id);
// Equal after lexical cleaning.
bool sameAttachmentRoot(const std::string& a, const std::string& b);
// Sets the file's times to now, so the sweep's age counts from the last use. Failures are
// ignored.
void touchAttachment(const std::string& path);
// The input of a probe or extraction on a chat's attachment: every run resolves the path
// again with resolveChatAttachment just before the child starts.
videoInput attachmentVideoInput(const std::string& chatID, const std::string& resolvedPath);

// ".mp4", ".m4v", ".mov", ".webm" or ".mkv" by the file name, else by the Content-Type's
// media type (".m4v" only by name); nullopt when neither is accepted.
std::optional<std::string> attachmentExtension(std::string_view fileName, std::string_view contentType);
// The MIME type of an accepted extension ("" for others).
std::string attachmentMimeType(std::string_view extension);
// The last path element without backquotes and control characters, at most 120 code
// points; "video" when nothing is left.
std::string cleanAttachmentName(std::string_view name);
// 24 lowercase hex digits from 12 secure random bytes.
std::string newAttachmentID();
bool isAttachmentID(std::string_view id);

// A handle on attachmentsDir (made 0700 with its parents) in which the chat's folder
// exists as a plain folder (made 0700). Error for a link: "the chat's attachments folder
// is a link; Kavrino only saves into a plain folder".
base::Result<base::DirRoot> openAttachmentChatRoot(const std::string& folder);
base::Status checkAttachmentChatFolder(const base::DirRoot& root, const std::string& folder);

}  // namespace kavrino::media
