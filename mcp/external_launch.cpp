// The external launch: another agent host starts this server without session arguments.
// initialize and tools/list are answered at once from the handshake cache and refreshed
// from the service after the answer is written; a changed tool list is announced with
// notifications/tools/list_changed. The script request and create tools wait until the
// place open in Studio, and so its mirror folder, is known.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"
#include "mcp/handshake_cache.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace {

using namespace std::chrono_literals;

constexpr size_t kExternalLogLimit = 524288;
constexpr auto kMirrorWait = 10s;
// The refresh clears toolsRefreshInFlight_ without holding liveDiscoveryMu_, so its notification
// can fall between a waiter's test and its wait. Waking this often bounds the delay.
constexpr auto kMirrorTick = 50ms;
constexpr int kMaxListChangedNotifications = 3;

constexpr std::string_view kStillConnecting =
    "Error: Kavrino can't see which place is open in Roblox Studio yet, so the script folder isn't ready. Nothing "
    "was changed. Make sure Roblox Studio is open with the Kavrino plugin connected, then retry this call.";

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::string launchTempFolder() {
  std::string t = base::env::get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// The place mirror folder that holds the path ("<tmp>/kavrino-src/<place>"), compared
// without regard to case; empty when it lies in none.
std::string mirrorRootOfLocalPath(const std::string& path) {
  std::string root = base::cleanPath(base::joinPath(launchTempFolder(), "kavrino-src"));
  std::string cleaned = base::cleanPath(path);
  // The final slash keeps a sibling such as "kavrino-src2" from matching. Lowering ASCII letters
  // keeps the length, so lowerRoot.size() is also a valid offset into cleaned, which keeps its own
  // case.
  std::string lowerRoot = base::toLowerAscii(root) + "/";
  if (!base::startsWith(base::toLowerAscii(cleaned), lowerRoot)) return "";
  std::string rest = cleaned.substr(lowerRoot.size());
  // With TMPDIR unset, "/tmp/Kavrino-Src/42/src" has a 17 character prefix, so rest is "42/src"
  // and place is "42"; the first 19 characters, "/tmp/Kavrino-Src/42", are returned.
  std::string place = rest.substr(0, rest.find('/'));
  if (place.empty()) return "";
  return cleaned.substr(0, lowerRoot.size() + place.size());
}

bool isPlaceMirrorDir(const std::string& folder) {
  std::string trimmed = base::trimSpaceCopy(folder);
  return !trimmed.empty() && !mirrorRootOfLocalPath(base::joinPath(trimmed, "src")).empty();
}

}  // namespace

// Logging is on unless switched off: an unset variable or any value but these four, compared
// without case, leaves it on. An empty result means no log.
std::string externalMCPLogPath() {
  std::string switchValue = base::toLowerAscii(base::env::trimmed("KAVRINO_EXTERNAL_MCP_LOG"));
  if (switchValue == "0" || switchValue == "no" || switchValue == "off" || switchValue == "false") return "";
  std::string dir = localapi::ResolveUserDataDir();
  if (dir.empty()) return "";
  return base::joinPath(dir, "kavrino-external-mcp.log");
}

