// The per-chat state of a Codex turn's end-of-turn script save: who reports the turn's
// end (a save or a stop, never both), the save budget all saves of one user turn share,
// the edits a save is sending now, the save slot and the snapshot flag.
#include <chrono>

#include "session/session.h"

namespace kavrino::session {

namespace {
constexpr std::chrono::nanoseconds kCodexTurnSaveBudget = std::chrono::seconds(240);
constexpr std::chrono::nanoseconds kCodexEditCutoffMargin = std::chrono::seconds(2);
// Begin moves a turn to flushing, and finish moves it on to reported; a stop can claim it from
// idle. The tests compare these numbers directly, so renumbering breaks them.
enum : int { kSaveIdle = 0, kSaveFlushing = 1, kSaveStopClaimed = 2, kSaveReported = 3 };
}  // namespace

codexInFlightRelease& codexInFlightRelease::operator=(codexInFlightRelease&& o) noexcept {
  if (this != &o) {
    // The marks this object already holds are dropped first; overwriting them would leave them in
    // the session with nobody to remove them.
    release();
    session_ = std::move(o.session_);
    edits_ = std::move(o.edits_);
    o.session_.reset();
    o.edits_.clear();
  }
  return *this;
}

// Both members are emptied up front, so a second call, or the destructor after an explicit
// release, does nothing. If the session is already gone, its marks went with it.
void codexInFlightRelease::release() {
  std::vector<codexInFlightEdit> edits = std::move(edits_);
  edits_.clear();
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // mutex must be unlocked before the session dies.
  auto s = session_.lock();
  session_.reset();
  if (!s || edits.empty()) return;
  std::lock_guard lock(s->mu);
  for (const auto& [path, text] : edits) {
    auto it = s->codexTurnEndSavePaths.find(path);
    // A later save that marked the path with other text keeps its mark.
    if (it != s->codexTurnEndSavePaths.end() && it->second == text) s->codexTurnEndSavePaths.erase(it);
  }
}

void ClaudeSession::SetCodexUserTurnStartedWall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu);
  codexUserTurnStartedWall = t;
}

std::chrono::system_clock::time_point ClaudeSession::codexTurnEditedSince() {
  std::lock_guard lock(mu);
  // With no start recorded the result stays the zero time, not two seconds before it, so callers
  // can tell that there is no cutoff.
  if (codexUserTurnStartedWall == std::chrono::system_clock::time_point{}) return {};
  return codexUserTurnStartedWall - std::chrono::duration_cast<std::chrono::system_clock::duration>(kCodexEditCutoffMargin);
}

// Advancing the generation shuts out saves of the previous turn: calls that still carry the old
// number no longer touch the state or the budget.
void ClaudeSession::resetCodexTurnEndSave() {
  std::lock_guard lock(mu);
  ++codexTurnGen;
  codexTurnEndSaveState = kSaveIdle;
  codexTurnSaveSpent = std::chrono::nanoseconds(0);
}

uint64_t ClaudeSession::codexTurnGeneration() {
  std::lock_guard lock(mu);
  return codexTurnGen;
}

// Re-opens a turn already reported, so a further run can report again. A flush under way and a
// stop's claim stay as they are; the flush finds out from its old frame number when it finishes.
void ClaudeSession::startCodexTurnEndSaveFrame() {
  std::lock_guard lock(mu);
  ++codexTurnEndFrame;
  if (codexTurnEndSaveState == kSaveReported) codexTurnEndSaveState = kSaveIdle;
}

uint64_t ClaudeSession::codexTurnEndFrameID() {
  std::lock_guard lock(mu);
  return codexTurnEndFrame;
}

bool ClaudeSession::beginCodexTurnEndFlushForTurn(uint64_t generation) {
  std::lock_guard lock(mu);
  // A stop's claim blocks saves until the next generation. Idle, flushing and reported all lead to
  // flushing.
  if (generation != codexTurnGen || codexTurnEndSaveState == kSaveStopClaimed) return false;
  codexTurnEndSaveState = kSaveFlushing;
  return true;
}

