// The MCP server of one agent session: the process started as the `mcp` subcommand reads
// newline-delimited JSON-RPC requests from standard input, answers initialize, ping and
// invalid requests itself, forwards the rest to the service's MCP endpoint and writes one
// answer line per request.
// Calls of a fixed set of read-only tools run concurrently on tasks of their own;
// everything else is handled in arrival order on the loop.
//
// Threading: every method may be called from the loop and from read-only call tasks at
// once. Each lock guards one field for one short step; no lock is held while another is
// taken or while calling out.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/context.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/worker_pool.h"
#include "internal/mcpwire/wire.h"
#include "mcp/edge_budget.h"

namespace kavrino::mcp {

// Read-only calls run on at most this many threads at once; further calls wait in a
// queue of the second length, and past that the reading of requests waits.
inline constexpr size_t kReadOnlyCallThreads = 16;
inline constexpr size_t kReadOnlyCallQueue = 1024;

class MCPProxy {
 public:
  MCPProxy(std::string apiKey, std::string workingDir, std::string sessionID, int64_t messageIndex,
           std::string sourceControlStateFile, std::string logFile, std::string managedBillingTurnID,
           std::string managedBillingAuth, std::string turnStateFile);
  ~MCPProxy();
  MCPProxy(const MCPProxy&) = delete;
  MCPProxy& operator=(const MCPProxy&) = delete;

  // Reads from and writes to these descriptors instead of standard input and output.
  void attachStreamsForTesting(int inFd, int outFd);

  // The loop: returns when input ends (no error) or on a read error, after every
  // read-only call task has answered.
  base::Status Run();

  bool isParallelSafeRequest(const mcpwire::Request& req) const;
  // A request triageRequest lets through; notifications never get here.
  mcpwire::Response processRequest(const mcpwire::Request& req);
  // One compact JSON line, written whole under writeMu.
  void sendResponse(const mcpwire::Response& resp);
  // Functions run on the loop right after the current sequential answer is written.
  void queuePostResponse(std::function<void()> fn);
  void runPostResponseHooks();

  // Read anew on every use: launch key, then the session key file, then the saved key.
  std::string currentAPIKey();
  std::string currentAPIKeyQuiet();
  // (turn id, auth): both from the turn-state file, or both from the launch values.
  std::pair<std::string, std::string> currentManagedBilling();
  int64_t currentMessageIndex();
  // The message index the process was started with.
  int64_t launchMessageIndex() const { return messageIndex_; }

  base::Result<mcpwire::Response> forwardToEdge(const mcpwire::Request& req);
  base::Result<mcpwire::Response> forwardToEdgeWithTimeout(Duration timeout, const mcpwire::Request& req);
  // One exchange, sent once more at once after a retryable failure: read-only requests
  // always, a tool call that may change something only when it never left this process.
  base::Result<base::net::ClientResponse> doEdgeRequestWithRetry(
      const base::net::ClientRequest& http, const base::ContextPtr& ctx, const mcpwire::Request& req,
      const std::function<std::string(const base::Error&)>& loggable);

  mcpwire::Response handleInitialize(const mcpwire::Request& req);
  mcpwire::Response handleToolsList(const mcpwire::Request& req);
  mcpwire::Response handleToolsCall(const mcpwire::Request& req);

  // The service's tool list adapted to this session: place folder learned, tools dropped
  // and marked, cache saved. Also used by the background refresh and mirror discovery.
  mcpwire::Response finishToolsListResponse(const std::string& edgeURL, mcpwire::Response resp);
  std::vector<base::Json> filterTools(const std::vector<base::Json>& tools) const;

