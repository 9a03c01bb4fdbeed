// codexAppServerClient: the server's handle on one running Codex CLI in "app-server"
// mode, one per chat session. It speaks JSON-RPC-style messages, one compact JSON object
// per line, over the child's standard input and output: it matches responses to
// requests, answers the engine's own requests (all unsupported), queues notifications
// for the turn loop, bounds every standard-input write and declares the child wedged
// when a write stalls, watches the child's exit, and shuts the child down once.
//
// Threading: every method may be called from any task. Per client: an output reader,
// an error-stream collector and an exit waiter task; one writer task per write; one
// turn-watch task per turn. Locks: pendingMu_, writeMu_, activeTurnMu_ (read/write),
// turnWatchMu_, stderrMu_, mcpStartupMu_, spentMu_; none is held while the session's mu
// is taken. The client holds its session weakly (the session owns the client).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"
#include "claude/engine_stop.h"
#include "codex/supervision/engine.h"
#include "codex/supervision/stall_reconcile.h"
#include "feed/codex_items.h"
#include "extensions/mcp_startup_notices.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

struct codexAppServerResponse {
  base::Json Result;                 // null when the answer had none
  std::optional<base::Error> Error;  // the engine's error, when it answered with one
};

struct codexAppServerNotification {
  std::string Method;
  base::Json Params;  // the params object; null when it was not an object
  size_t lineBytes = 0;  // the length of the line it came in
};

struct codexRecoveredTurnKey {
  std::string threadID;
  std::string turnID;
  auto operator<=>(const codexRecoveredTurnKey&) const = default;
};

// The text of the error every write returns once a stalled write wedged the child.
extern const char* const kCodexEngineStoppedText;

// Output lines longer than 64 MiB end the output reader like a line that is not JSON.
void setCodexMaxLineBytesForTesting(size_t bytes);

