/*
 * Passes script diffs on to the desktop and undoes recorded edits in Studio. It keeps two
 * process-wide stores, each under its own mutex: the diff history, oldest entry first, and the
 * text last shown for each chat and script. The diff route uses only the second; the history is
 * filled through AddDiffToHistory and read by the debug and rollback routes. A rollback restores
 * the scripts listed in the request or, when there are none, those taken out of the history, and
 * puts the history entries that failed back. Neither mutex is held during a desktop send or an
 * edge request.
 */
#include "sourcecontrol/diff_routes.h"

#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "agentenv/session_manager.h"
#include "agentenv/write_path.h"
#include "internal/mcpwire/log_redaction.h"
#include "mcp/host_settings.h"
#include "session/history.h"
#include "session/session.h"
#include "sourcecontrol/json_fields.h"
#include "sourcecontrol/line_diff.h"

namespace kavrino::sourcecontrol {
namespace {

constexpr size_t kDiffBodyLimit = 64 << 20;
constexpr int kDiffContext = 4;

std::mutex gHistoryMu;                // diffHistoryMu
std::vector<DiffHistory> gHistory;    // guarded by gHistoryMu
std::mutex gLastShownMu;              // lastShownScriptDiffsMu
// The key is the session ID, a NUL and the script path; the value is the full edited text last
// accepted for showing.
std::map<std::string, std::string> gLastShown;  // guarded by gLastShownMu

std::string scrub(std::string_view text) { return mcpwire::scrubKavrinoAPIKeysForLog(text); }

// Counts only the text bytes, not the struct itself, so the byte cap bounds the contents and not
// the exact memory use. Adding and subtracting with the same function keeps the running total in
// trimHistoryLocked consistent.
size_t entryBytes(const DiffHistory& d) {
  return d.SessionID.size() + d.MessageID.size() + d.ScriptPath.size() + d.FileName.size() +
         d.OriginalContent.size() + d.EditedContent.size();
}

// Keeps the history within its caps, dropping the oldest entries first (the front holds
// the oldest): beyond kDiffHistoryEntriesPerChat of one chat, then beyond
// kDiffHistoryTotalBytes in all. The newest entry stays even when it alone is larger.
void trimHistoryLocked() {
  std::vector<bool> drop(gHistory.size(), false);
  std::map<std::string, size_t> perChat;
  size_t total = 0;
  // Walks from the newest entry back, so each chat's count reaches the cap on its newest entries
  // and whatever is older gets dropped. Entries dropped here never enter total.
  for (size_t i = gHistory.size(); i-- > 0;) {
    if (++perChat[gHistory[i].SessionID] > kDiffHistoryEntriesPerChat) {
      drop[i] = true;
    } else {
      total += entryBytes(gHistory[i]);
    }
  }
  // Comparing i + 1 with the size spares the last entry, and also keeps an empty history from
  // wrapping around as size() - 1 would. With five entries of just over a quarter of the cap each,
  // dropping one leaves slightly more than the cap, so a second goes too and three remain.
  for (size_t i = 0; i + 1 < gHistory.size() && total > kDiffHistoryTotalBytes; ++i) {
    // Already dropped entries are not in total; subtracting them as well would stop the loop too
    // early.
    if (drop[i]) continue;
    drop[i] = true;
    total -= entryBytes(gHistory[i]);
  }
  std::vector<DiffHistory> kept;
  kept.reserve(gHistory.size());
  for (size_t i = 0; i < gHistory.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(gHistory[i]));
  }
  gHistory = std::move(kept);
}

// Go's time.Time text form: RFC 3339 with optional fractional seconds.
bool isRFC3339(const std::string& s) {
  // FullMatch anchors the pattern at both ends, so text before or after the time is rejected. The
  // static pattern is compiled once, on first use.
  static const RE2 re(R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  return RE2::FullMatch(s, re);
}

std::string localClock(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r fills this local struct, where localtime would return a static buffer shared
  // between threads.
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Builds the answer to a rollback: rolled_back is the number of paths, script_paths is null
// instead of an empty array when there are none, and error is present only when it has text.
base::Json rollbackAnswer(bool ok, const std::vector<std::string>& paths, const std::string& error) {
  base::Json o = base::Json::object();
  o["success"] = ok;
  o["rolled_back"] = paths.size();
  o["script_paths"] = paths.empty() ? base::Json(nullptr) : base::Json(paths);
  if (!error.empty()) o["error"] = error;
  return o;
}

// The tool error of a 200 answer, empty on success: a JSON-RPC error's message, or the
// texts of a tool result flagged isError.
std::string mcpToolErrorText(const base::Json& resp) {
  if (!resp.is_object()) return "";
  if (auto e = resp.find("error"); e != resp.end() && e->is_object()) {
    auto m = e->find("message");
    return m != e->end() && m->is_string() ? m->get<std::string>() : "";
  }
  auto r = resp.find("result");
  if (r == resp.end() || !r->is_object()) return "";
  auto isError = r->find("isError");
  // A missing or non-boolean isError counts as a successful result.
  if (isError == r->end() || !isError->is_boolean() || !isError->get<bool>()) return "";
  std::vector<std::string> texts;
  if (auto c = r->find("content"); c != r->end() && c->is_array()) {
    for (const auto& item : *c) {
      if (!item.is_object()) continue;
      auto t = item.find("text");
      if (t == item.end() || !t->is_string()) continue;
      std::string s(base::trimSpace(t->get<std::string>()));
      if (!s.empty()) texts.push_back(std::move(s));
    }
  }
  // An empty return means success to the caller, so a flagged result without usable text still
  // needs some message. Texts "a", " " and "b" give "a; b", the blank one being skipped.
  if (texts.empty()) return "tool call failed";
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "; " : "") + texts[i];
  return out;
}

struct RestoreItem {
  std::string scriptPath;
  std::string fileName;
  std::string originalContent;
  std::string editedContent;
  // Set only for items taken out of the server's history; it is the full entry to put back if the
  // restore fails. Items listed by the request leave it empty.
  std::optional<DiffHistory> fromHistory;
};

// Rewinds the chat's Claude transcript to the checkpoint of messageIndex.
void rewindClaudeSession(const std::string& sessionID, int64_t messageIndex) {
  auto s = diffRouteHooks().getSession(sessionID);
  if (!s) return;
  std::string checkpoint;
  {
    // The checkpoint is copied out under the session's lock, because the iterator must not be used
    // once the lock is released.
    std::lock_guard lock(s->mu);
    if (auto it = s->turnCheckpoints.find(messageIndex); it != s->turnCheckpoints.end()) checkpoint = it->second;
  }
  if (checkpoint.empty()) {
    KLOG("[ROLLBACK] No checkpoint UUID for messageIndex={} on session {}; Claude transcript not rewound", messageIndex,
         sessionID);
    return;
  }
  KLOG("[ROLLBACK] Rewinding Claude session {} to UUID {} (messageIndex={})", sessionID, checkpoint, messageIndex);
  // Runs without s->mu held, and before the resume point and the history are changed. The lock is
  // then taken again for those two changes, so that they appear together to others who hold it.
  s->killProcesses(false);
  std::lock_guard lock(s->mu);
  s->resumeSessionAt = checkpoint;
  if (s->history) s->history->TruncateAtUserTurn(messageIndex);
}

}  // namespace

// The defaults are built on the first call. The reference gives access to the one shared object,
// so replacing a member changes it for every route; no lock guards that, which is why it belongs
// at start-up.
DiffRouteHooks& diffRouteHooks() {
  static DiffRouteHooks h = [] {
    DiffRouteHooks d;
    d.safeWriteToActiveWS = [](std::string_view m) { return agentenv::safeWriteToActiveWS(m); };
    d.getSession = [](const std::string& id) { return agentenv::sessionManager().Get(id); };
    d.resolveEdgeURLForAPIKey = [](const std::string& key) { return mcp::resolveEdgeURLForAPIKey(key); };
    return d;
  }();
  return h;
}

void AddDiffToHistory(const std::string& sessionID, const std::string& messageID, int64_t chatMessageIndex,
                      const std::string& scriptPath, const std::string& fileName, const std::string& originalContent,
                      const std::string& editedContent) {
  std::lock_guard lock(gHistoryMu);
  // The timestamp is taken under the lock, so entries are stored in timestamp order as long as the
  // system clock does not step back. restoreHistoryEntries relies on that order.
  gHistory.push_back({sessionID, messageID, chatMessageIndex, scriptPath, fileName, originalContent, editedContent,
                      std::chrono::system_clock::now()});
  trimHistoryLocked();
}

// Returns a copy, so callers can walk it without the lock and are not disturbed by later changes.
// The copy includes all the script texts.
std::vector<DiffHistory> GetDiffHistory() {
  std::lock_guard lock(gHistoryMu);
  return gHistory;
}

void ClearDiffHistoryForSession(const std::string& sessionID) {
  std::lock_guard lock(gHistoryMu);
  std::erase_if(gHistory, [&](const DiffHistory& d) { return d.SessionID == sessionID; });
}

// Takes out the chat's entries from message index n on, n included, and hands them to the caller.
// With indexes 1, 2 and 3 and n = 2, the entries of 2 and 3 are returned and 1 stays. Both lists
// keep the oldest-first order.
std::vector<DiffHistory> RemoveDiffsSinceMessageIndex(const std::string& sessionID, int64_t n) {
  std::lock_guard lock(gHistoryMu);
  std::vector<DiffHistory> removed, kept;
  // Every entry is moved into one of the two lists, leaving gHistory with hollow elements until
  // kept replaces it below.
  for (auto& d : gHistory) {
    (d.SessionID == sessionID && d.ChatMessageIndex >= n ? removed : kept).push_back(std::move(d));
  }
  gHistory = std::move(kept);
  return removed;
}

namespace {

// Puts entries whose restore failed back where they were, among the entries recorded
// since by timestamp order of recording.
void restoreHistoryEntries(std::vector<DiffHistory> entries) {
  if (entries.empty()) return;
  std::lock_guard lock(gHistoryMu);
  for (auto& e : entries) {
    // Finds the first entry recorded later and inserts before it: with entries at times 10 and 40,
    // one from time 20 lands between them. Entries with equal times go after those already there,
    // so the input must be oldest first to keep its order.
    auto at = std::find_if(gHistory.begin(), gHistory.end(), [&](const DiffHistory& d) { return d.Timestamp > e.Timestamp; });
    gHistory.insert(at, std::move(e));
  }
  // Entries added in the meantime may have used up the caps, in which case the old entries just
  // put back are the first to go again.
  trimHistoryLocked();
}

}  // namespace

// An unknown session keeps the index it came with. Otherwise the session's own index wins, whether
// it is higher or lower.
int64_t patchDiffMessageIndex(const std::string& sessionID, int64_t index) {
  auto s = diffRouteHooks().getSession(sessionID);
  if (!s) return index;
  int64_t current = s->GetMessageIndex();
  if (current == index) return index;
  KLOG("[DIFF PATCH] session={}: patching chatMessageIndex {} -> {}", base::goQuote(sessionID), index, current);
  return current;
}

base::Status restoreScriptViaEdge(const std::string& apiKey, const std::string& scriptPath, const std::string& content,
                                  const std::string& oldContent) {
  base::Json args = base::Json::object();
  args["content"] = content;
  // For an undo the roles are swapped: content is the text from before the edit, and oldContent is
  // the text the edit left behind.
  args["oldContent"] = oldContent;
  args["path"] = scriptPath;
  base::Json params = base::Json::object();
  params["arguments"] = std::move(args);
  params["name"] = "kavrino_sourcecontrol_commitscript";
  base::Json req = base::Json::object();
  req["id"] = 1;
  req["jsonrpc"] = "2.0";
  req["method"] = "tools/call";
  req["params"] = std::move(params);

  base::net::ClientRequest http;
  http.method = "POST";
  // The key is part of the URL, and error texts may quote the URL, so the messages built below go
  // through scrub.
  http.url = diffRouteHooks().resolveEdgeURLForAPIKey(apiKey) + "/mcp/" + base::net::escapePathSegment(apiKey);
  http.body = base::dumpJsonSorted(req);
  http.headers.set("Content-Type", "application/json");
  http.timeout = diffRouteHooks().restoreTimeout;
  auto resp = base::net::fetch(http);
  if (!resp) return base::fail(base::Error("failed to send request: " + scrub(resp.error().text())));
  if (resp->status != 200) {
    return base::fail(base::Error(fmt::format("edge server error {}: {}", resp->status, scrub(resp->body))));
  }
  auto decoded = base::parseJson(resp->body);
  if (!decoded) return {};
  // A tool failure also arrives with status 200, so the body has to be examined as well.
  std::string text = mcpToolErrorText(*decoded);
  if (text.empty()) return {};
  return base::fail(base::Error("MCP error: " + scrub(text)));
}

void handleDiff(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kDiffBodyLimit);
  if (!body) return base::net::writeText(w, 400, "Failed to read body");
  auto parsed = base::parseJson(*body);
  base::Result<ScriptDiff> d = parsed ? scriptDiffFromJson(*parsed) : base::fail(parsed.error());
  parsed = base::Json();  // the parsed post of a long script is large; only the record is used from here on
  std::string out;
  // Only a parsed record with a session ID is patched and compared. Any other body is forwarded
  // unchanged, even one that is not JSON.
  if (d && !d->SessionID.empty()) {
    if (!d->TurnIndexFixed) d->ChatMessageIndex = patchDiffMessageIndex(d->SessionID, d->ChatMessageIndex);
    if (!d->Path.empty() && !d->EditedContent.empty()) {
      // The NUL keeps the two parts apart: without it, session "ab" with path "c" and session "a"
      // with path "bc" would share a key.
      std::string key = d->SessionID + '\0' + d->Path;
      // The comparison and the update happen under one lock, so of two simultaneous posts with the
      // same text only one gets through. A unique_lock is used because it has to be released
      // early, before logging and diffing.
      std::unique_lock lock(gLastShownMu);
      auto it = gLastShown.find(key);
      if (it != gLastShown.end() && it->second == d->EditedContent) {
        lock.unlock();
        KLOG("Suppressed duplicate script_diff for {} (content already shown)", d->Path);
        w.writeHeader(200);
        return;
      }
      bool shownBefore = it != gLastShown.end();
      std::string previous;
      if (shownBefore) {
        // The old text is moved out so that the diff can be computed after the lock is released.
        previous = std::move(it->second);
        it->second = d->EditedContent;
      } else {
        gLastShown.emplace(std::move(key), d->EditedContent);
      }
      lock.unlock();
      // The posted diff stands when its original is what was shown last. Otherwise it is rebuilt:
      // if "a B c" was shown and the post goes from "a b c" to "a B C", the desktop gets only the
      // change from c to C, with "a B c" as its original.
      if (shownBefore && previous != d->OriginalContent) {
        d->Diff = generateDiffWithContext(previous, d->EditedContent, kDiffContext);
        d->OriginalContent = std::move(previous);
      }
    }
    out = scriptDiffJsonText(*d);
  } else {
    out = std::move(*body);
  }
  if (auto sent = diffRouteHooks().safeWriteToActiveWS(out); !sent) {
    KLOG("Failed to send script_diff to WebSocket: {}", sent.error().text());
    return base::net::writeText(w, 503, sent.error().text());
  }
  KLOG("Sent script_diff to UI ({} bytes)", out.size());
  w.writeHeader(200);
}

