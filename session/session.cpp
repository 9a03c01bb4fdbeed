/*
 * Creates sessions, drives their stop signals, and keeps the process-wide hooks and the count of
 * tear-downs under way. A turn opens with beginTurn, which re-arms fired signals; a stop or kill
 * then fires them for whoever waits or polls. killProcesses joins the parts: it fires the kill
 * signal, advances the generation and runs the installed hook, all while counted as in flight.
 */
#include "session/session.h"

#include "base/clock.h"
#include "base/env.h"
#include "base/log.h"
#include "base/sync.h"
#include "session/claude_uuid.h"
#include "session/history.h"

namespace kavrino::session {
namespace {

std::mutex gTeardownMu;
ProcessTeardown gProcessTeardown;  // guarded by gTeardownMu

std::mutex gFingerprintMu;
SkillSetFingerprint gSkillSetFingerprint;  // guarded by gFingerprintMu

// Hands out a copy so that the hook runs with gTeardownMu released; a long tear-down then blocks
// neither another session's kill nor setProcessTeardown.
ProcessTeardown processTeardown() {
  std::lock_guard lock(gTeardownMu);
  return gProcessTeardown;
}

// Fires the signal held in slot, creating it first when absent. Caller holds signalMu.
bool fireLocked(Signal& slot) {
  if (!slot) slot = std::make_shared<base::OneShotEvent>();
  return slot->fire();
}

// Re-arms only an absent or fired signal, so a waiter never loses an unseen stop.
void rearmLocked(Signal& slot) {
  // Swaps in a new event instead of resetting the old one, so a task that took the old one from
  // killedChan still finds it fired.
  if (!slot || slot->fired()) slot = std::make_shared<base::OneShotEvent>();
}

base::InFlightCounter gTeardowns;

}  // namespace

TeardownInFlight::TeardownInFlight() { gTeardowns.add(); }

TeardownInFlight::~TeardownInFlight() { gTeardowns.done(); }

bool awaitSessionTeardowns(std::chrono::nanoseconds limit) { return gTeardowns.waitIdleFor(limit); }

void setProcessTeardown(ProcessTeardown fn) {
  std::lock_guard lock(gTeardownMu);
  gProcessTeardown = std::move(fn);
}

void setSkillSetFingerprint(SkillSetFingerprint fn) {
  std::lock_guard lock(gFingerprintMu);
  gSkillSetFingerprint = std::move(fn);
}

std::string skillSetFingerprint(const std::shared_ptr<extensions::userSkillSet>& set) {
  SkillSetFingerprint fingerprint;
  {
    std::lock_guard lock(gFingerprintMu);
    fingerprint = gSkillSetFingerprint;
  }
  return fingerprint ? fingerprint(set) : std::string();
}

ClaudeSessionPtr NewClaudeSession(const std::string& sessionID, const std::string& projectDir) {
  auto s = std::make_shared<ClaudeSession>();
  s->projectDir = projectDir;
  if (s->projectDir.empty()) s->projectDir = base::env::get("TMPDIR");
  if (s->projectDir.empty()) s->projectDir = "/tmp";
  s->claudeSession = sessionID.empty() ? newRandomUUID() : GetOrCreateClaudeUUID(sessionID);
  s->sessionID = sessionID;
  s->diffTracker = std::make_shared<FileSyncDiffTracker>();
  s->history = std::make_shared<ConversationHistory>();
  // The zero time would mean never active, so starting at now lets a session that never gets a
  // request still count as idle.
  s->lastActivity = base::clock().steadyNow();
  return s;
}

Signal ClaudeSession::killedChan() {
  std::lock_guard lock(signalMu);
  if (!killed) killed = std::make_shared<base::OneShotEvent>();
  return killed;
}

bool ClaudeSession::isKilled() {
  std::lock_guard lock(signalMu);
  if (!killed) killed = std::make_shared<base::OneShotEvent>();
  return killed->fired();
}

bool ClaudeSession::signalKilled() {
  std::lock_guard lock(signalMu);
  return fireLocked(killed);
}

bool ClaudeSession::signalInterrupted() {
  std::lock_guard lock(signalMu);
  return fireLocked(interrupted);
}

void ClaudeSession::resetTurnSignals() {
  std::lock_guard lock(signalMu);
  rearmLocked(killed);
  rearmLocked(interrupted);
}

void ClaudeSession::beginTurn() {
  std::lock_guard lock(signalMu);
  if (!retired) rearmLocked(killed);
  rearmLocked(interrupted);
}

void ClaudeSession::retire() {
  std::lock_guard lock(signalMu);
  // The flag and the firing share one hold of signalMu: a concurrent beginTurn either re-arms
  // before the kill fires or sees retired and leaves the kill in place.
  retired = true;
  fireLocked(killed);
}

bool ClaudeSession::isRetired() {
  std::lock_guard lock(signalMu);
  return retired;
}

void ClaudeSession::resetKilledSignal() {
  std::lock_guard lock(signalMu);
  rearmLocked(killed);
}

bool ClaudeSession::consumeInterrupted() {
  std::lock_guard lock(signalMu);
  // An unfired event stays, because tasks may already be waiting on it and the next
  // signalInterrupted must reach them. An absent one falls through: it is created, and the result
  // is false since no stop was recorded.
  if (interrupted && !interrupted->fired()) return false;
  bool wasFired = interrupted != nullptr;
  interrupted = std::make_shared<base::OneShotEvent>();
  return wasFired;
}

void ClaudeSession::RememberAutoPlaytestPreference(bool value) {
  std::lock_guard lock(mu);
  autoPlaytestPreference = value;
}

bool ClaudeSession::EffectiveAutoPlaytestPreference(bool creditsMode) {
  std::lock_guard lock(mu);
  // Only an unset preference falls back to the mode; a remembered false stays false even when
  // creditsMode is false.
  return autoPlaytestPreference.value_or(!creditsMode);
}

void ClaudeSession::killProcesses(bool keepMCPConfigs) {
  // Lives until the function returns, so awaitSessionTeardowns keeps counting this kill while the
  // hook runs.
  TeardownInFlight inFlight;
  KLOG("[KILL_PROCESS] Killing all processes for session");
  // Fired before the tear-down, so a task that notices its process ending can already find
  // isKilled true.
  signalKilled();
  {
    std::lock_guard lock(mu);
    ++codexLifecycleGen;
  }
  // Called with no session lock held: the teardown takes persistentLifecycleMu and mu itself.
  if (auto teardown = processTeardown()) teardown(*this, keepMCPConfigs);
}

}  // namespace kavrino::session
