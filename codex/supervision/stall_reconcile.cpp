/*
 * Finds out how a turn ended from two sources: the thread's rollout log on disk and the engine's
 * thread/read reply. codexReconcileTurnAsync does this on a detached task and hands one result to
 * a queue. It tries the rollout first, then asks the engine, and goes back to the rollout if the
 * reply holds no finished turn. Both sources yield a null turn unless the ids and the state match,
 * so null means that no ending was established.
 */
#include "codex/supervision/stall_reconcile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <thread>

#include "base/process.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/supervision/engine_errors.h"
#include "feed/codex_items.h"
#include "storage/transcripts.h"

namespace kavrino::codex::supervision {

using base::Json;
using namespace std::chrono_literals;

namespace {

// Limits on what is read of a rollout: 1 MiB to find its first line and the last 8 MiB to find the
// turn, so a long session is not loaded whole.
constexpr size_t kFirstLineLimit = 1 << 20;
constexpr int64_t kTailBytes = 8 << 20;

std::string str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? base::trimSpaceCopy(it->get_ref<const std::string&>()) : "";
}

// Returns a reference into obj, or to one shared null value, so lookups can be nested without
// checks in between. The reference is valid no longer than obj, so obj must not be a temporary
// that ends first.
const Json& member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// RFC 3339 with up to nine fraction digits.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* p = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!p) return std::nullopt;
  int64_t nanos = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits beyond the ninth are read past but not counted, since nanoseconds hold no more.
      if (digits < 9) {
        nanos = nanos * 10 + (*p - '0');
        ++digits;
      }
      ++p;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives 5 with one digit, and eight more
    // factors of ten make 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int sign = *p == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(p + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    // Seconds east of UTC, taken off the parsed time below: "+05:30" gives 19800, so 12:00 local
    // becomes 06:30 UTC.
    offset = sign * (hh * 3600 + mm * 60);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (*p != '\0') return std::nullopt;
  // timegm reads the fields as UTC, so the machine's own time zone has no influence.
  const time_t secs = timegm(&tm) - offset;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// Opens without blocking (a FIFO never holds a reconcile) and only a regular file.
base::UniqueFd openRegular(const std::string& path, int64_t& size) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  // Checks the opened descriptor instead of the path, so the type and size belong to the very file
  // that will be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  size = st.st_size;
  return fd;
}

// Reads up to n bytes, continuing after short reads and interrupted calls. Reaching the end early
// still returns true, with out cut to what was read; false means a read error.
bool readAt(int fd, int64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return true;
}

}  // namespace

Json codexRolloutRecovery::completedTurn(const std::string& threadID, const std::string& turnID) {
  // Without a request time, an older run of the turn could not be told from the current one, so
  // there is no answer.
  if (threadID.empty() || turnID.empty() || requestedAt == std::chrono::system_clock::time_point{}) return nullptr;
  // The path found is kept for later calls. A path already set, such as one from the engine's
  // reply, skips the search.
  if (path.empty()) path = codexFindRolloutRecoveryPath(threadID, storage::getSessionsRoots());
  if (path.empty()) return nullptr;
  int64_t size = 0;
  base::UniqueFd fd = openRegular(path, size);
  if (!fd.valid()) return nullptr;
  std::string head;
  if (!readAt(fd.get(), 0, static_cast<size_t>(std::min<int64_t>(size, kFirstLineLimit)), head)) return nullptr;
  size_t nl = head.find('\n');
  // A first line that does not end within the limit leaves the file unidentified, so it is not
  // used.
  if (nl == std::string::npos) return nullptr;
  auto first = base::parseJson(std::string_view(head).substr(0, nl));
  // The file name alone is not enough: the session_meta record must name this thread.
  if (!first || str(*first, "type") != "session_meta" || str(member(*first, "payload"), "id") != threadID) {
    return nullptr;
  }
  const int64_t start = size <= kTailBytes ? 0 : size - kTailBytes;
  std::string tail;
  if (!readAt(fd.get(), start, static_cast<size_t>(size - start), tail)) return nullptr;
  // A last line without its newline may still be being written, so the whole read is given up and
  // a later attempt can succeed.
  if (tail.empty() || tail.back() != '\n') return nullptr;
  std::string_view view(tail);
  // A tail that begins inside the file probably begins inside a line, so everything through the
  // first newline is dropped. For a 10 MiB file, reading starts at 2 MiB. If the turn's start lies
  // before that point, no result is found.
  if (start > 0) {
    size_t cut = view.find('\n');
    if (cut == std::string_view::npos) return nullptr;
    view.remove_prefix(cut + 1);
  }
  return codexCompletedTurnFromRollout(view, threadID, turnID, requestedAt);
}

