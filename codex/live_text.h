// Live agent text: while the Codex agent writes an answer, each agent message item of the
// parent thread becomes a stream of "agent_text_delta" frames ({stream_id, offset, delta};
// offsets count Unicode code points). The final "agent_text" carries the same stream_id
// so the desktop replaces what it showed; "agent_text_discard" withdraws a stream whose
// final text is not sent. Lines that are, or may still become, plan-mode directive lines
// are never shown; a complete directive line freezes its stream for good.
//
// Threading: a live text belongs to one turn attempt's task and has no lock; its queue and
// send functions belong to the frame coalescer, which has its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "session/session_members.h"

namespace kavrino::session {
class ClaudeSession;
}

namespace kavrino::codex {

struct codexAgentTextDeltaPayload {
  std::string streamID;
  int64_t offset = 0;  // code points of the stream's text before delta
  std::string delta;
};

// The number of leading bytes of text that may be shown given that sent bytes already
// were, or -1 when the stream must freeze (a complete directive line begins at or after
// sent).
int64_t codexLiveTextSafeLength(std::string_view text, int64_t sent);
// The same, given the start of the line that holds the sent count (no line feed lies in
// [lineStart, sent)); reads only that line and what follows it.
int64_t codexLiveTextSafeLengthFrom(std::string_view text, int64_t sent, int64_t lineStart);

class codexLiveText {
 public:
  using Queue = std::function<void(codexAgentTextDeltaPayload)>;
  codexLiveText(bool enabled, std::string prefix, Queue queue, session::StreamCallback send);

  // Adds a delta of an agent message item and hands on what is safe to show.
  void observe(const std::string& itemID, std::string_view delta);
  // The stream identifier for the item's final text: set only while the stream is open
  // (frozen counts) and has sent a byte.
  std::string streamIDFor(const std::string& itemID) const;
  // The item's final text went out: the stream ends silently.
  void finalized(const std::string& itemID);
  // Withdraws the item's stream ("agent_text_discard" when it had sent a byte).
  void discard(const std::string& itemID);
  // Withdraws every stream not yet finished.
  void discardOpen();

 private:
  struct stream {
    std::string id;
    std::string text;
    int64_t sent = 0;       // bytes handed on
    int64_t lineStart = 0;  // start of the line holding sent
    int64_t offset = 0;     // code points handed on
    bool frozen = false;
    bool finished = false;
  };
  bool enabled_;
  std::string prefix_;
  Queue queue_;
  session::StreamCallback send_;
  std::map<std::string, stream> streams_;
};
using codexLiveTextPtr = std::unique_ptr<codexLiveText>;

// "f<n>:" with a process-wide counter: "f1:" first.
std::string nextCodexLiveTextFramePrefix();

// Whether an event belongs to the turn's own thread: by thread when the event names one,
// else by turn identifier.
bool codexIsParentThreadEvent(std::string_view eventThread, std::string_view parentThread,
                              std::string_view eventTurn, std::string_view currentTurn);
// An event that names neither a thread nor a turn.
bool codexEventUnattributed(std::string_view eventThread, const base::Json& params);

// The session's live text switch: the desktop's request for the latest Codex prompt.
void setCodexAgentTextStream(session::ClaudeSession& s, bool on);
bool codexAgentTextStreamRequested(session::ClaudeSession& s);
// Requested, plan mode off, and the "stream" feature of the prompt's first-output switch on.
bool codexLiveTextEnabled(session::ClaudeSession& s);

}  // namespace kavrino::codex
