// Fetching Claude Code from its release bucket: the bucket's base address (read from the
// vendor's install script), small text documents, and the executable itself: size-capped,
// guarded against stalls, hashed as it is written, resumed and retried on transient
// failures. Everything goes over https, redirects included: the manifest's checksum is
// the only proof of the file, so it must come from the bucket itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::runtimes {

struct claudeReinstallProgress {
  std::string stage;
  std::string version;
  int64_t bytesDownloaded = 0;
  int64_t totalBytes = 0;
  int attempt = 0;
  int maxAttempts = 0;
  std::string message;
  nlohmann::ordered_json toJson() const;
};
using ClaudeProgressFn = std::function<void(const claudeReinstallProgress&)>;

// "linux-x64" or "linux-arm64" (the bucket's name for this system and processor).
std::string claudePlatformKey();
// KAVRINO_CLAUDE_INSTALL_SCRIPT_URL, else the vendor's Windows install script.
std::string claudeInstallScriptURL();
// KAVRINO_CLAUDE_RELEASE_BASE_URL, else the bucket the vendor's installer uses.
std::string claudeBuiltInReleaseBase();

// The https base named by the install script's $GCS_BUCKET, else the built-in base.
std::string discoverClaudeGCSBase(const base::ContextPtr& ctx);
// GET with 30 s for the exchange, status 200 required, the first 4 MiB, trimmed.
base::Result<std::string> fetchTrimmedText(const base::ContextPtr& ctx, const std::string& url);
// A release version safe to put in addresses, records and log lines.
base::Status validateClaudeReleaseVersion(const std::string& version);
// base/<version>/<platform>/<file>, each segment escaped.
std::string claudeReleaseURL(const std::string& base, std::initializer_list<std::string> segments);

// Downloads to `destination` (created 0600, no-follow) with up to `attempts` tries and
// `pause` between them; a retry after bytes arrived resumes with Range/If-Range. Answers
// the lower-case hex SHA-256 of the whole file. A failure removes the destination.
base::Result<std::string> downloadClaudeBinaryWithRetries(const base::ContextPtr& ctx, const std::string& url,
                                                          const std::string& destination, const std::string& version,
                                                          const ClaudeProgressFn& progress, int attempts,
                                                          std::chrono::milliseconds pause);
bool isRetryableClaudeDownloadError(const base::Error& err);

inline constexpr uint64_t kClaudeDownloadMaxBytes = 1ull << 30;
// 45 s, or KAVRINO_CLAUDE_DOWNLOAD_STALL_FOR_TESTING (milliseconds), read once.
std::chrono::milliseconds claudeDownloadStallTimeout();

}  // namespace kavrino::runtimes
