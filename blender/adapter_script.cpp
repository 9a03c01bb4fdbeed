/*
 * Fetches the Blender adapter script from the edge, checks it against the digest sent with it, and
 * keeps a copy on disk. A version query goes through the same download and disk step, then reads
 * the version out of the stored script and caches it in the process. When the download fails, a
 * script already on disk is used instead, so both the path and the version can come from an
 * earlier download.
 */
#include "blender/adapter_script.h"

#include <re2/re2.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "blender/paths.h"
#include "mcp/host_settings.h"
#include "mcp/session_key.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

// 4 << 20 is 4,194,304 bytes, the most of a response body that is kept.
constexpr size_t kAdapterPayloadLimit = 4 << 20;
constexpr auto kPublishedVersionTTL = 600s;

struct VersionCache {
  std::mutex mu;  // held across the refresh, so one refresh runs at a time
  std::string version;
  std::chrono::steady_clock::time_point storedAt;
};

// Allocated once and never deleted, so the mutex stays valid even for threads still running while
// the process exits.
VersionCache& versionCache() {
  static VersionCache* c = new VersionCache();
  return *c;
}

}  // namespace

// Returns the script's text only after its digest matches. An empty key fails before any request
// is made, and an empty protocol leaves the protocol header out.
base::Result<std::string> downloadBlenderAdapterForProtocol(const std::string& key, const std::string& protocol) {
  if (key.empty()) return base::fail(mcp::missingKavrinoAPIKeyError());
  base::net::ClientRequest req;
  req.url = mcp::resolveEdgeURLForAPIKey(key) + "/blender/adapter";
  req.headers.set("Authorization", "Bearer " + key);
  if (!protocol.empty()) req.headers.set("X-Kavrino-Blender-Adapter-Protocol", protocol);
  req.timeout = 15s;
  req.maxBodyBytes = kAdapterPayloadLimit;
  req.truncate = true;  // a cut body fails to decode below
  auto resp = base::net::fetch(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) return base::fail(fmt::format("edge returned HTTP {}", resp->status));
  std::string source, digest;
  // The parser throws on malformed JSON; the catch turns that into a failed result, so callers see
  // no exception from it.
  try {
    auto doc = nlohmann::ordered_json::parse(resp->body);
    if (!doc.is_object()) return base::fail("adapter payload is not a JSON object");
    if (auto it = doc.find("sha256"); it != doc.end() && it->is_string()) digest = it->get<std::string>();
    if (auto it = doc.find("source"); it != doc.end() && it->is_string()) source = it->get<std::string>();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  // A missing or non-string field leaves its variable empty and ends here too, because an empty
  // digest cannot equal the hex text of a hash.
  if (source.empty() || base::hexEncode(base::sha256(source)) != digest) return base::fail("adapter checksum mismatch");
  return source;
}

// Returns the path of a usable script. A failed download falls back to the existing file, but a
// failed write of a new script is returned as an error.
base::Result<std::string> ensureBlenderAdapterScript(const std::string& key) {
  std::string dir = blenderDataDir();
  if (auto s = base::makeDirs(dir, 0700); !s) {
    return base::fail(fmt::format("could not create {}: {}", dir, s.error().text()));
  }
  std::string path = blenderAdapterScriptPath();
  auto source = downloadBlenderAdapterForProtocol(key, "2");
  if (source) {
    // An identical copy is left untouched, so an unchanged script costs no write.
    if (auto onDisk = base::readRegularFile(path); onDisk && *onDisk == *source) return path;
    // A unique temporary name and a rename: two processes replacing the script at once
    // each write a whole file, and Blender never runs a torn one.
    base::AtomicWriteOptions opts;
    opts.mode = 0600;
    if (auto s = base::atomicWriteFile(path, *source, opts); !s) return base::fail(s.error());
    return path;
  }
  if (blenderFileExists(path)) return path;
  return base::fail(fmt::format("could not download the Kavrino Blender adapter: {}", source.error().text()));
}

// The (?m) flag lets ^ match at each line start, so an indented assignment is not found. A line
// ADAPTER_VERSION = "1.2.3" gives 1.2.3; no match gives an empty string.
std::string adapterVersionOf(const std::string& source) {
  static const re2::RE2 pattern("(?m)^ADAPTER_VERSION = \"([^\"]+)\"");
  std::string version;
  if (!re2::RE2::PartialMatch(source, pattern, &version)) return "";
  return version;
}

// An empty result means the version could not be determined. It is not cached, so the next call
// tries again, and callers arriving during a refresh wait for the lock.
std::string publishedBlenderAdapterVersion(const std::string& key) {
  auto& c = versionCache();
  std::lock_guard lock(c.mu);
  auto now = base::clock().steadyNow();
  if (!c.version.empty() && now - c.storedAt < kPublishedVersionTTL) return c.version;
  auto path = ensureBlenderAdapterScript(key);
  if (!path) return "";
  auto text = base::readRegularFile(*path);
  if (!text) return "";
  std::string version = adapterVersionOf(*text);
  if (version.empty()) return "";
  c.version = version;
  // The clock is read again so that the 600 seconds count from the end of the refresh, not from
  // before the download.
  c.storedAt = base::clock().steadyNow();
  return version;
}

void resetPublishedAdapterVersionForTesting() {
  auto& c = versionCache();
  std::lock_guard lock(c.mu);
  // Clearing the version is enough, as an empty one is never served from the cache whatever its
  // time.
  c.version.clear();
}

}  // namespace kavrino::blender
