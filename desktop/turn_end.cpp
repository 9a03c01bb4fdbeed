/*
 * Keeps one running turn per chat and settles the race between a turn's end and a stop. A turn
 * enters gTurns when it begins, normally moves to gEnding while its terminal message is written,
 * and is then forgotten. Whichever of end and claimStop locks the turn first decides: a stop that
 * wins turns the message into "stopped", one that loses returns false.
 */
#include "desktop/turn_end.h"

#include <map>
#include <vector>

namespace kavrino::desktop {
namespace {

std::mutex gTurnsMu;
std::map<std::string, TurnPtr> gTurns;  // guarded by gTurnsMu
// Turns whose mark is released but whose terminal message is still being written: a stop
// arriving then must wait for that message, not answer "stopped" ahead of the "done".
std::map<std::string, TurnPtr> gEnding;  // guarded by gTurnsMu
// Incremented before use, so the first ticket is 1. Tickets tell turns of one chat apart: a late
// release with ticket 1 leaves a turn with ticket 2 alone.
uint64_t gTurnTickets = 0;               // guarded by gTurnsMu

// Releases the chat's mark (new prompts may start at once) while the turn stays findable
// by a stop until its terminal message is written.
void releaseForEnd(const std::string& chatID, uint64_t ticket) {
  // Both maps change under one lock, so a stop's lookup cannot fall between them and miss the
  // turn.
  std::lock_guard lock(gTurnsMu);
  auto it = gTurns.find(chatID);
  if (it != gTurns.end() && it->second->ticket() == ticket) {
    gEnding[chatID] = std::move(it->second);
    gTurns.erase(it);
  }
}

void forgetEnded(const std::string& chatID, uint64_t ticket) {
  std::lock_guard lock(gTurnsMu);
  auto it = gEnding.find(chatID);
  // A newer turn of the chat may have taken this slot meanwhile; its ticket differs, so its entry
  // stays.
  if (it != gEnding.end() && it->second->ticket() == ticket) gEnding.erase(it);
}

}  // namespace

void Turn::arm(const std::function<void()>& armSignals, std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  // The callbacks run with mu_ held, so they must not call this turn's locking methods, which
  // would lock the same mutex again.
  if (armSignals) armSignals();
  interrupt_ = std::move(interrupt);
  if (stopRequested_ && !ended_ && interrupt_) interrupt_();
}

bool Turn::end(std::optional<desktopwire::StreamMessage> terminal,
               const std::function<desktopwire::StreamMessage()>& stopped, const Writer& write, bool killed) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  ended_ = true;
  // A message that is already "stopped" is kept with its contents; a "done" or no message is
  // replaced.
  if ((stopRequested_ || killed) && stopped && (!terminal || terminal->Type != "stopped")) terminal = stopped();
  releaseForEnd(chatID_, ticket_);
  if (terminal && write) write(*terminal);
  // No answer can be added after this loop, because claimStop refuses once ended_ is set.
  for (auto& answer : stopAnswers_) answer();
  stopAnswers_.clear();
  forgetEnded(chatID_, ticket_);
  endedCv_.notify_all();
  return true;
}

void Turn::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
}

bool Turn::abandoned() {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool Turn::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // end holds mu_ from setting ended_ until its answers are out, so true also means that the write
  // has returned.
  return endedCv_.wait_for(lock, limit, [this] { return ended_; });
}

bool Turn::claimStop(std::function<void()> answerElsewhere, const std::function<void()>& beforeArmed) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  stopRequested_ = true;
  if (answerElsewhere) stopAnswers_.push_back(std::move(answerElsewhere));
  // interrupt_ is not cleared after use, so a second stop runs it again.
  if (interrupt_) {
    interrupt_();
  } else if (beforeArmed) {
    beforeArmed();
  }
  return true;
}

bool Turn::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

TurnPtr beginChatTurn(const std::string& chatID, const wsConn* owner) {
  std::lock_guard lock(gTurnsMu);
  // The null placeholder is filled before the lock is released. For a chat that already has a
  // turn, emplace changes nothing and no ticket is used.
  auto [it, inserted] = gTurns.emplace(chatID, nullptr);
  if (!inserted) return nullptr;
  it->second = std::make_shared<Turn>(chatID, ++gTurnTickets, owner);
  return it->second;
}

TurnPtr runningChatTurn(const std::string& chatID) {
  std::lock_guard lock(gTurnsMu);
  auto it = gTurns.find(chatID);
  return it == gTurns.end() ? nullptr : it->second;
}

TurnPtr chatTurnForStop(const std::string& chatID) {
  std::lock_guard lock(gTurnsMu);
  // The running turn comes first, since a new prompt may have begun while the previous turn is
  // still writing.
  if (auto it = gTurns.find(chatID); it != gTurns.end()) return it->second;
  auto it = gEnding.find(chatID);
  return it == gEnding.end() ? nullptr : it->second;
}

void releaseChatTurn(const std::string& chatID, uint64_t ticket) {
  std::lock_guard lock(gTurnsMu);
  auto it = gTurns.find(chatID);
  if (it != gTurns.end() && it->second->ticket() == ticket) gTurns.erase(it);
}

void dropChatTurn(const std::string& chatID) {
  std::lock_guard lock(gTurnsMu);
  gTurns.erase(chatID);
}

void abandonTurnsOf(const wsConn* owner) {
  // The turns are collected first and marked after the release. Turn::end locks the turn and then
  // gTurnsMu, so calling abandon inside the loop would take the two locks in the opposite order
  // and could deadlock.
  std::vector<TurnPtr> owned;
  {
    std::lock_guard lock(gTurnsMu);
    for (const auto& [chatID, turn] : gTurns)
      if (turn->owner() == owner) owned.push_back(turn);
  }
  for (const auto& turn : owned) turn->abandon();
}

}  // namespace kavrino::desktop
