// The MCP server of one agent session: the process started as the `mcp` subcommand reads
// newline-delimited JSON-RPC requests from standard input, answers initialize itself,
// forwards the rest to the service's MCP endpoint and writes one answer line per request.
// Calls of a fixed set of read-only tools run concurrently on tasks of their own;
// everything else is handled in arrival order on the loop.
//
// Threading: every method may be called from the loop and from read-only call tasks at
// once. Each lock guards one field for one short step; no lock is held while another is
// taken or while calling out.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/mcpwire/wire.h"
#include "mcp/edge_budget.h"

namespace kavrino::mcp {

class MCPProxy {
 public:
  MCPProxy(std::string apiKey, std::string workingDir, std::string sessionID, int64_t messageIndex,
           std::string sourceControlStateFile, std::string logFile, std::string managedBillingTurnID,
           std::string managedBillingAuth, std::string turnStateFile);
  MCPProxy(const MCPProxy&) = delete;
  MCPProxy& operator=(const MCPProxy&) = delete;

  // Reads from and writes to these descriptors instead of standard input and output.
  void attachStreamsForTesting(int inFd, int outFd);

  // The loop: returns when input ends (no error) or on a read error, after every
  // read-only call task has answered.
  base::Status Run();

  bool isParallelSafeRequest(const mcpwire::Request& req) const;
  // None for notifications.
  std::optional<mcpwire::Response> processRequest(const mcpwire::Request& req);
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

  base::Result<mcpwire::Response> forwardToEdge(const mcpwire::Request& req);
  base::Result<mcpwire::Response> forwardToEdgeWithTimeout(Duration timeout, const mcpwire::Request& req);

  mcpwire::Response handleInitialize(const mcpwire::Request& req);

  // Points the work folder at the Studio place's mirror folder, outside file-sync mode.
  void maybeUpdateWorkingDirFromPlaceID(std::string_view placeID);
  std::string getWorkingDir();
  bool fileSyncMode() const { return fileSyncMode_; }
  const std::string& sessionID() const { return sessionID_; }

  // One line in the per-session log, keys and billing values scrubbed.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    if (logFile_.empty()) return;
    logLine(fmt::format(format, std::forward<Args>(args)...));
  }
  void logLine(const std::string& message);

 private:
  std::string currentAPIKeyImpl(bool quiet);
  void handleLine(std::string_view line);
  void startParallel(mcpwire::Request req);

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
  std::mutex writeMu_;
  std::mutex stateMu_;
  std::mutex postResponseMu_;
  std::vector<std::function<void()>> postResponse_;  // guarded by postResponseMu_

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasksInFlight_ = 0;  // guarded by tasksMu_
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

// Failures of a transfer worth one immediate second attempt.
bool isRetryableEdgeTransportError(const base::Error& err);

}  // namespace kavrino::mcp