class codexAppServerClient : public session::CodexEngineClient,
                             public supervision::codexSupervisedEngine,
                             public std::enable_shared_from_this<codexAppServerClient> {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  // Starts "executable arguments..." in the session's project folder with env (the
  // server's own environment when nullopt). arguments begins with "app-server".
  static base::Result<std::shared_ptr<codexAppServerClient>> start(
      const std::shared_ptr<session::ClaudeSession>& session, const std::string& executable,
      const std::vector<std::string>& arguments, const std::optional<std::vector<std::string>>& env,
      const std::vector<std::string>& mcpStartupServers = {});

  ~codexAppServerClient() override;

  // The result as an object (null when the answer's result is not one), or the error.
  base::Result<base::Json> sendRequestWithTimeout(const std::string& method, const base::Json& params,
                                                  Duration timeout) override;
  // requests.h's steerExpectedTurn on this client.
  base::Status steerExpectedTurn(const std::string& thread, const std::string& turn, const std::string& text,
                                 Duration timeout) override;
  base::Result<base::Json> sendRequest(const std::string& method, const base::Json& params);
  base::Status writeJSON(const base::Json& value);
  base::Status notify(const std::string& method, const base::Json& params);
  base::Status writeEncodedWithin(const std::string& line, Duration limit);

  // The notification queue (capacity 256) that the turn loop reads; closed when the
  // output reader ends.
  base::Channel<codexAppServerNotification>& notifications() { return notifications_; }
  void drainNotifications();
  // Gives a handled notification back so that the output reader, which allocated it, also
  // frees it: a reader that allocates every message while the turn's task frees them
  // makes the two contend for the allocator's lock on every message. A large one is freed
  // here at once rather than held until the reader's next burst.
  void recycleNotification(codexAppServerNotification&& n);

  void setActiveTurn(const std::string& thread, const std::string& turn);
  void clearActiveTurn();
  std::pair<std::string, std::string> activeTurn();
  void captureActiveTurnNotification(const std::string& method, const base::Json& params);
  // No active turn sends nothing; every caller passes 1.5 s.
  base::Status interruptActiveTurn(std::chrono::milliseconds timeout) override;
  void rememberRecoveredTurn(const std::string& thread, const std::string& turn);
  // Starts a reconcile of (thread, turn) on a task of its own; one answer on the queue.
  std::shared_ptr<supervision::codexReconcileQueue> reconcileTurnAsync(
      const std::string& thread, const std::string& turn, std::shared_ptr<supervision::codexRolloutRecovery> recovery) {
    return supervision::codexReconcileTurnAsync(shared_from_this(), thread, turn, std::move(recovery));
  }
  bool isRecoveredTurnNotification(const base::Json& params);

  // Interrupts the turn and kills the child when killSignal fires first.
  void startTurnWatch(const std::shared_ptr<base::OneShotEvent>& killSignal);
  void stopTurnWatch();

  // Once per client: kills the child's tree, waits up to 2 s for its exit and detaches
  // it from the session when it is still the session's.
  void shutdown() override;
  std::shared_ptr<base::Process> engineProcess() const override { return cmd_; }
  // False once the child exited, its output reader ended, a write to it failed or
  // stalled, or it was killed: such an engine is never given another request.
  bool isAlive();
  // Kills the child's process group now (no wait); the engine counts as dead at once.
  void kill();
  int processID() { return enginePID(); }
  std::optional<base::Error> processError();
  // After the notification queue closed: waits up to limit for the output reader's end
  // and, when it ended without an error, for the child's exit, so processError() can say
  // why the stream ended.
  void waitForStreamEnd(std::chrono::nanoseconds limit);
  std::string stderrSummary();
  std::string stderrSummaryForLog();
  // Waits up to 0.5 s for the error stream to end; then the line that best tells why
  // the child failed to start, cut to 300 bytes; blank when none.
  std::string startupFailureDetail();
  std::string kavrinoMCPName();

  std::chrono::system_clock::time_point startedAt() const { return startedAt_; }
  Clock::time_point startedAtSteady() const { return startedAtSteady_; }
  const base::ProcessPtr& process() const { return cmd_; }

  void setKavrinoServerName(const std::string& name);
  void setApprovedMCPServers(std::set<std::string> names);
  std::set<std::string> approvedMCPServers();
  std::set<std::string> mcpStartupServers();
  // MCP start-up reports of this launch: the reader records every notification; the turn
  // sends the queued failures through its stream callback and reads the unapproved count
  // for its stall diagnostics.
  void recordMCPStartupStatus(const std::string& method, const base::Json& params);
  void emitPendingMCPStartupFailures(const session::StreamCallback& callback);
  int unapprovedMCPCount();

  // True while a write holds standard input (tests).
  bool writeInProgressForTesting() const { return writeStartedAt_.load() != 0; }
  // How long the write now holding standard input has held it; zero when none.
  Duration inputHeldFor() const;
  // Changes the 15 s write-stall bound and the 25 ms poll (tests).
  static void setWriteStallBoundsForTesting(Duration stall, Duration poll);

 private:
  codexAppServerClient() : notifications_(256) {}
  void readStdout(base::UniqueFd fd);
  void collectStderr(base::UniqueFd fd);
  void waitForExit();
  void handleResponse(const base::Json& msg);
  void handleServerRequest(const std::string& method, const base::Json& msg);
  // Queues without waking the reader of notifications(); false when the output ended while
  // the queue was full. The caller wakes the reader at the end of its burst.
  bool enqueueNotification(codexAppServerNotification n);
  void closeAllPending();
  void killTree();

  std::weak_ptr<session::ClaudeSession> session_;
  base::ProcessPtr cmd_;
  std::shared_ptr<int> stdinFd_;  // guarded by writeMu_; -1 once closed
  std::chrono::system_clock::time_point startedAt_;
  Clock::time_point startedAtSteady_;

  std::mutex writeMu_;
  std::atomic<bool> stdinWedged_{false};
  std::atomic<bool> writeFailed_{false};
  std::atomic<bool> killed_{false};
  std::atomic<int64_t> writeStartedAt_{0};  // steady-clock nanoseconds of the write holding stdin; 0 when none
  std::once_flag shutdownOnce_;

  std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<base::Channel<codexAppServerResponse>>> pending_;  // guarded by pendingMu_
  int64_t nextID_ = 1;                                                                     // guarded by pendingMu_

  base::Channel<codexAppServerNotification> notifications_;
  std::mutex spentMu_;
  std::vector<codexAppServerNotification> spent_;  // guarded by spentMu_; freed by the output reader

  std::shared_mutex activeTurnMu_;
  std::string activeThreadID_;                     // guarded by activeTurnMu_
  std::string activeTurnID_;                       // guarded by activeTurnMu_
  std::set<codexRecoveredTurnKey> recoveredTurns_;  // guarded by activeTurnMu_
  std::vector<codexRecoveredTurnKey> recoveredTurnOrder_;  // guarded by activeTurnMu_

  std::shared_ptr<base::OneShotEvent> waitDone_ = std::make_shared<base::OneShotEvent>();
  std::optional<base::Error> waitErr_;  // written before waitDone_ fires
  std::shared_ptr<base::OneShotEvent> readDone_ = std::make_shared<base::OneShotEvent>();
  std::optional<base::Error> readErr_;  // written before readDone_ fires

  std::mutex turnWatchMu_;
  std::shared_ptr<base::OneShotEvent> turnWatchDone_;  // guarded by turnWatchMu_

  std::mutex stderrMu_;
  std::vector<std::string> stderrLines_;  // guarded by stderrMu_
  std::shared_ptr<base::OneShotEvent> stderrDone_ = std::make_shared<base::OneShotEvent>();

  // The threads this process ran turns on, and where and while it could write: the exit
  // waiter removes the shell snapshots the process left for them. The window ends at our
  // first kill when there was one, so that an engine relaunched for the same thread before
  // this exit was seen keeps its own snapshot.
  void noteThreadRun(const std::string& thread);
  std::string codexHome_;
  std::chrono::system_clock::time_point spawnedAt_;
  std::atomic<int64_t> killedAtNs_{0};  // wall clock, ns since the epoch; 0 until killed
  std::mutex threadsRunMu_;
  std::set<std::string> threadsRun_;  // guarded by threadsRunMu_

  std::mutex mcpStartupMu_;
  std::set<std::string> mcpStartupServers_;  // guarded by mcpStartupMu_
  std::set<std::string> approvedMCPServers_;  // guarded by mcpStartupMu_
  std::string kavrinoServerName_;            // guarded by mcpStartupMu_
  extensions::codexMCPStartupRecorder mcpStartupRecorder_;
};

using CodexClientPtr = std::shared_ptr<codexAppServerClient>;

using feed::codexAppServerThreadID;  // feed/codex_items.h
using feed::codexAppServerTurnID;

// The line of the child's error stream that explains a failed start (see above).
std::string codexStartupFailureDetail(const std::vector<std::string>& lines);

}  // namespace kavrino::codex
