/*
 * Turns a loop verdict, or a run of refused patches, into a refund request, posts it to the
 * gateway with retries and tells the desktop what came back. A caller builds the request first and
 * passes the built flag on to the start function, which sets the once-flag, copies the key and
 * detaches a task. That task walks the list of pauses and makes one attempt after each, until an
 * answer is final or the list ends. The pause list is the state shared between threads, and a run
 * works on its own copy of it.
 */
#include "codex/supervision/loop_waiver.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/supervision/credits_cost.h"
#include "feed/shell_analysis.h"
#include "mcp/host_settings.h"
#include "session/session.h"

namespace kavrino::codex::supervision {

using namespace std::chrono_literals;
using base::Json;

namespace {

std::shared_mutex gWaiverDelaysMu;
std::vector<std::chrono::milliseconds>& waiverDelays() {  // guarded by gWaiverDelaysMu
  // The length of this list is also the number of attempts, and an empty list means that nothing
  // is sent. The leading zero makes the first attempt immediate.
  static std::vector<std::chrono::milliseconds> d{0s, 2s, 4s, 6s};
  return d;
}

int64_t waiverUnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Copies a field only when it is present with a fitting JSON type; otherwise the default in out
// stays and nothing throws. For a double any number will do, so 2 reads as 2.0, but an integer
// field given as 8.0 is ignored and stays 0.
template <class T>
void waiverField(const Json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (it->is_number()) out = it->get<double>();
  } else {
    if (it->is_number_integer() || it->is_number_unsigned()) out = it->get<T>();
  }
}

codexLoopWaiverResult decodeWaiverResult(const std::string& body) {
  codexLoopWaiverResult r;
  auto parsed = base::parseJson(body);
  // A body that is not a JSON object gives the default result, whose ok is false, so it can't pass
  // for a granted waiver.
  if (!parsed || !parsed->is_object()) return r;
  waiverField(*parsed, "ok", r.ok);
  waiverField(*parsed, "turn_id", r.turnID);
  waiverField(*parsed, "guard", r.guard);
  waiverField(*parsed, "waived_credits", r.waivedCredits);
  waiverField(*parsed, "kept_credits", r.keptCredits);
  waiverField(*parsed, "charged_credits", r.chargedCredits);
  waiverField(*parsed, "wasted_requests", r.wastedRequests);
  waiverField(*parsed, "total_requests", r.totalRequests);
  waiverField(*parsed, "duplicate", r.duplicate);
  waiverField(*parsed, "error", r.error);
  return r;
}

}  // namespace

std::pair<codexLoopWaiverRequest, bool> codexLoopWaiverRequestFromVerdict(const std::string& rawTurn,
                                                                         const codexDegenerationVerdict& verdict) {
  std::string turn = base::trimSpaceCopy(rawTurn);
  // The default time point stands for "no cutoff", which is why it is compared here before it is
  // turned into milliseconds.
  if (turn.empty() || verdict.cutoffAt == std::chrono::system_clock::time_point{}) return {{}, false};
  codexLoopWaiverRequest r;
  r.turnID = turn;
  r.guard = verdict.guard.empty() ? "repeat_cycle" : verdict.guard;
  r.cutoffMS = waiverUnixMillis(verdict.cutoffAt);
  // The cut includes the dots: 200 letters become 157 plus "...", which is 160.
  r.fingerprint = feed::codexTruncate(base::trimSpace(verdict.fingerprint), 160);
  // The verdict has two counters and the larger one is sent: with 9 calls and 3 repeats the
  // request says 9.
  r.repeats = std::max(verdict.repeats, verdict.calls);
  return {r, true};
}

std::pair<codexLoopWaiverRequest, bool> codexApplyPatchThrashWaiverRequest(
    const std::string& rawTurn, std::chrono::system_clock::time_point firstRefusalAt, int refusals) {
  std::string turn = base::trimSpaceCopy(rawTurn);
  if (turn.empty() || firstRefusalAt == std::chrono::system_clock::time_point{}) return {{}, false};
  codexLoopWaiverRequest r;
  r.turnID = turn;
  r.guard = "apply_patch_thrash";
  // The cutoff is the first refusal, not the moment the turn was stopped.
  r.cutoffMS = waiverUnixMillis(firstRefusalAt);
  r.fingerprint = fmt::format("apply_patch refusals={}", refusals);
  r.repeats = refusals;
  return {r, true};
}

