#include "desktop/turn_end.h"

#include <map>
#include <vector>

namespace kavrino::desktop {
namespace {

std::mutex gTurnsMu;
std::map<std::string, TurnPtr> gTurns;  // guarded by gTurnsMu
uint64_t gTurnTickets = 0;              // guarded by gTurnsMu

}  // namespace

void Turn::arm(const std::function<void()>& armSignals, std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  if (armSignals) armSignals();
  interrupt_ = std::move(interrupt);
  if (stopRequested_ && !ended_ && interrupt_) interrupt_();
}

bool Turn::end(std::optional<desktopwire::StreamMessage> terminal,
               const std::function<desktopwire::StreamMessage()>& stopped, const Writer& write, bool killed) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  ended_ = true;
  if ((stopRequested_ || killed) && stopped && (!terminal || terminal->Type != "stopped")) terminal = stopped();
  releaseChatTurn(chatID_, ticket_);
  if (terminal && write) write(*terminal);
  for (auto& answer : stopAnswers_) answer();
  stopAnswers_.clear();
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
  return endedCv_.wait_for(lock, limit, [this] { return ended_; });
}

bool Turn::claimStop(std::function<void()> answerElsewhere, const std::function<void()>& beforeArmed) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  stopRequested_ = true;
  if (answerElsewhere) stopAnswers_.push_back(std::move(answerElsewhere));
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
  std::vector<TurnPtr> owned;
  {
    std::lock_guard lock(gTurnsMu);
    for (const auto& [chatID, turn] : gTurns)
      if (turn->owner() == owner) owned.push_back(turn);
  }
  for (const auto& turn : owned) turn->abandon();
}

}  // namespace kavrino::desktop