std::string codexFindRolloutRecoveryPath(const std::string& threadID, const std::vector<std::string>& roots) {
  // The id goes into a glob pattern, where a wildcard could match another thread's file and a
  // separator could change the directory.
  if (threadID.empty() || threadID.find_first_of("*?[]/\\") != std::string::npos) return "";
  for (const auto& root : roots) {
    std::string pattern = root + "/*/*/*/rollout-*-" + threadID + ".jsonl";
    glob_t g{};
    int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    std::string found;
    // Two matches under one root are ambiguous, so that root is passed over and the next one is
    // tried.
    if (rc == 0 && g.gl_pathc == 1) found = g.gl_pathv[0];
    globfree(&g);
    if (!found.empty()) return found;
  }
  return "";
}

// Walks the records in order as a small state machine: task_started opens the turn, item_completed
// supplies the final answer, and task_complete confirms it. A malformed line voids everything,
// because the missing record might have been an error or an abort. The result is returned after
// the last line, as later records can still withdraw it.
Json codexCompletedTurnFromRollout(std::string_view tail, const std::string& threadID, const std::string& turnID,
                                   std::chrono::system_clock::time_point requestedAt) {
  bool inTurn = false;
  Json finalAnswer;
  Json result;
  while (!tail.empty()) {
    size_t nl = tail.find('\n');
    std::string_view line = tail.substr(0, nl);
    tail.remove_prefix(nl == std::string_view::npos ? tail.size() : nl + 1);
    if (base::trimSpace(line).empty()) continue;
    // Most of a rollout is other records: check that they are JSON objects without
    // building them.
    if (line.find("\"event_msg\"") == std::string_view::npos) {
      std::string_view t = base::trimSpace(line);
      if (t.front() != '{' || !nlohmann::ordered_json::accept(t)) return nullptr;
      continue;
    }
    auto parsed = base::parseJson(line);
    if (!parsed || !parsed->is_object()) return nullptr;
    const Json& ev = *parsed;
    // The quick text search also hits records that merely mention "event_msg" somewhere inside, so
    // the type field decides.
    if (str(ev, "type") != "event_msg") continue;
    const Json& payload = member(ev, "payload");
    const std::string lineThread = str(payload, "thread_id");
    if (!lineThread.empty() && lineThread != threadID) continue;
    const std::string type = str(payload, "type");
    const std::string lineTurn = str(payload, "turn_id");
    if (type == "task_started") {
      auto at = parseRFC3339(str(ev, "timestamp"));
      // Accepts a start stamped up to one second before the request: for a request at 12:00:05,
      // 12:00:04.2 passes and 12:00:03.9 does not. The start of any other turn closes this one and
      // clears what was gathered.
      inTurn = at && *at >= requestedAt - 1s && lineTurn == turnID;
      finalAnswer = nullptr;
      result = nullptr;
    } else if (type == "item_completed") {
      // Stricter than the other records: the item must name the thread explicitly. If several
      // final answers arrive before task_complete, the last one is kept.
      if (!inTurn || !result.is_null() || lineThread != threadID || lineTurn != turnID) continue;
      const Json& item = member(payload, "item");
      if (feed::codexCanonicalItemType(str(item, "type")) == "agent_message" && str(item, "phase") == "final_answer") {
        finalAnswer = item;
      }
    } else if (type == "task_complete") {
      if (!inTurn || lineTurn != turnID || finalAnswer.is_null()) continue;
      std::string text = base::trimSpaceCopy(feed::codexExtractAgentMessageText(finalAnswer));
      // The answer must agree with the text that the completion record itself reports; a mismatch
      // means the log cannot be relied on for this turn.
      if (text.empty() || text != str(payload, "last_agent_message")) return nullptr;
      result = Json{{"id", turnID}, {"status", "completed"}, {"items", Json::array({Json{{"type", "agentMessage"}, {"text", text}}})}};
    } else if (type == "error" || type == "turn_aborted") {
      // An error that names no turn is counted against this one, even after its completion.
      if (lineTurn.empty() || lineTurn == turnID) {
        inTurn = false;
        finalAnswer = nullptr;
        result = nullptr;
      }
    }
  }
  return result;
}