std::string describeCodexLoopWaiverForLog(const codexLoopWaiverRequest& r) {
  auto cutoff = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.cutoffMS));
  return fmt::format("turn={} guard={} cutoff={} repeats={}", base::goQuote(r.turnID), r.guard,
                     base::rfc3339NanoLocal(cutoff), r.repeats);
}

std::vector<std::chrono::milliseconds> codexLoopWaiverRetryDelaySnapshot() {
  std::shared_lock lock(gWaiverDelaysMu);
  return waiverDelays();
}

void setCodexLoopWaiverRetryDelays(std::vector<std::chrono::milliseconds> d) {
  std::unique_lock lock(gWaiverDelaysMu);
  waiverDelays() = std::move(d);
}

bool startCodexLoopWaiver(session::ClaudeSession& s, bool useCredits, bool requestOK, bool* onceFlag,
                          session::StreamCallback emit, codexLoopWaiverRequest request) {
  // The refusals come before the flag is set, so a refused call leaves it free for a later one.
  // Once set it stays set, even if the task then fails to start. The flag has no lock, so calls
  // that share it must not overlap.
  if (!useCredits || !requestOK || onceFlag == nullptr || *onceFlag) return false;
  *onceFlag = true;
  std::string apiKey;
  {
    // The key is copied under the session's lock because the task runs without the session.
    std::lock_guard lock(s.mu);
    apiKey = s.apiKey;
  }
  // Logged here because the next statement moves the request into the task.
  KLOG("[CODEX][WAIVER] requesting {}", describeCodexLoopWaiverForLog(request));
  return base::startDetachedOrLog("[CODEX][WAIVER]", "the loop waiver request",
                                  [apiKey = std::move(apiKey), emit = std::move(emit), request = std::move(request)] {
                                    (void)runCodexLoopWaiver(apiKey, emit, request);
                                  });
}

std::pair<codexLoopWaiverResult, bool> requestCodexLoopWaiver(const std::string& rawKey,
                                                              const codexLoopWaiverRequest& request) {
  const std::string key = base::trimSpaceCopy(rawKey);
  const std::string turn = base::trimSpaceCopy(request.turnID);
  // This skip is not marked final, so the retry loop still goes through its remaining pauses.
  if (key.empty() || turn.empty() || request.cutoffMS <= 0) {
    KLOG("[CODEX][WAIVER] skipped: missing api key/turn/cutoff turn={} cutoff={}", base::goQuote(turn),
         request.cutoffMS);
    return {{}, false};
  }
  Json body = Json::object();
  body["turn_id"] = turn;
  body["guard"] = request.guard;
  body["cutoff_ms"] = request.cutoffMS;
  if (!request.fingerprint.empty()) body["fingerprint"] = request.fingerprint;
  if (request.repeats != 0) body["repeats"] = request.repeats;
  base::net::ClientRequest req;
  req.method = "POST";
  // Trailing slashes are removed below so that the joined path has exactly one before "credits".
  std::string base = mcp::resolveCodexKavrinoAIAPIBaseURL(key);
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + "/credits/waive";
  // dump() throws on text that is not valid UTF-8, and the fingerprint and turn id come from
  // outside this function.
  try {
    req.body = body.dump();
  } catch (const nlohmann::json::exception&) {
    return {{}, false};
  }
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Kavrino-API-Key", key);
  req.timeout = 8s;
  req.maxBodyBytes = 64 * 1024;
  req.truncate = true;
  // Repeating the request is left to runCodexLoopWaiver, which spaces the attempts out.
  req.mayResend = false;
  auto resp = base::net::fetch(req);
  if (!resp) {
    KLOG("[CODEX][WAIVER] request failed turn={} error={}", base::goQuote(turn), resp.error().text());
    return {{}, false};
  }
  codexLoopWaiverResult r = decodeWaiverResult(resp->body);
  // Both parts are needed: a 200 with ok false is neither a success nor final, so it is tried
  // again.
  if (resp->status == 200 && r.ok) {
    KLOG("[CODEX][WAIVER] turn={} guard={} waived={:.6f} kept={:.6f} charged={:.6f} wasted={}/{} duplicate={}",
         base::goQuote(turn), r.guard, r.waivedCredits, r.keptCredits, r.chargedCredits, r.wastedRequests,
         r.totalRequests, r.duplicate);
    return {r, true};
  }
  const bool final = resp->status >= 400 && resp->status <= 499;
  KLOG("[CODEX][WAIVER] gateway declined turn={} status={} final={} body={}", base::goQuote(turn), resp->status, final,
       feed::codexTruncate(base::trimSpace(resp->body), 300));
  if (final) {
    // Only the turn and the error are taken over. The caller treats a final result with ok set as
    // waived, so a 4xx body that claims "ok":true must not pass its fields on.
    codexLoopWaiverResult refused;
    refused.turnID = turn;
    refused.error = base::trimSpaceCopy(r.error);
    return {refused, true};
  }
  return {r, false};
}

