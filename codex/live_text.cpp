/*
 * Releases an agent's growing answer in pieces, holding back the tail while its last line could
 * still turn into a marker line. A delta is appended to its item's stream, the safe-length scan
 * says how far the text may be shown, and the bytes past the old sent count go to the queue. The
 * stored line start moves with the sent count, so the next scan resumes at that line. A stream
 * ends silently when finalized, or with a discard message if any of it was shown. The remaining
 * functions attribute events to a turn and decide whether live text is on.
 */
#include "codex/live_text.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "codex/first_output_switch.h"
#include "feed/codex_items.h"
#include "feed/plan_mode.h"
#include "session/session.h"

namespace kavrino::codex {

namespace {

constexpr std::string_view kMarkers[] = {"KAVRINO_PLAN_MODE_ENTER", "KAVRINO_ASK_USER_QUESTION",
                                         "KAVRINO_PLAN_MODE_EXIT"};

bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The head of the line [start, end): without its leading blanks.
std::string_view headOf(std::string_view text, size_t start, size_t end) {
  while (start < end && isLineBlank(text[start])) ++start;
  return text.substr(start, end - start);
}

bool startsWithMarker(std::string_view head) {
  for (auto m : kMarkers) {
    if (base::startsWith(head, m)) return true;
  }
  return false;
}

// Every character of head matches the start of some marker.
bool isMarkerPrefix(std::string_view head) {
  for (auto m : kMarkers) {
    // A head longer than the marker cannot be its beginning. "KAVRINO_PL" fits a marker; "KAVRINO
    // r" fits none, since each has an underscore there.
    if (head.size() <= m.size() && m.substr(0, head.size()) == head) return true;
  }
  return false;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n += isContinuationByte(c) ? 0 : 1;
  return n;
}

// Moves a cut inside a multi-byte character back to its start, never below sent.
int64_t characterBoundary(std::string_view text, int64_t n, int64_t sent) {
  // At the end of the text there is no byte at n to look at.
  if (n >= static_cast<int64_t>(text.size())) return n;
  while (n > sent && isContinuationByte(text[n])) --n;
  return n;
}


}  // namespace

int64_t codexLiveTextSafeLengthFrom(std::string_view text, int64_t sent, int64_t lineStart) {
  const size_t size = text.size();
  size_t pos = static_cast<size_t>(lineStart);
  for (;;) {
    // No line feed lies in [lineStart, sent), so the first search may start at sent.
    const size_t lf = text.find('\n', std::max<size_t>(pos, static_cast<size_t>(sent)));
    // The last line is still growing. It is held from its start while it is blank, begins with a
    // marker or may yet become one; otherwise everything goes out.
    if (lf == std::string_view::npos) {
      std::string_view head = headOf(text, pos, size);
      if (head.empty() || startsWithMarker(head) || isMarkerPrefix(head)) {
        return characterBoundary(text, std::max<int64_t>(sent, static_cast<int64_t>(pos)), sent);
      }
      return static_cast<int64_t>(size);
    }
    // A complete marker line at or after sent gives -1, even when harmless lines before it were
    // not sent yet. If it began before sent, part of it is already out and the count just stays.
    if (startsWithMarker(headOf(text, pos, lf))) return static_cast<int64_t>(pos) < sent ? sent : -1;
    pos = lf + 1;
  }
}

int64_t codexLiveTextSafeLength(std::string_view text, int64_t sent) {
  size_t lineStart = 0;
  if (sent > 0) {
    // Searching from sent - 1 includes the last byte sent: if that is a line feed, the line starts
    // exactly at sent.
    size_t lf = text.rfind('\n', static_cast<size_t>(sent - 1));
    if (lf != std::string_view::npos) lineStart = lf + 1;
  }
  return codexLiveTextSafeLengthFrom(text, sent, static_cast<int64_t>(lineStart));
}

// enabled_ is declared first and so initialized first, which lets it test queue and send before
// they are moved from.
codexLiveText::codexLiveText(bool enabled, std::string prefix, Queue queue, session::StreamCallback send)
    : enabled_(enabled && queue && send), prefix_(std::move(prefix)), queue_(std::move(queue)), send_(std::move(send)) {}

void codexLiveText::observe(const std::string& itemID, std::string_view delta) {
  if (!enabled_ || itemID.empty() || delta.empty()) return;
  auto [it, created] = streams_.try_emplace(itemID);
  stream& st = it->second;
  if (created) st.id = prefix_ + itemID;
  st.text.append(delta);
  if (st.frozen || st.finished) return;
  const int64_t safe = codexLiveTextSafeLengthFrom(st.text, st.sent, st.lineStart);
  if (safe < 0) {
    st.frozen = true;
    return;
  }
  if (safe <= st.sent) return;
  std::string_view piece = std::string_view(st.text).substr(st.sent, safe - st.sent);
  // With "abc" sent and the piece "de\nfgh", the line feed is at 2, so the line starts at 3 + 2 +
  // 1 = 6, the "f".
  if (size_t lf = piece.rfind('\n'); lf != std::string_view::npos) st.lineStart = st.sent + lf + 1;
  // The payload copies the piece and takes the offset before it advances, so the offset counts
  // only earlier text.
  codexAgentTextDeltaPayload p{st.id, st.offset, std::string(piece)};
  st.sent = safe;
  st.offset += codePoints(piece);
  queue_(std::move(p));
}

std::string codexLiveText::streamIDFor(const std::string& itemID) const {
  auto it = streams_.find(itemID);
  if (it == streams_.end() || it->second.finished || it->second.sent == 0) return {};
  return it->second.id;
}

void codexLiveText::finalized(const std::string& itemID) {
  if (auto it = streams_.find(itemID); it != streams_.end()) it->second.finished = true;
}

void codexLiveText::discard(const std::string& itemID) {
  auto it = streams_.find(itemID);
  if (!enabled_ || it == streams_.end() || it->second.finished) return;
  // Set before the sent check, so a held stream is closed too and a second discard sends nothing.
  it->second.finished = true;
  if (it->second.sent == 0) return;
  desktopwire::StreamMessage m;
  m.Type = "agent_text_discard";
  m.Content = base::dumpJson(base::Json{{"stream_id", it->second.id}});
  send_(std::move(m));
}

void codexLiveText::discardOpen() {
  // discard marks entries without erasing them, which keeps this iteration valid.
  for (auto& [id, st] : streams_) discard(id);
}

std::string nextCodexLiveTextFramePrefix() {
  static std::mutex mu;
  static uint64_t counter = 0;  // guarded by mu
  std::lock_guard lock(mu);
  return fmt::format("f{}:", ++counter);
}

bool codexIsParentThreadEvent(std::string_view eventThread, std::string_view parentThread, std::string_view eventTurn,
                              std::string_view currentTurn) {
  eventThread = base::trimSpace(eventThread);
  parentThread = base::trimSpace(parentThread);
  // A named thread decides alone; matching turn identifiers cannot rescue an event from another
  // thread.
  if (!eventThread.empty()) return !parentThread.empty() && eventThread == parentThread;
  eventTurn = base::trimSpace(eventTurn);
  currentTurn = base::trimSpace(currentTurn);
  return !eventTurn.empty() && eventTurn == currentTurn;
}

bool codexEventUnattributed(std::string_view eventThread, const base::Json& params) {
  return base::trimSpace(eventThread).empty() && feed::codexAppServerTurnID(params).empty();
}

void setCodexAgentTextStream(session::ClaudeSession& s, bool on) {
  std::lock_guard lock(s.mu);
  s.codexAgentTextStream = on;
}

bool codexAgentTextStreamRequested(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  return s.codexAgentTextStream;
}

bool codexLiveTextEnabled(session::ClaudeSession& s) {
  return codexAgentTextStreamRequested(s) && !feed::isPlanModeEnabled() && currentFirstOutputSwitch(s).stream;
}

}  // namespace kavrino::codex