// Returns the turn only when the reply is for this thread, the thread is not active, and the
// turn's status is completed, failed or interrupted. A reply without a turns array gives null.
Json codexReconciledTerminalTurn(const Json& read, const std::string& threadID, const std::string& turnID) {
  if (threadID.empty() || turnID.empty()) return nullptr;
  const Json& thread = member(read, "thread");
  if (str(thread, "id") != threadID || str(member(thread, "status"), "type") == "active") return nullptr;
  const Json& turns = member(thread, "turns");
  if (!turns.is_array()) return nullptr;
  for (const auto& t : turns) {
    const std::string status = str(t, "status");
    if (str(t, "id") == turnID && (status == "completed" || status == "failed" || status == "interrupted")) return t;
  }
  return nullptr;
}

// Returns the turn's agent texts that the user has not had yet, in order and without repeats,
// comparing whole strings: with "A" delivered, the items A, B, B give just B.
std::vector<std::string> codexReconciledAgentMessages(const Json& turn, const std::vector<std::string>& delivered) {
  std::vector<std::string> out;
  const Json& items = member(turn, "items");
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (feed::codexCanonicalItemType(feed::codexItemKind(item)) != "agent_message") continue;
    std::string text = feed::codexExtractAgentMessageText(item);
    if (text.empty() || std::find(delivered.begin(), delivered.end(), text) != delivered.end() ||
        std::find(out.begin(), out.end(), text) != out.end()) {
      continue;
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::shared_ptr<codexReconcileQueue> codexReconcileTurnAsync(codexSupervisedEnginePtr engine, std::string threadID,
                                                             std::string turnID,
                                                             std::shared_ptr<codexRolloutRecovery> recovery) {
  // One slot is enough, since every path makes a single trySend. The task holds its own reference,
  // so the queue outlives a caller that stops waiting.
  auto queue = std::make_shared<codexReconcileQueue>(1);
  auto started = base::startDetached("the stall reconcile", [engine = std::move(engine), threadID = std::move(threadID),
                                                              turnID = std::move(turnID), recovery = std::move(recovery),
                                                              queue] {
    if (recovery) {
      // A finished turn in the rollout settles the matter without asking the engine; "unread"
      // records that the thread status was not requested.
      if (Json t = recovery->completedTurn(threadID, turnID); !t.is_null()) {
        queue->trySend({t, std::nullopt, "rollout", "unread"});
        return;
      }
    }
    // One budget of 10 seconds covers both reads: if the first takes 4, the second gets the
    // remaining 6.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto read = engine->sendRequestWithTimeout("thread/read", Json{{"threadId", threadID}, {"includeTurns", false}}, 10s);
    auto statusOf = [](const base::Result<Json>& r) {
      std::string s = r ? str(member(member(*r, "thread"), "status"), "type") : "";
      return s.empty() ? std::string("unknown") : s;
    };
    std::string status = statusOf(read);
    if (read && recovery) {
      const Json& thread = member(*read, "thread");
      // The engine's own path replaces the searched one, and the second rollout attempt below uses
      // it.
      if (str(thread, "id") == threadID && !str(thread, "path").empty()) recovery->path = str(thread, "path");
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // An active thread would be refused as unfinished anyway, so its turns are not fetched.
    if (read && left > 0ns && status != "active") {
      read = engine->sendRequestWithTimeout("thread/read", Json{{"threadId", threadID}, {"includeTurns", true}}, left);
    }
    Json turn = read ? codexReconciledTerminalTurn(*read, threadID, turnID) : Json();
    // Tried again because the log may have been completed during the reads or its path may only
    // now be known. This also helps when the engine did not answer.
    if (turn.is_null() && recovery) {
      if (Json t = recovery->completedTurn(threadID, turnID); !t.is_null()) {
        queue->trySend({t, std::nullopt, "rollout", status});
        return;
      }
    }
    const std::string turnStatus = str(turn, "status");
    // The engine is asked to interrupt a turn that it reports as failed or interrupted. A refusal
    // is logged and does not alter the result.
    if (read && (turnStatus == "failed" || turnStatus == "interrupted")) {
      auto r = engine->sendRequestWithTimeout("turn/interrupt", Json{{"threadId", threadID}, {"turnId", turnID}}, 1500ms);
      if (!r) {
        KLOG("[CODEX] Best-effort interrupt of reconciled {} turn failed: {}", turnStatus,
             codexEngineErrForLog(&r.error()));
      }
    }
    std::optional<base::Error> err;
    // After a failed second read this is that read's error, while status still comes from the
    // first. A null turn without an error means the engine answered but showed no finished turn.
    if (!read) err = read.error();
    queue->trySend({turn, err, "thread/read", status});
  });
  // If the task could not be started, nothing else would fill the queue and a waiting caller would
  // get no result.
  if (!started) queue->trySend({Json(), started.error(), "thread/read", "unknown"});
  return queue;
}

}  // namespace kavrino::codex::supervision
