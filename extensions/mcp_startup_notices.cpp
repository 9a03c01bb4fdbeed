/*
 * Turns failed MCP server starts into chat messages in two steps, recording and sending. Init
 * events and status notifications pass similar filters (blank name, reserved name, status other
 * than "failed"), then a check for names already recorded, and land in a queue. The emit functions
 * swap that queue out and hand each entry to emitUserMCPStartupNotice, which cleans the reason,
 * builds the JSON and calls the callback. The init-event queue lives in the session and is keyed
 * by launch; the notification queue lives in a recorder made for one launch.
 */
#include "extensions/mcp_startup_notices.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "extensions/user_mcp_secrets.h"
#include "extensions/user_mcp_servers.h"
#include "session/session.h"

namespace kavrino::extensions {
namespace {

// Counted in bytes after redaction and folding, without the dots: a reason of 1000 bytes ends up
// as 303.
constexpr size_t kMaxNoticeReason = 300;

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Gives an empty string for a non-object, a missing key or a value of another type, so a malformed
// notification ends at the blank checks instead of throwing.
std::string stringMember(const base::Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Redaction runs before the folding and the length cut, because a secret that either of them had
// altered might no longer be recognised.
std::string cleanMCPStartupReason(const std::string& reason) {
  std::string text = redactUserMCPSecrets(base::trimSpaceCopy(reason));
  if (size_t cut = text.find(" Add or adjust `startup_timeout_sec`"); cut != std::string::npos) text.resize(cut);
  std::string folded;
  bool space = false;
  for (char c : text) {
    if (isSpaceByte(c)) {
      space = true;
      continue;
    }
    // A run of white space is remembered and written as one space just before the next visible
    // byte, so "bad\n\tkey" becomes "bad key" and a run at either end leaves nothing.
    if (space && !folded.empty()) folded += ' ';
    space = false;
    folded += c;
  }
  if (folded.size() > kMaxNoticeReason) {
    folded.resize(kMaxNoticeReason);
    // Trimmed again because the cut may fall right after a space, which would leave a gap before
    // the dots.
    folded = base::trimSpaceCopy(folded) + "...";
  }
  return folded;
}

base::Json buildUserMCPStartupNotice(const std::string& server, const std::string& reason) {
  std::string cleaned = cleanMCPStartupReason(reason);
  std::string text = "MCP server '" + server + "' failed to start in this chat";
  if (!cleaned.empty()) {
    std::string shown = cleaned;
    // The sentence gets its own full stop below, so one at the end of the reason is dropped:
    // "connection refused." keeps a single one, and a shortened reason still ends in three dots.
    // The "reason" member keeps the cleaned text as it is.
    if (shown.back() == '.') shown.pop_back();
    text += ": " + shown;
  }
  text += ".";
  base::Json n = base::Json::object();
  n["state"] = "failed";
  n["server"] = server;
  if (!cleaned.empty()) n["reason"] = cleaned;
  n["text"] = text;
  return n;
}

void emitUserMCPStartupNotice(const session::StreamCallback& callback, const std::string& server,
                              const std::string& reason) {
  if (!callback) return;
  // The trimmed name serves the checks; the notice carries the server name as it was passed.
  std::string name = base::trimSpaceCopy(server);
  if (name.empty() || isReservedMCPLaunchName(name)) return;
  std::string content;
  try {
    content = buildUserMCPStartupNotice(server, reason).dump();
  } catch (const std::exception&) {
    return;  // not encodable (invalid UTF-8): dropped
  }
  callback(desktopwire::StreamMessage{.Type = "mcp_notice", .Content = std::move(content)});
}

void recordClaudeMCPStartupStatus(session::ClaudeSession& s, const std::string& launchKey,
                                  const claude::ClaudeStreamEvent& ev) {
  if (ev.Type != "system" || ev.Subtype != "init" || ev.MCPServers.empty()) return;
  std::lock_guard lock(s.mu);
  for (const auto& srv : ev.MCPServers) {
    std::string name = base::trimSpaceCopy(srv.Name);
    if (name.empty() || isReservedMCPLaunchName(name) || !base::equalFoldAscii(srv.Status, "failed")) continue;
    std::string key = launchKey;
    // The NUL keeps launch key and name apart; without it "a" with "bc" and "ab" with "c" would
    // share one key.
    key.push_back('\0');
    key += name;
    if (s.mcpStartupNoticesSent.count(key)) continue;
    // Marked when queued, not when sent, so a repeated init event adds nothing even while the
    // first failure still waits.
    s.mcpStartupNoticesSent[key] = true;
    s.mcpStartupPending.push_back({name, ""});
  }
}

void emitPendingClaudeMCPStartupFailures(session::ClaudeSession& s, const session::StreamCallback& callback) {
  if (!callback) return;
  std::vector<session::codexMCPStartupFailure> pending;
  {
    // Swapping leaves an empty queue behind, and the block ends the lock before the first callback
    // runs; a failure recorded meanwhile waits for the next call.
    std::lock_guard lock(s.mu);
    pending.swap(s.mcpStartupPending);
  }
  for (const auto& f : pending) emitUserMCPStartupNotice(callback, f.Server, f.Reason);
}

// Appends as given, without the once-per-launch check, so the caller passes each failure once. It
// takes s.mu itself, so the caller must not hold it.
void queueMCPStartupFailures(session::ClaudeSession& s, const std::vector<session::codexMCPStartupFailure>& failures) {
  if (failures.empty()) return;
  std::lock_guard lock(s.mu);
  s.mcpStartupPending.insert(s.mcpStartupPending.end(), failures.begin(), failures.end());
}

void codexMCPStartupRecorder::setStartupServers(std::optional<std::set<std::string>> names) {
  std::lock_guard lock(mu_);
  servers_ = std::move(names);
}

void codexMCPStartupRecorder::setApprovedServers(std::optional<std::set<std::string>> names) {
  std::lock_guard lock(mu_);
  approved_ = std::move(names);
}

void codexMCPStartupRecorder::record(const std::string& method, const base::Json& params) {
  if (method != "mcpServer/startupStatus/updated") return;
  std::string name = base::trimSpaceCopy(stringMember(params, "name"));
  // Comes before the filters, so a server is checked whatever its status, and before the lock
  // below, because noteUnapproved takes the non-recursive mu_ itself.
  noteUnapproved(name);
  if (name.empty() || isReservedMCPLaunchName(name)) return;
  if (!base::equalFoldAscii(base::trimSpace(stringMember(params, "status")), "failed")) return;
  std::lock_guard lock(mu_);
  // An unset servers_ lets every name through, while a set but empty one lets none. Names enter
  // seen_ on failure only, so a server that was "ready" can still be recorded later; of several
  // failures the first error is kept.
  if ((servers_ && !servers_->count(name)) || seen_.count(name)) return;
  seen_.insert(name);
  failures_.push_back({name, base::trimSpaceCopy(stringMember(params, "error"))});
}

void codexMCPStartupRecorder::noteUnapproved(const std::string& name) {
  if (name.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!approved_ || approved_->count(name)) return;
    // The insert reports whether the name is new, which makes the log line below appear once per
    // name.
    if (!unapproved_.insert(name).second) return;
  }
  KLOG("[CODEX][MCP] engine started an MCP server Kavrino did not configure: {}", base::goQuote(name));
}

void codexMCPStartupRecorder::emitPending(const session::StreamCallback& callback) {
  std::vector<session::codexMCPStartupFailure> pending;
  {
    std::lock_guard lock(mu_);
    // Empties the queue but leaves seen_ alone, so a server sent once is not recorded again by
    // this recorder.
    pending.swap(failures_);
  }
  for (const auto& f : pending) emitUserMCPStartupNotice(callback, f.Server, f.Reason);
}

int codexMCPStartupRecorder::unapprovedCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(unapproved_.size());
}

}  // namespace kavrino::extensions