// A folder or file that can't be opened just drops the line. The mutex makes size check, rename
// and append one step among this process's threads; it doesn't cover other processes.
void MCPProxy::externalLogLine(const std::string& message) {
  if (externalLogPath_.empty()) return;
  std::string line = base::rfc3339NanoUTC(std::chrono::system_clock::now()) + " pid=" + std::to_string(::getpid()) +
                     " " + redactForLog(message) + "\n";
  std::lock_guard lock(externalLogMu_);
  if (!base::makeDirs(base::dirName(externalLogPath_), 0700)) return;
  struct stat st {};
  // A file of 524200 bytes and a line of 100 make 524300, over the limit, so the file becomes
  // ".1", replacing an earlier one, and the open below creates a new file.
  if (::stat(externalLogPath_.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) + line.size() > kExternalLogLimit) {
    std::rename(externalLogPath_.c_str(), (externalLogPath_ + ".1").c_str());
  }
  // O_APPEND puts each write at the current end even when another process has written since the
  // size check.
  int fd = ::open(externalLogPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write per line: several processes may append to the same file.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The log path is set before the first externalLogf, as externalLogLine writes nothing while it is
// empty. Only the presence of a key is logged, not the key.
void MCPProxy::enableExternalLaunch() {
  externalLaunch_ = true;
  externalLogPath_ = externalMCPLogPath();
  std::string key = currentAPIKeyQuiet();
  std::string edge = resolveEdgeURLForAPIKey(key);
  externalLogf("startup edge={} key_present={} cache_init={} cache_tools={}", base::goQuote(edge), !key.empty(),
               hasHandshakeCache("initialize"), hasHandshakeCache(toolsCacheKind()));
}

bool MCPProxy::hasHandshakeCache(std::string_view kind) {
  return !readMCPHandshakeCache(kind, resolveEdgeURLForAPIKey(currentAPIKeyQuiet())).empty();
}

// Declares that the tool list may change, so that a client expects the later notification. Other
// capabilities are kept, but a value that isn't an object gives way:
// {"capabilities":{"tools":true}} becomes {"capabilities":{"tools":{"listChanged":true}}}.
mcpwire::Response withExternalToolsListChanged(mcpwire::Response resp) {
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return resp;
  base::Json caps = base::Json::object();
  if (auto it = doc->find("capabilities"); it != doc->end() && it->is_object()) caps = *it;
  base::Json tools = base::Json::object();
  if (auto it = caps.find("tools"); it != caps.end() && it->is_object()) tools = *it;
  tools["listChanged"] = true;
  caps["tools"] = std::move(tools);
  (*doc)["capabilities"] = std::move(caps);
  resp.Result = base::dumpJson(*doc);
  return resp;
}

// An empty return sends handleInitialize on to ask the service and wait for it. The saved text is
// the service's own result, so our additions are made anew for each answer.
std::optional<mcpwire::Response> MCPProxy::externalCachedInitialize(const std::string& edgeURL,
                                                                    const mcpwire::Request& req) {
  std::string saved = readMCPHandshakeCache("initialize", edgeURL);
  if (saved.empty()) return std::nullopt;
  externalLogf("initialize source=cache_first since_start_ms={}", sinceStartMs());
  // edgeURL and req are copied because the closures outlive this call; this is a plain pointer, so
  // the proxy has to outlive the background work.
  queuePostResponse([this, edgeURL, req] {
    // exchange returns the former value, so a second initialize during a refresh starts no other.
    // Both outcomes below must reach the line that clears the flag, or no later refresh would run.
    if (initRefreshInFlight_.exchange(true)) return;
    startBackground([this, edgeURL, req] {
      auto start = std::chrono::steady_clock::now();
      auto answer = forwardToEdge(req);
      if (!answer) {
        externalLogf("initialize refresh_error ms={} err={}", msSince(start), base::goQuote(answer.error().text()));
      } else {
        if (!answer->Error && !answer->Result.empty()) writeMCPHandshakeCache("initialize", edgeURL, answer->Result);
        externalLogf("initialize refresh_ok ms={}", msSince(start));
      }
      initRefreshInFlight_ = false;
    });
  });
  return withExternalToolsListChanged(withKavrinoMCPInstructions(mcpwire::resultResponse(req.ID, saved)));
}

// Gives two lists that differ only in the order of object members the same text; the order of the
// tools still counts. Unusable input gives "" and a missing list "null".
std::string canonicalToolsJSON(std::string_view result) {
  auto doc = base::parseJson(result);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("tools");
  if (it == doc->end()) return "null";
  return base::dumpJsonSorted(*it);
}

std::optional<mcpwire::Response> MCPProxy::externalCachedToolsList(const std::string& edgeURL,
                                                                   const mcpwire::Request& req) {
  auto cached = cachedToolsListResponse(req.ID, edgeURL, toolsCacheKind());
  if (!cached) return std::nullopt;
  mcpwire::Response answer = std::move(cached->first);
  std::vector<base::Json> filtered = filterTools(cached->second);
  size_t count = cached->second.size();
  if (!filtered.empty()) {
    count = filtered.size();
    if (auto doc = base::parseJson(answer.Result); doc && doc->is_object()) {
      (*doc)["tools"] = base::Json(addCreditsModeBlenderFileRule(std::move(filtered)));
      answer.Result = base::dumpJsonSorted(*doc);
    }
  }
  logf("tools/list filtered_count={} source=cache_first fileSyncMode={} workingDir={}", count, fileSyncMode_,
       base::goQuote(getWorkingDir()));
  externalLogf("tools/list source=cache_first count={} since_start_ms={}", count, sinceStartMs());
  // Taken after filtering, so that the refresh compares with what the client really received.
  std::string served = canonicalToolsJSON(answer.Result);
  queuePostResponse([this, edgeURL, served, req] {
    if (toolsRefreshInFlight_.exchange(true)) return;
    startBackground([this, edgeURL, served, req] {
      refreshToolsListInBackground(edgeURL, served, req);
      // Cleared before the notification, so a waiter woken by it finds no refresh running and
      // leaves its loop.
      toolsRefreshInFlight_ = false;
      // A script tool waiting for the place learns that no refresh runs any more.
      liveDiscoveryCv_.notify_all();
    });
  });
  return answer;
}

void MCPProxy::refreshToolsListInBackground(const std::string& edgeURL, const std::string& servedCanonicalTools,
                                            const mcpwire::Request& req) {
  auto start = std::chrono::steady_clock::now();
  auto answer = forwardToEdge(req);
  if (!answer) {
    externalLogf("tools/list refresh_error ms={} err={}", msSince(start), base::goQuote(answer.error().text()));
    return;
  }
  if (answer->Error) {
    externalLogf("tools/list refresh_error ms={} code={}", msSince(start), answer->Error->Code);
    return;
  }
  auto finished = finishToolsListResponse(edgeURL, std::move(*answer));
  std::string fresh = canonicalToolsJSON(finished.Result);
  bool changed = fresh != servedCanonicalTools;
  externalLogf("tools/list refresh_ok ms={} changed={}", msSince(start), changed);
  // Two characters or fewer means unusable JSON ("") or an empty list ("[]"); neither is
  // announced, and the client keeps the list it has.
  if (!changed || fresh.size() <= 2) return;
  // At most three notifications in a process's life; the count grows only when one is due.
  int32_t sent = listChangedSent_.load();
  // A failed exchange reloads sent, so the limit is tested again against the new count. Whoever
  // moves it on from 0, 1 or 2 sends; at 3 the loop ends with nothing claimed.
  while (sent < kMaxListChangedNotifications && !listChangedSent_.compare_exchange_weak(sent, sent + 1)) {
  }
  if (sent < kMaxListChangedNotifications) sendNotification("notifications/tools/list_changed");
}

void MCPProxy::sendNotification(std::string_view method) {
  base::Json n = base::Json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = std::string(method);
  std::string line = base::dumpJson(n) + "\n";
  writeLine(line);
}

bool MCPProxy::mirrorDirReady() { return isPlaceMirrorDir(getWorkingDir()); }

void MCPProxy::markMirrorDirIfReady() {
  if (mirrorDirReady()) markLiveToolDiscovery();
}

// The flag is set under the mutex that awaitMirrorDirForSourceControl holds from its test to its
// wait, so the change can't slip in between and be missed.
void MCPProxy::markLiveToolDiscovery() {
  {
    std::lock_guard lock(liveDiscoveryMu_);
    liveDiscoveryDone_ = true;
  }
  liveDiscoveryCv_.notify_all();
}

mcpwire::Response stillConnectingToolResult(const std::string& id) {
  return toolTextResponse(id, std::string(kStillConnecting), true);
}

// True lets the tool go on; false means that no place mirror is known yet. A running refresh is
// awaited first, then the method makes one tools/list request of its own, so the calling thread
// may block.
bool MCPProxy::awaitMirrorDirForSourceControl(std::string_view toolName) {
  std::string_view bare = bareKavrinoToolName(toolName);
  if (!externalLaunch_ || fileSyncMode_ ||
      (bare != "kavrino_sourcecontrol_requestscript" && bare != "kavrino_sourcecontrol_createscript")) {
    return true;
  }
  auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(liveDiscoveryMu_);
    if (liveDiscoveryDone_) return true;
    auto until = start + kMirrorWait;
    // With no refresh running the loop is skipped and discovery starts at once. wait_for gives up
    // the mutex while it sleeps, which lets markLiveToolDiscovery set the flag.
    while (toolsRefreshInFlight_.load() && std::chrono::steady_clock::now() < until) {
      liveDiscoveryCv_.wait_for(lock, kMirrorTick);
      if (liveDiscoveryDone_) {
        lock.unlock();
        externalLogf("sourcecontrol mirror_wait ok ms={}", msSince(start));
        return true;
      }
    }
    if (liveDiscoveryDone_) return true;
  }
  // The mutex is free again here, since the request may take long and markLiveToolDiscovery needs
  // that lock.
  mcpwire::Request discovery{"2.0", "\"kavrino-mirror-discovery\"", "tools/list", ""};
  discovery = withClientFeatures(discovery);
  std::string edge = resolveEdgeURLForAPIKey(currentAPIKey());
  // The list itself is thrown away; what counts is whether the working folder has become a place
  // mirror by now. A failed request leads to the same test.
  if (auto answer = forwardToEdge(discovery); answer && !answer->Error) {
    (void)finishToolsListResponse(edge, std::move(*answer));
  }
  if (mirrorDirReady()) {
    externalLogf("sourcecontrol mirror_wait discovered ms={}", msSince(start));
    return true;
  }
  externalLogf("sourcecontrol mirror_wait refused ms={}", msSince(start));
  return false;
}

}  // namespace kavrino::mcp
