/*
 * Tracks which thread and turn the engine is working on, and uses that to interrupt a turn, to
 * recognise notifications of recovered turns and to stop the engine when a turn is killed. The
 * active pair, guarded by activeTurnMu_, is set from "turn/started" notifications or directly, and
 * its turn id also tells the notification queue whether a turn is running. The MCP server names
 * have their own lock, and startup reports are passed on to a recorder.
 */
#include "codex/app_server_client.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/thread.h"
#include "codex/app_server_detail.h"
#include "session/session.h"

namespace kavrino::codex {

using namespace std::chrono_literals;
using app_server_detail::namedThread;

// Blank names are ignored and repeats cost nothing, since this is a set. Once 1024 threads are
// held, new ones go unrecorded.
void codexAppServerClient::noteThreadRun(const std::string& thread) {
  // The chat's own threads and its child agents': a handful; the bound only caps memory.
  constexpr size_t kMaxThreads = 1024;
  if (thread.empty()) return;
  std::lock_guard lock(threadsRunMu_);
  if (threadsRun_.size() < kMaxThreads) threadsRun_.insert(thread);
}

// Both ids change under one lock, so a reader cannot pair the new thread with the old turn.
void codexAppServerClient::setActiveTurn(const std::string& thread, const std::string& turn) {
  std::unique_lock lock(activeTurnMu_);
  activeThreadID_ = base::trimSpaceCopy(thread);
  activeTurnID_ = base::trimSpaceCopy(turn);
}

// Keeps the thread id: later notifications that name no thread fall back on it, and a child
// agent's turn is told apart by it.
void codexAppServerClient::clearActiveTurn() {
  std::unique_lock lock(activeTurnMu_);
  activeTurnID_.clear();
}

std::pair<std::string, std::string> codexAppServerClient::activeTurn() {
  std::shared_lock lock(activeTurnMu_);
  return {activeThreadID_, activeTurnID_};
}

// With active thread "A", a notification naming "B" is ignored and one naming none is taken as
// "A". With no active thread, the named one is used, then the session's own; if all are empty
// nothing changes.
void codexAppServerClient::captureActiveTurnNotification(const std::string& method, const base::Json& params) {
  if (method != "turn/started") return;
  std::string turn = codexAppServerTurnID(params);
  if (turn.empty()) return;
  std::string named = namedThread(params);
  std::string thread;
  {
    // The shared lock must end before setActiveTurn, which takes the same mutex exclusively and
    // would otherwise deadlock.
    std::shared_lock lock(activeTurnMu_);
    if (!activeThreadID_.empty() && !named.empty() && activeThreadID_ != named) return;  // a child agent's turn
    thread = !named.empty() ? named : activeThreadID_;
  }
  if (thread.empty()) {
    if (auto s = session_.lock()) {
      std::lock_guard lock(s->mu);
      thread = base::trimSpaceCopy(s->codexThreadID);
    }
  }
  if (thread.empty()) return;
  setActiveTurn(thread, turn);
}

// With no active turn this succeeds without sending anything. The active pair is left as it is,
// whatever the engine answers.
base::Status codexAppServerClient::interruptActiveTurn(std::chrono::milliseconds timeout) {
  auto [thread, turn] = activeTurn();
  if (thread.empty() || turn.empty()) return {};
  base::Json params = {{"threadId", thread}, {"turnId", turn}};
  auto r = sendRequestWithTimeout("turn/interrupt", params, timeout);
  if (!r) return base::fail(r.error());
  return {};
}

void codexAppServerClient::rememberRecoveredTurn(const std::string& thread, const std::string& turn) {
  if (base::trimSpace(thread).empty() || base::trimSpace(turn).empty()) return;
  codexRecoveredTurnKey key{base::trimSpaceCopy(thread), base::trimSpaceCopy(turn)};
  std::unique_lock lock(activeTurnMu_);
  if (recoveredTurns_.count(key)) return;
  // The set serves lookups and the vector keeps arrival order; both must change together. The
  // 129th distinct turn evicts the first.
  if (recoveredTurnOrder_.size() >= 128) {
    recoveredTurns_.erase(recoveredTurnOrder_.front());
    recoveredTurnOrder_.erase(recoveredTurnOrder_.begin());
  }
  recoveredTurns_.insert(key);
  recoveredTurnOrder_.push_back(key);
}

bool codexAppServerClient::isRecoveredTurnNotification(const base::Json& params) {
  std::string turn = codexAppServerTurnID(params);
  if (turn.empty()) return false;
  std::shared_lock lock(activeTurnMu_);
  if (recoveredTurns_.empty()) return false;
  std::string thread = namedThread(params);
  if (thread.empty()) thread = activeThreadID_;
  return recoveredTurns_.count({thread, turn}) > 0;
}

// Replaces any earlier watch. After kill fires, the turn is interrupted, and the process tree is
// killed unless the engine exits within the next 500 ms. A null kill starts no watch and leaves an
// earlier one running.
void codexAppServerClient::startTurnWatch(const std::shared_ptr<base::OneShotEvent>& kill) {
  if (!kill) return;
  stopTurnWatch();
  auto done = std::make_shared<base::OneShotEvent>();
  {
    std::lock_guard lock(turnWatchMu_);
    turnWatchDone_ = done;
  }
  // The task keeps only the events alive, not the client, so a long turn's watch does not delay
  // the client's destruction.
  std::weak_ptr<codexAppServerClient> weak = weak_from_this();
  auto waitDone = waitDone_;
  base::startDetachedOrLog("[CODEX][APP-SERVER]", "the turn's stop watch", [weak, kill, done, waitDone] {
    for (;;) {
      if (waitDone->fired() || done->fired()) return;
      if (kill->waitFor(50ms)) break;
    }
    auto c = weak.lock();
    if (!c) return;
    (void)c->interruptActiveTurn(1500ms);
    if (!waitDone->waitFor(500ms)) c->killTree();
  });
}

// Takes the event out under the lock, so a second call finds none and does nothing.
void codexAppServerClient::stopTurnWatch() {
  std::shared_ptr<base::OneShotEvent> done;
  {
    std::lock_guard lock(turnWatchMu_);
    done = std::move(turnWatchDone_);
    turnWatchDone_.reset();
  }
  if (done) done->fire();
}

// A blank configured name falls back to "kavrino"; any other is returned untrimmed.
std::string codexAppServerClient::kavrinoMCPName() {
  std::lock_guard lock(mcpStartupMu_);
  return base::trimSpace(kavrinoServerName_).empty() ? "kavrino" : kavrinoServerName_;
}

void codexAppServerClient::setKavrinoServerName(const std::string& name) {
  std::lock_guard lock(mcpStartupMu_);
  kavrinoServerName_ = name;
}

void codexAppServerClient::setApprovedMCPServers(std::set<std::string> names) {
  // The recorder must get its names before the move below empties them.
  mcpStartupRecorder_.setApprovedServers(names);
  std::lock_guard lock(mcpStartupMu_);
  approvedMCPServers_ = std::move(names);
}

void codexAppServerClient::recordMCPStartupStatus(const std::string& method, const base::Json& params) {
  mcpStartupRecorder_.record(method, params);
}

void codexAppServerClient::emitPendingMCPStartupFailures(const session::StreamCallback& callback) {
  mcpStartupRecorder_.emitPending(callback);
}

int codexAppServerClient::unapprovedMCPCount() { return mcpStartupRecorder_.unapprovedCount(); }

// Returns a copy, so the caller can walk it without the lock.
std::set<std::string> codexAppServerClient::approvedMCPServers() {
  std::lock_guard lock(mcpStartupMu_);
  return approvedMCPServers_;
}

std::set<std::string> codexAppServerClient::mcpStartupServers() {
  std::lock_guard lock(mcpStartupMu_);
  return mcpStartupServers_;
}

}  // namespace kavrino::codex