std::pair<codexLoopWaiverResult, bool> runCodexLoopWaiver(const std::string& apiKey,
                                                          const session::StreamCallback& emit,
                                                          const codexLoopWaiverRequest& request) {
  const auto pauses = codexLoopWaiverRetryDelaySnapshot();
  for (size_t i = 0; i < pauses.size(); ++i) {
    // A zero pause skips the sleep call altogether. When the sleep returns false the remaining
    // attempts are dropped and the run ends as not waived.
    if (pauses[i] > 0ms && !codexCreditsSleep(pauses[i])) break;
    auto [result, final] = requestCodexLoopWaiver(apiKey, request);
    if (final && result.ok) {
      emitCodexLoopWaiver(emit, result);
      return {result, true};
    }
    // A final refusal ends the run without a message to the desktop.
    if (final) return {result, false};
    if (i + 1 == pauses.size()) {
      KLOG("[CODEX][WAIVER] gave up turn={} error={}", base::goQuote(request.turnID), base::goQuote(result.error));
    }
  }
  KLOG("[CODEX][WAIVER] exhausted retries turn={}", base::goQuote(request.turnID));
  return {{}, false};
}

void emitCodexLoopWaiver(const session::StreamCallback& emit, const codexLoopWaiverResult& r) {
  if (!emit) return;
  Json payload = Json::object();
  payload["turn_id"] = r.turnID;
  payload["guard"] = r.guard;
  payload["waived_credits"] = r.waivedCredits;
  payload["kept_credits"] = r.keptCredits;
  payload["charged_credits"] = r.chargedCredits;
  payload["wasted_requests"] = r.wastedRequests;
  payload["total_requests"] = r.totalRequests;
  payload["balance_type"] = "managed_ai_credits";
  desktopwire::StreamMessage m;
  m.Type = "loop_waiver";
  try {
    m.Content = payload.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  emit(std::move(m));
  // A duplicate is still announced above, but its credits must not be taken off the cost a second
  // time. For a fresh waiver of 1.5 the delta is -1.5.
  if (r.waivedCredits > 0 && !r.duplicate) emitKavrinoCreditsCostDelta(emit, -r.waivedCredits);
}

bool emitKavrinoCreditsCostDelta(const session::StreamCallback& emit, double delta) {
  // NaN and infinity are refused because the JSON library would write them as null.
  if (!emit || delta == 0 || !std::isfinite(delta)) return false;
  KLOG("[CODEX][BILLING] kavrino_credits_cost delta emit credits={:.6f}", delta);
  Json payload = Json::object();
  payload["credits_charged"] = delta;
  payload["balance_type"] = "managed_ai_credits";
  payload["label"] = "Kavrino Credits";
  desktopwire::StreamMessage m;
  m.Type = "kavrino_credits_cost";
  m.Content = payload.dump();
  emit(std::move(m));
  return true;
}

}  // namespace kavrino::codex::supervision
