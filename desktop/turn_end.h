// The chats' running prompt turns and the one end of each. The marks are process-wide:
// two connections must not run two turns on one chat. A turn ends exactly once: its
// terminal message (the engine's "done", or the "error"/"stopped" the prompt handler
// builds) is written in the same step as the chat's mark is released, so the desktop
// can send its next prompt the moment it sees it, and a terminal message that comes
// later (a second "done", the engine's error after a stop already ended the turn) is
// dropped. A stop is decided against the same lock: it either reaches the turn before
// its end (the turn then ends with "stopped", which answers the stop) or finds the turn
// ended and is answered by its caller; never both, never neither.
//
// Lock order: a turn's lock before the session locks that its interrupt takes, and
// before the marks' lock; writes happen under the turn's lock only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/desktopwire/messages.h"

namespace kavrino::desktop {

class wsConn;

class Turn {
 public:
  using Writer = std::function<void(const desktopwire::StreamMessage&)>;

  Turn(std::string chatID, uint64_t ticket, const wsConn* owner) : chatID_(std::move(chatID)), ticket_(ticket), owner_(owner) {}

  const std::string& chatID() const { return chatID_; }
  uint64_t ticket() const { return ticket_; }
  // The connection that started the turn (compared, never used).
  const wsConn* owner() const { return owner_; }

  // Arms the session's turn signals with armSignals, under the turn's lock; interrupt is
  // how a stop reaches the turn from then on, and a stop that came before is delivered
  // right after arming.
  void arm(const std::function<void()>& armSignals, std::function<void()> interrupt);

  // Ends the turn once: releases the chat's mark, then writes terminal with write, then
  // answers the stops of other connections. A claimed stop, or killed (the session was
  // killed during the turn: deleted, its desktop gone), makes the terminal message
  // stopped(), also when there was none. False, with nothing written, when the turn had
  // already ended.
  bool end(std::optional<desktopwire::StreamMessage> terminal,
           const std::function<desktopwire::StreamMessage()>& stopped, const Writer& write, bool killed = false);

  // A stop of this turn: true when it reached the turn before its end (the turn's
  // interrupt ran; before the turn is armed, beforeArmed runs now and the interrupt once
  // it is armed; answerElsewhere, when set, is called at the turn's end); false when the
  // turn had already ended.
  bool claimStop(std::function<void()> answerElsewhere, const std::function<void()>& beforeArmed = nullptr);

  bool ended();
  // The connection that started the turn has gone; its kill is under way.
  void abandon();
  bool abandoned();
  // True once the turn has ended, waiting at most limit.
  bool waitEnded(std::chrono::milliseconds limit);

 private:
  const std::string chatID_;
  const uint64_t ticket_;
  const wsConn* const owner_;
  std::mutex mu_;
  std::condition_variable endedCv_;
  bool ended_ = false;                                // guarded by mu_
  bool abandoned_ = false;                            // guarded by mu_
  bool stopRequested_ = false;                        // guarded by mu_
  std::function<void()> interrupt_;                   // guarded by mu_; set when armed
  std::vector<std::function<void()>> stopAnswers_;   // guarded by mu_
};
using TurnPtr = std::shared_ptr<Turn>;

// Takes the chat's mark for a new turn of owner; null when the chat already runs one.
TurnPtr beginChatTurn(const std::string& chatID, const wsConn* owner);
// The chat's running turn, or null.
TurnPtr runningChatTurn(const std::string& chatID);
// The turn a stop of the chat is decided against: the running one, else one still
// writing its terminal message (its claimStop then waits for that message and answers
// false), else null.
TurnPtr chatTurnForStop(const std::string& chatID);
// Releases the chat's mark only while it is still that ticket's.
void releaseChatTurn(const std::string& chatID, uint64_t ticket);
// Releases the chat's mark whoever holds it (a handler failure); the turn itself ends
// silently when its engine returns.
void dropChatTurn(const std::string& chatID);
// Marks every running turn that owner started as abandoned (owner's connection ended).
void abandonTurnsOf(const wsConn* owner);

}  // namespace kavrino::desktop
