// The chat sync push: a snapshot of a chat's project folder (every file's SHA-256 and,
// within a per-file cap and a total budget, its content) with the agents' own
// transcripts of the chat, posted as JSON to a sync endpoint. Route "/chat-sync/push".
//
// The walk opens only regular files, never follows a link and never reads more than the
// per-file cap into memory; files above it are hashed as a stream. The post follows no
// redirect, and sends the key only over https or to a loopback host. Nothing outlives a
// request; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::storage {

inline constexpr int64_t kChatSyncDefaultMaxFileBytes = 512 * 1024;
inline constexpr int64_t kChatSyncDefaultMaxTotalBytes = 12 * 1024 * 1024;
inline constexpr size_t kChatSyncPreviewBytes = 2048;

struct chatSyncPushRequest {
  std::string project_dir;
  std::string claude_session_id;
  std::string codex_thread_id;
  std::string sync_url;
  std::string api_key;
  bool dry_run = false;
  bool include_payload = false;
  int64_t max_file_bytes = 0;
  int64_t max_total_bytes = 0;
};
// One JSON value (what follows it is ignored); null gives the empty request.
base::Result<chatSyncPushRequest> decodeChatSyncPushRequest(std::string_view body);

struct chatSyncFileBlob {
  std::string path;
  std::string source_path;
  int64_t size = 0;
  std::string modified_at;
  std::string sha256;
  std::string encoding;
  std::string content;
  std::string content_omitted_reason;
};

struct chatSyncProjectSection {
  std::string root_path;
  int64_t total_files = 0;
  int64_t included_files = 0;
  int64_t skipped_files = 0;
  int64_t included_bytes = 0;
  std::vector<chatSyncFileBlob> files;  // sorted by path
};

struct chatSyncSummary {
  std::string project_dir;
  int64_t project_file_count = 0;
  int64_t project_included_files = 0;
  int64_t project_skipped_files = 0;
  int64_t project_included_bytes = 0;
  bool claude_chat_resolved = false;
  std::string claude_chat_path;
  bool codex_chat_resolved = false;
  std::string codex_chat_path;
  int64_t payload_bytes = 0;
};

struct chatSyncPushResponse {
  bool success = false;
  bool pushed = false;
  std::string sync_url;
  chatSyncSummary summary;
  std::vector<std::string> warnings;
  int remote_status_code = 0;
  std::string remote_response_preview;
  std::optional<std::string> snapshot;  // the serialised snapshot
  std::string error;
};
std::string chatSyncPushResponseJson(const chatSyncPushResponse& response);

// Text (empty, or valid UTF-8 without a zero byte) as "utf8", else standard base64.
bool looksLikeText(std::string_view bytes);
void fillBlobContent(chatSyncFileBlob& blob, std::string_view content);

// Walks the project folder; warnings are appended. Fails only when ctx ends.
base::Result<chatSyncProjectSection> collectProjectFiles(const base::ContextPtr& ctx, const std::string& root,
                                                         int64_t maxFileBytes, int64_t maxTotalBytes,
                                                         std::vector<std::string>& warnings);
// A transcript, links followed; content only within the cap.
base::Result<chatSyncFileBlob> collectStandaloneFile(const std::string& path, int64_t maxFileBytes);

struct chatSyncSnapshotBuild {
  std::optional<std::string> snapshot;  // serialised; absent on failure
  std::vector<std::string> warnings;
  chatSyncSummary summary;
  std::optional<base::Error> error;
};
chatSyncSnapshotBuild buildChatSyncSnapshot(const base::ContextPtr& ctx, const chatSyncPushRequest& request);

struct chatSyncPostResult {
  int status = 0;
  std::string preview;
  std::optional<base::Error> error;
};
// The post under the push deadline (20 s unless a test shortens it); no redirects.
chatSyncPostResult postChatSyncSnapshot(const base::ContextPtr& ctx, const std::string& url, const std::string& apiKey,
                                        const std::string& body);

struct chatSyncPushOutcome {
  int status = 200;
  chatSyncPushResponse response;
};
chatSyncPushOutcome buildChatSyncResponse(const base::ContextPtr& ctx, const chatSyncPushRequest& request);

// The machine's host name; empty when it cannot be read.
std::string localHostname();

void handleChatSyncPush(base::net::ResponseWriter& w, base::net::Request& r);

}  // namespace kavrino::storage