  // Launched by another agent host: answers from the handshake cache first and refreshes
  // it in the background.
  void enableExternalLaunch();
  bool externalLaunch() const { return externalLaunch_; }
  bool hasHandshakeCache(std::string_view kind);
  std::optional<mcpwire::Response> externalCachedInitialize(const std::string& edgeURL, const mcpwire::Request& req);
  std::optional<mcpwire::Response> externalCachedToolsList(const std::string& edgeURL, const mcpwire::Request& req);
  void refreshToolsListInBackground(const std::string& edgeURL, const std::string& servedCanonicalTools,
                                    const mcpwire::Request& req);
  void sendNotification(std::string_view method);
  // One line on the external-launch log; nothing outside an external launch.
  template <class... Args>
  void externalLogf(fmt::format_string<Args...> format, Args&&... args) {
    if (!externalLogPath_.empty()) externalLogLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void externalLogLine(const std::string& message);
  int64_t sinceStartMs() const;
  int listChangedSent() const { return listChangedSent_.load(); }

  // The script request and create tools of an external launch wait for the place's
  // mirror folder; false means the call must be refused.
  bool awaitMirrorDirForSourceControl(std::string_view toolName);
  bool mirrorDirReady();
  void markMirrorDirIfReady();
  void markLiveToolDiscovery();

  // Points the work folder at the Studio place's mirror folder, outside file-sync mode.
  void maybeUpdateWorkingDirFromPlaceID(std::string_view placeID);
  std::string getWorkingDir();
  bool fileSyncMode() const { return fileSyncMode_; }
  const std::string& sessionID() const { return sessionID_; }
  // Ends when the server loop ends (the client went away or the process is stopping), so
  // that long local work stops with it.
  const base::ContextPtr& lifetime() const { return lifetime_; }
  // The id of this server's last playtest test script, empty at start; the Lua test
  // tools set it on the loop while read-only calls in tasks read it.
  std::string lastPlaytestScriptID();
  void setLastPlaytestScriptID(std::string id);

  // A Blender notice for the agent, joined to any pending one by a line break; the next
  // tools/call result carries it as an extra text item (a result that is not an object,
  // or an error response, drops it).
  void addBlenderNotice(const std::string& text);
  mcpwire::Response withBlenderNotice(mcpwire::Response resp);
  // Set once the blocked-Documents notice was queued in this session.
  std::atomic<bool> blenderDocumentsNoted{false};

  // One line in the per-session log, keys and billing values scrubbed.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (logFile_.empty()) return;
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void logLine(const std::string& message);
  // Keys, billing values and tokens taken out of a text before it is logged.
  std::string redactForLog(std::string text);

 private:
  std::string currentAPIKeyImpl(bool quiet);
  // The key, or the I/O failure that kept a key file from being read; empty when there
  // is no key anywhere.
  base::Result<std::string> currentAPIKeyChecked(bool quiet);
  void writeLine(std::string_view line);
  void handleLine(std::string_view line);
  void startParallel(mcpwire::Request req);
  // Runs fn on a task of its own that Run waits for (after cancelling its forwards).
  void startBackground(std::function<void()> fn);
  std::string toolsCacheKind() const { return fileSyncMode_ ? "tools-filesync" : "tools-v2"; }

  const std::string apiKey_;
  int inFd_ = 0;
  int outFd_ = 1;
  std::string workingDir_;  // guarded by stateMu_
  bool fileSyncMode_ = false;
  const std::string sessionID_;
  const int64_t messageIndex_;
  const std::string logFile_;
  const std::string managedBillingTurnID_;
  const std::string managedBillingAuth_;
  const std::string turnStateFile_;
  std::mutex logMu_;
  // Opened at the first line and kept: once the server removes the log with its chat,
  // later lines go nowhere instead of creating the file again.
  int logFd_ = -1;           // guarded by logMu_
  bool logOpened_ = false;   // guarded by logMu_
  std::mutex writeMu_;
  std::mutex stateMu_;
  std::mutex postResponseMu_;
  std::mutex blenderNoticeMu;
  std::string blenderNotice;  // guarded by blenderNoticeMu
  std::vector<std::function<void()>> postResponse_;  // guarded by postResponseMu_

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasksInFlight_ = 0;       // guarded by tasksMu_
  int backgroundInFlight_ = 0;  // guarded by tasksMu_

  // Cancelled when the loop ends, so that background refreshes stop forwarding.
  base::ContextPtr lifetime_;
  bool externalLaunch_ = false;
  std::string externalLogPath_;  // empty: no external-launch log
  std::mutex externalLogMu_;
  std::chrono::steady_clock::time_point startedAt_;
  std::atomic<bool> initRefreshInFlight_{false};
  std::atomic<bool> toolsRefreshInFlight_{false};
  std::atomic<int32_t> listChangedSent_{0};
  std::mutex liveDiscoveryMu_;
  std::condition_variable liveDiscoveryCv_;
  bool liveDiscoveryDone_ = false;  // guarded by liveDiscoveryMu_
  std::mutex playtestMu_;
  std::string lastPlaytestScriptID_;  // guarded by playtestMu_

  // Threads that run read-only calls, kept between calls: starting a thread per call
  // costs more than the call itself when the machine is busy. Bounded, so that a burst of
  // calls queues instead of taking a thread each. Declared last: its threads end before
  // the fields their jobs use.
  base::WorkerPool pool_{kReadOnlyCallThreads, kReadOnlyCallQueue};
};

// The server of the `mcp` subcommand, reading and writing the process's standard streams.
std::unique_ptr<MCPProxy> NewMCPProxy(std::string apiKey, std::string workingDir, std::string sessionID,
                                      int64_t messageIndex, std::string sourceControlStateFile,
                                      std::string logFile, std::string managedBillingTurnID = "",
                                      std::string managedBillingAuth = "", std::string turnStateFile = "");

// The read-only tools whose calls run concurrently, by bare name.
bool isReadOnlyKavrinoTool(std::string_view toolName);
// A project edited as local files that another tool syncs to Studio.
bool isFileSyncMode(std::string_view folder);

// Adds the key-help sentence to the instructions and fills the server information.
mcpwire::Response withKavrinoMCPInstructions(mcpwire::Response resp);
void ensureKavrinoMCPServerInfo(base::Json& result);
// The answer used when the service fails and nothing was saved.
std::string minimalInitializeResult();

// The external-launch log, or empty when it is switched off or the user data folder is
// unknown.
std::string externalMCPLogPath();
// The tools member of a result, compact with sorted keys; empty when the result does not
// parse, "null" without tools.
std::string canonicalToolsJSON(std::string_view result);
mcpwire::Response withExternalToolsListChanged(mcpwire::Response resp);
mcpwire::Response stillConnectingToolResult(const std::string& id);
// The tools/list request with the offered client features in its params.
mcpwire::Request withClientFeatures(const mcpwire::Request& req);
// A tools/list answer from the cache of this kind and endpoint, and the cached list.
std::optional<std::pair<mcpwire::Response, std::vector<base::Json>>> cachedToolsListResponse(
    const std::string& id, const std::string& edgeURL, std::string_view kind);
// Seams applied to tool lists. The imported Studio tools are appended by default (the hub
// answers or the list stays as it is); the Blender rule leaves the list as it is by default.
void setImportedStudioToolsAppender(std::function<std::vector<base::Json>(MCPProxy&, std::vector<base::Json>)> fn);
void setCreditsModeBlenderFileRule(std::function<std::vector<base::Json>(std::vector<base::Json>)> fn);
std::vector<base::Json> appendImportedStudioMCPTools(MCPProxy& proxy, std::vector<base::Json> tools);
std::vector<base::Json> addCreditsModeBlenderFileRule(std::vector<base::Json> tools);

// Failures of a transfer worth one immediate second attempt.
bool isRetryableEdgeTransportError(const base::Error& err);
// True for every request but a tool call that may change something in Studio.
bool edgeRequestChangesNothing(const mcpwire::Request& req);

// The process-wide client of the service's MCP endpoint: connections kept and reused.
std::unique_ptr<base::net::PooledClient> newKavrinoEdgeTransport();
void configureEdgeH2Keepalive(base::net::PoolOptions& options);
base::net::PooledClient& edgeClient();

}  // namespace kavrino::mcp