void ClaudeSession::releaseCodexTurnEndFlushForTurn(uint64_t generation) {
  std::lock_guard lock(mu);
  if (generation == codexTurnGen && codexTurnEndSaveState == kSaveFlushing) codexTurnEndSaveState = kSaveIdle;
}

void ClaudeSession::releaseCodexTurnEndFlush() { releaseCodexTurnEndFlushForTurn(codexTurnGeneration()); }

void ClaudeSession::finishCodexTurnEndReportForTurn(uint64_t generation, uint64_t frame) {
  std::lock_guard lock(mu);
  if (generation != codexTurnGen || codexTurnEndSaveState != kSaveFlushing) return;
  // A report made for an earlier frame does not count for the current one. A save begun in frame 4
  // that finishes in frame 5 goes back to idle, leaving the end of frame 5 unreported.
  codexTurnEndSaveState = frame == codexTurnEndFrame ? kSaveReported : kSaveIdle;
}

bool ClaudeSession::claimCodexStopSaveReport() {
  std::lock_guard lock(mu);
  // A save that is flushing or has reported owns the turn's end. A repeated stop gets true again,
  // since the claim is already its own.
  if (codexTurnEndSaveState == kSaveFlushing || codexTurnEndSaveState == kSaveReported) return false;
  codexTurnEndSaveState = kSaveStopClaimed;
  return true;
}

int ClaudeSession::codexTurnEndSaveStateForTesting() {
  std::lock_guard lock(mu);
  return codexTurnEndSaveState;
}

std::chrono::nanoseconds ClaudeSession::codexTurnSaveTimeLeftForTurn(uint64_t generation) {
  std::lock_guard lock(mu);
  if (generation != codexTurnGen) return std::chrono::nanoseconds(0);
  // Not clamped: after 250 s spent the result is -10 s, so callers must treat zero and below as
  // used up. An outdated generation gets zero.
  return kCodexTurnSaveBudget - codexTurnSaveSpent;
}

void ClaudeSession::addCodexTurnSaveSpentForTurn(uint64_t generation, std::chrono::nanoseconds spent) {
  std::lock_guard lock(mu);
  if (generation == codexTurnGen) codexTurnSaveSpent += spent;
}

// The caller must keep the returned object for as long as the save runs, because destroying it
// removes the marks. If a path is already marked, the newer text replaces the old.
codexInFlightRelease ClaudeSession::markCodexTurnEndSaveInFlight(const std::vector<codexInFlightEdit>& edits) {
  {
    std::lock_guard lock(mu);
    for (const auto& [path, text] : edits) codexTurnEndSavePaths[path] = text;
  }
  return codexInFlightRelease(weak_from_this(), edits);
}

std::vector<bool> ClaudeSession::codexTurnEndSaveInFlight(const std::vector<codexInFlightEdit>& edits) {
  std::lock_guard lock(mu);
  std::vector<bool> out;
  out.reserve(edits.size());
  for (const auto& [path, text] : edits) {
    auto it = codexTurnEndSavePaths.find(path);
    // The text must match too: a path in flight with other text gives false, because that save
    // does not carry this edit. Answers keep the order of the input.
    out.push_back(it != codexTurnEndSavePaths.end() && it->second == text);
  }
  return out;
}

std::shared_ptr<base::Channel<bool>> ClaudeSession::turnEndSaveSlot() {
  std::lock_guard lock(mu);
  if (!codexTurnEndSaveSlot) codexTurnEndSaveSlot = std::make_shared<base::Channel<bool>>(1);
  return codexTurnEndSaveSlot;
}

// Test and set happen under one lock, so one caller wins. The winner must call
// finishCodexTurnEndSnapshot, or later snapshots are refused.
bool ClaudeSession::tryStartCodexTurnEndSnapshot() {
  std::lock_guard lock(mu);
  if (codexTurnEndSnapshotRunning) return false;
  codexTurnEndSnapshotRunning = true;
  return true;
}

void ClaudeSession::finishCodexTurnEndSnapshot() {
  std::lock_guard lock(mu);
  codexTurnEndSnapshotRunning = false;
}

}  // namespace kavrino::session
