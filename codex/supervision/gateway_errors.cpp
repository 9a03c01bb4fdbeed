/*
 * Holds gateway rejections in a map under one mutex, and pulls readable messages out of captured
 * answers. A rejection enters through record, which checks it against the live turn, leaves
 * through clear when the same turn and key succeed, and is read through lookup, which scans the
 * whole map because a record can concern more conversations than its key names. The capture and
 * text functions at the end share no state with the table; they turn an answer's leading bytes
 * into the message that a record can carry.
 */
#include "codex/supervision/gateway_errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::codex::supervision {

namespace {

// The NUL between the parts keeps different pairs apart: without it ("ab", "c") and ("a", "bc")
// would both become "abc".
std::string terminalKey(const std::string& conversation, const std::string& subagent) {
  std::string key = conversation;
  key += '\0';
  key += subagent;
  return key;
}

std::string gatewayString(const base::Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return "";
  return base::trimSpaceCopy(it->get_ref<const std::string&>());
}

}  // namespace

// An exact conversation match wins even for a sub-agent's record. Past that test a sub-agent's
// record matches nothing, so it cannot end its parent's turn, while a main record also matches
// when either side names no conversation. Only the asked id is trimmed; the stored one is compared
// as it was recorded.
bool codexGatewayTerminalError::belongsTo(std::string_view raw) const {
  std::string_view asked = base::trimSpace(raw);
  if (!conversation.empty() && conversation == asked) return true;
  if (!subagent.empty()) return false;
  return conversation.empty() || asked.empty();
}

base::Error codexGatewayTerminalError::userError() const {
  std::string m = base::trimSpaceCopy(message);
  if (!m.empty()) return base::Error(m);
  return base::Error(fmt::format("Kavrino AI could not run this request ({}). Please try again.", code));
}

void codexGatewayTerminalTable::record(const std::string& code, const std::string& message, const std::string& turnID,
                                       const std::string& conversation, const std::string& subagent,
                                       const std::function<std::string()>& currentTurn) {
  KLOG("[CODEX][TURN-PROXY] gateway rejected request code={} turn={} conversation={} subagent={}", base::goQuote(code),
       base::goQuote(turnID), base::goQuote(conversation), base::goQuote(subagent));
  // The lock spans both the turn check and the store, so clear and lookup never see the table
  // between them. currentTurn runs under this non-recursive mutex and must not call back into the
  // table.
  std::lock_guard lock(terminalMu);
  // Without a callback the current turn counts as "", so a record that names a turn is then
  // dropped.
  std::string current = currentTurn ? currentTurn() : "";
  if (current != turnID) {
    KLOG("[CODEX][TURN-PROXY] ignoring rejection of stale turn={} (current={})", base::goQuote(turnID),
         base::goQuote(current));
    return;
  }
  std::string key = terminalKey(conversation, subagent);
  auto at = base::clock().steadyNow();
  // A repeat of the same code under this key keeps the first time and only refreshes the rest; a
  // different code counts as a new event and takes the present time.
  if (auto it = terminal.find(key); it != terminal.end() && it->second.code == code) at = it->second.at;
  terminal[key] = codexGatewayTerminalError{code, message, turnID, at, conversation, subagent};
}

void codexGatewayTerminalTable::clear(const std::string& turnID, const std::string& conversation,
                                      const std::string& subagent) {
  std::lock_guard lock(terminalMu);
  auto it = terminal.find(terminalKey(conversation, subagent));
  // The turn must match too, so a late success from another turn leaves this turn's rejection in
  // place.
  if (it != terminal.end() && it->second.turnID == turnID) terminal.erase(it);
}

std::optional<codexGatewayTerminalError> codexGatewayTerminalTable::lookup(std::chrono::steady_clock::time_point since,
                                                                          const std::string& rawTurn,
                                                                          const std::string& conversation) const {
  const std::string turnID = base::trimSpaceCopy(rawTurn);
  std::lock_guard lock(terminalMu);
  const codexGatewayTerminalError* best = nullptr;
  for (const auto& [key, rec] : terminal) {
    if (rec.at < since || rec.turnID != turnID || !rec.belongsTo(conversation)) continue;
    // The strict comparison means that of two records with equal times the first in key order is
    // returned.
    if (best == nullptr || rec.at > best->at) best = &rec;
  }
  if (best == nullptr) return std::nullopt;
  // Returns a copy made while the lock is still held; best points into the map and may dangle once
  // another thread can erase.
  return *best;
}

size_t codexBoundedCapture::Write(std::string_view data) {
  // The size test also keeps limit - buf.size() from wrapping around. With limit 10 and 8 bytes
  // held, a write of 5 appends 2 and still returns 5.
  if (buf.size() < limit) buf.append(data.substr(0, limit - buf.size()));
  return data.size();
}

std::string codexGatewayRejectionMessage(std::string_view captured) {
  std::string_view rest = captured;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read; rest then becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trimSpace(line);
    if (!base::startsWith(line, "data:")) continue;
    // Each data line is parsed alone, so one that is cut short or is not JSON is passed over and
    // the search goes on.
    auto event = base::parseJson(base::trimSpace(line.substr(5)));
    if (!event || !event->is_object() || gatewayString(*event, "type") != "response.failed") continue;
    auto response = event->find("response");
    if (response == event->end() || !response->is_object()) continue;
    auto error = response->find("error");
    if (error == response->end() || !error->is_object()) continue;
    if (std::string m = gatewayString(*error, "message"); !m.empty()) return m;
  }
  // Reached when no failed event gave a message. An "error" that is an object yields "" here,
  // since gatewayString accepts only strings.
  auto whole = base::parseJson(base::trimSpace(captured));
  if (!whole || !whole->is_object()) return "";
  if (std::string m = gatewayString(*whole, "message"); !m.empty()) return m;
  return gatewayString(*whole, "error");
}

bool isKavrinoGatewayTerminalErrorText(std::string_view text) {
  std::string lower = base::toLowerAscii(text);
  // The text is lowered before the search, so codes added to this list must be lower case.
  for (std::string_view code : {"unsupported_model", "unsupported_service_tier", "kavrino_harness_missing"}) {
    if (lower.find(code) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kavrino::codex::supervision
