// Terminal rejections of the AI gateway: an answer marked with X-Kavrino-AI-Error refuses
// a model request for good, and the engine does not always end its turn after one. The
// turn proxy keeps the current billing turn's rejections per conversation, forgets one
// when a later request of that conversation succeeds, and lets the turn loop find the one
// that belongs to its turn.
//
// Threading: the table's lock (terminalMu) comes before the proxy's turn-id lock: record
// reads the proxy's current turn while holding it. Nothing takes them the other way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::codex::supervision {

struct codexGatewayTerminalError {
  std::string code;
  std::string message;
  std::string turnID;
  std::chrono::steady_clock::time_point at;  // first recorded (base::clock())
  std::string conversation;
  std::string subagent;

  bool belongsTo(std::string_view conversation) const;
  // The gateway's message, else a generic text naming the code.
  base::Error userError() const;
};

// The proxy's table of rejections, at most one per (conversation, sub-agent marker).
class codexGatewayTerminalTable {
 public:
  // currentTurn reads the proxy's billing turn id; a rejection of another turn is dropped.
  void record(const std::string& code, const std::string& message, const std::string& turnID,
              const std::string& conversation, const std::string& subagent,
              const std::function<std::string()>& currentTurn);
  void clear(const std::string& turnID, const std::string& conversation, const std::string& subagent);
  // The latest record of the turn that belongs to the conversation and was recorded at or
  // after since.
  std::optional<codexGatewayTerminalError> lookup(std::chrono::steady_clock::time_point since,
                                                  const std::string& turnID, const std::string& conversation) const;

 private:
  mutable std::mutex terminalMu;
  std::map<std::string, codexGatewayTerminalError> terminal;  // guarded by terminalMu
};

// Keeps the first limit bytes written and always reports the whole input as written, so
// the stream it shadows is never disturbed.
struct codexBoundedCapture {
  std::string buf;
  size_t limit = 0;
  size_t Write(std::string_view data);
};

// The readable message of a rejected answer: a "response.failed" event's error message
// from its SSE lines, else the "message" or "error" string of a plain JSON body; "".
std::string codexGatewayRejectionMessage(std::string_view captured);

// Whether an engine error text carries a terminal gateway code.
bool isKavrinoGatewayTerminalErrorText(std::string_view text);

}  // namespace kavrino::codex::supervision