void handleAddDiffHistory(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kDiffBodyLimit);
  if (!body) return base::net::writeText(w, 400, "Failed to read body");
  DiffHistory h;
  auto parsed = base::parseJson(*body);
  std::string why;
  if (!parsed) {
    why = parsed.error().text();
  } else if (!parsed->is_object() && !parsed->is_null()) {
    // A JSON null is let through as a record with all fields at their defaults; arrays and plain
    // values are refused.
    why = "not an object";
  } else if (parsed->is_object()) {
    const base::Json& o = *parsed;
    bool tsOK = true;
    // The time is only checked, not kept: AddDiffToHistory stamps the entry with the moment it is
    // recorded.
    if (auto t = o.find("timestamp"); t != o.end() && !t->is_null()) tsOK = t->is_string() && isRFC3339(t->get<std::string>());
    if (!jsonStringField(o, "sessionId", h.SessionID) || !jsonStringField(o, "messageId", h.MessageID) ||
        !jsonIntField(o, "chatMessageIndex", h.ChatMessageIndex) || !jsonStringField(o, "scriptPath", h.ScriptPath) ||
        !jsonStringField(o, "fileName", h.FileName) || !jsonStringField(o, "originalContent", h.OriginalContent) ||
        !jsonStringField(o, "editedContent", h.EditedContent)) {
      why = "a member has the wrong type";
    } else if (!tsOK) {
      why = "timestamp is not an RFC 3339 time";
    }
  }
  if (!why.empty()) {
    KLOG("[ADD_DIFF_HISTORY] Failed to parse: {}", why);
    return base::net::writeText(w, 400, "Invalid JSON");
  }
  h.ChatMessageIndex = patchDiffMessageIndex(h.SessionID, h.ChatMessageIndex);
  KTRACE("[ADD_DIFF_HISTORY] session={} scriptPath={}", base::goQuote(h.SessionID), base::goQuote(h.ScriptPath));
  AddDiffToHistory(h.SessionID, h.MessageID, h.ChatMessageIndex, h.ScriptPath, h.FileName, h.OriginalContent,
                   h.EditedContent);
  size_t total = 0;
  {
    // Reads the size directly, since GetDiffHistory would copy every script text. The number
    // covers all chats and is taken after trimming, so it stops growing once the caps are reached.
    std::lock_guard lock(gHistoryMu);
    total = gHistory.size();
  }
  w.writeHeader(200);
  w.write(fmt::format("{{\"success\":true,\"total_diffs\":{}}}", total));
}

void handleDebugDiffs(base::net::ResponseWriter& w, base::net::Request&) {
  base::Json diffs = base::Json::array();
  for (const DiffHistory& d : GetDiffHistory()) {
    base::Json o = base::Json::object();
    o["sessionId"] = d.SessionID;
    o["messageId"] = d.MessageID;
    o["chatMessageIndex"] = d.ChatMessageIndex;
    o["scriptPath"] = d.ScriptPath;
    o["fileName"] = d.FileName;
    // Lengths are given instead of the texts, which keeps the listing small.
    o["originalLen"] = d.OriginalContent.size();
    o["editedLen"] = d.EditedContent.size();
    o["timestamp"] = localClock(d.Timestamp);
    diffs.push_back(std::move(o));
  }
  base::Json out = base::Json::object();
  // The count has to be read before diffs is moved into the answer.
  out["count"] = diffs.size();
  out["diffs"] = std::move(diffs);
  base::net::writeJSON(w, 200, out);
}

void handleRollback(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto body = r.readBody(kDiffBodyLimit);
  // Failures of a rollback are answered with status 200 and success false, so a caller has to look
  // at the body.
  if (!body) return base::net::writeJSON(w, 200, rollbackAnswer(false, {}, "Failed to read body"));
  auto parsed = base::parseJson(*body);
  std::string sessionID, apiKey;
  int64_t messageIndex = 0;
  std::vector<RestoreItem> items;
  bool fromFrontend = false;
  bool ok = parsed && (parsed->is_object() || parsed->is_null());
  if (ok && parsed->is_object()) {
    const base::Json& o = *parsed;
    ok = jsonStringField(o, "session_id", sessionID) && jsonIntField(o, "message_index", messageIndex) && jsonStringField(o, "api_key", apiKey);
    if (auto d = o.find("diffs"); ok && d != o.end() && !d->is_null()) {
      ok = d->is_array();
      // The loop ends at the first malformed element, and the whole request is then refused before
      // any script is touched. A null element counts as an item with empty fields.
      for (size_t i = 0; ok && i < d->size(); ++i) {
        const base::Json& e = (*d)[i];
        RestoreItem item;
        ok = e.is_null() || (e.is_object() && jsonStringField(e, "scriptPath", item.scriptPath) && jsonStringField(e, "fileName", item.fileName) &&
                             jsonStringField(e, "originalContent", item.originalContent) &&
                             jsonStringField(e, "editedContent", item.editedContent));
        items.push_back(std::move(item));
      }
      // An empty list does not count as a list from the request, so the server's own history is
      // used then.
      fromFrontend = ok && !items.empty();
    }
  }
  if (!ok) return base::net::writeJSON(w, 200, rollbackAnswer(false, {}, "Invalid request body"));
  KLOG("[ROLLBACK] session={} messageIndex={} diffsFromFrontend={}", base::goQuote(sessionID), messageIndex,
       items.size());
  if (!fromFrontend) {
    items.clear();
    for (auto& d : RemoveDiffsSinceMessageIndex(sessionID, messageIndex)) {
      // The last member is a copy of the whole entry, since RemoveDiffsSinceMessageIndex has
      // already taken it out of the history.
      items.push_back({d.ScriptPath, d.FileName, d.OriginalContent, d.EditedContent, d});
    }
  }
  if (items.empty()) return base::net::writeJSON(w, 200, rollbackAnswer(true, {}, ""));

  if (apiKey.empty()) KLOG("[ROLLBACK] no API key; {} script(s) not restored in Studio", items.size());
  std::vector<std::string> rolledBack, failures;
  std::vector<DiffHistory> failedEntries;
  // Goes from the newest edit to the oldest, because each restore names the text its edit left
  // behind as oldContent. After edits from A to B and B to C, Studio holds C: the first step turns
  // C into B, the second B into A. In the other order, the first step would expect B and find C.
  for (size_t i = items.size(); i-- > 0;) {
    RestoreItem& item = items[i];
    if (apiKey.empty()) {
      rolledBack.push_back(item.scriptPath);
      continue;
    }
    if (auto s = restoreScriptViaEdge(apiKey, item.scriptPath, item.originalContent, item.editedContent); !s) {
      std::string err = scrub(s.error().text());
      KLOG("[ROLLBACK] Failed {}: {}", item.scriptPath, err);
      failures.push_back(item.scriptPath + ": " + err);
      if (item.fromHistory) failedEntries.push_back(std::move(*item.fromHistory));
      continue;
    }
    rolledBack.push_back(item.scriptPath);
  }
  // Entries whose restore failed stay listed, so the rollback can be tried again.
  std::reverse(failedEntries.begin(), failedEntries.end());
  restoreHistoryEntries(std::move(failedEntries));

  if (!sessionID.empty()) rewindClaudeSession(sessionID, messageIndex);

  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
    // rolledBack still lists the scripts that succeeded, so a partial failure reports both: the
    // restored paths, and each failed path with its error, joined by "; ".
    return base::net::writeJSON(w, 200, rollbackAnswer(false, rolledBack, "Some rollbacks failed: " + joined));
  }
  base::net::writeJSON(w, 200, rollbackAnswer(true, rolledBack, ""));
}

}  // namespace kavrino::sourcecontrol
