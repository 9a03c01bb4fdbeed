/*
 * Works out what a turn cost in credits and emits it in steps that never go down. During the turn,
 * codexCreditsCapture adds up charges found in notifications, and the prefetcher can run one
 * lookup in the background. After the turn, finalizeCodexKavrinoCreditsCost emits the captured or
 * prefetched figure and starts a confirm pass, or starts an asynchronous lookup when neither can
 * be emitted. Both paths run the same poll, which repeats the lookup over a ladder of pauses and
 * emits rises above what was already emitted. The tasks share the poll timing, guarded by a mutex,
 * and one stop event that cuts their pauses short.
 */
#include "codex/supervision/credits_cost.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "feed/context_usage.h"
#include "mcp/host_settings.h"

namespace kavrino::codex::supervision {

using namespace std::chrono_literals;
using base::Json;

namespace {

// An empty object counts as absent, which lets callers fall through to the next place to look. The
// pointer refers into parent and is valid only while parent is alive and unchanged.
const Json* creditsObject(const Json& parent, const char* name) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(name);
  if (it == parent.end() || !it->is_object() || it->empty()) return nullptr;
  return &*it;
}

// A null object, a missing member and a value that is not a string all give "", so callers can
// probe several places without checking first.
std::string creditsString(const Json* obj, const char* name) {
  if (obj == nullptr || !obj->is_object()) return "";
  auto it = obj->find(name);
  if (it == obj->end() || !it->is_string()) return "";
  return base::trimSpaceCopy(it->get_ref<const std::string&>());
}

// The whole text must be a number: " +1.5" gives 1.5, "1.5x" gives none. from_chars rejects a
// leading plus, so one is removed first. It does accept "inf" and "nan", which codexPositiveFloat
// filters out.
std::optional<double> creditsParseFloat(std::string_view text) {
  text = base::trimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Sorted keys at every level.
nlohmann::json creditsSortedCopy(const Json& v) {
  // nlohmann::json keeps object members in a std::map, so copying into it sorts them whatever
  // order the source had.
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, child] : v.items()) out[k] = creditsSortedCopy(child);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& child : v) out.push_back(creditsSortedCopy(child));
    return out;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // Must come before the integer test, which is also true for unsigned values; the other order
  // would turn figures above the int64_t range negative.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

// The event is never destroyed, so detached tasks can still wait on it while static objects are
// torn down at exit.
base::OneShotEvent& creditsBackgroundStop() {
  static base::OneShotEvent* stop = new base::OneShotEvent();
  return *stop;
}

std::shared_mutex gCreditsTimingMu;
// Several readers holding the shared lock may make the first call together; initialisation of a
// function-local static is thread-safe, so that is allowed.
kavrinoCreditsPollTiming& creditsTiming() {  // guarded by gCreditsTimingMu
  static kavrinoCreditsPollTiming t = defaultKavrinoCreditsPollTiming();
  return t;
}

std::string creditsBodyForLog(const std::string& body) { return base::trimSpaceCopy(body); }

// Each failure is logged and returned as nullopt, so callers cannot tell a charge that is not
// recorded yet from a network error. The poll treats both as a miss and tries again.
std::optional<double> creditsLookupOverNetwork(const std::string& rawKey, const std::string& rawTurn) {
  const std::string key = base::trimSpaceCopy(rawKey);
  const std::string turn = base::trimSpaceCopy(rawTurn);
  if (key.empty()) {
    KLOG("[CODEX][BILLING] managed credits lookup skipped: missing api key turn={}", base::goQuote(turn));
    return std::nullopt;
  }
  if (turn.empty()) {
    KLOG("[CODEX][BILLING] managed credits lookup skipped: missing turn id");
    return std::nullopt;
  }
  // Trailing slashes are dropped so that the joined path has a single one: a base ending in
  // "/v1//" gives "/v1/credits/request".
  std::string base = mcp::resolveCodexKavrinoAIAPIBaseURL(key);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto u = base::net::parseURL(base + "/credits/request");
  if (!u || u->scheme.empty() || !u->hasAuthority) {
    KLOG("[CODEX][BILLING] managed credits lookup skipped: invalid base url turn={} error={}", base::goQuote(turn),
         u ? std::string("not an absolute url") : u.error().text());
    return std::nullopt;
  }
  // Any turn_id already in the query is removed before the trimmed one is added, so exactly one is
  // sent, with the encoder handling special characters.
  auto values = base::net::parseQuery(u->query);
  std::erase_if(values, [](const auto& kv) { return kv.first == "turn_id"; });
  values.emplace_back("turn_id", turn);
  u->query = base::net::encodeQuerySorted(std::move(values));
  u->hasQuery = true;
  const std::string endpoint = u->string();

  base::net::ClientRequest req;
  req.method = "GET";
  req.url = endpoint;
  req.headers.set("X-Kavrino-API-Key", key);
  // The short limit bounds how long one poll attempt or prefetch can take. An answer cut at 64 KiB
  // will normally fail the JSON parse below and count as a miss.
  req.timeout = 2s;
  req.maxBodyBytes = 64 * 1024;
  req.truncate = true;
  KLOG("[CODEX][BILLING] managed credits lookup start turn={} endpoint={} api_key_len={}", base::goQuote(turn),
       base::goQuote(endpoint), key.size());
  auto resp = base::net::fetch(req);
  if (!resp) {
    KLOG("[CODEX][BILLING] managed credits lookup failed turn={} error={}", base::goQuote(turn), resp.error().text());
    return std::nullopt;
  }
  const std::string body = creditsBodyForLog(resp->body);
  // A 404 has the same result as other failing statuses; only the log wording differs.
  if (resp->status == 404) {
    KLOG("[CODEX][BILLING] managed credits lookup missed turn={} status={} body={}", base::goQuote(turn), resp->status,
         body);
    return std::nullopt;
  }
  if (resp->status != 200) {
    KLOG("[CODEX][BILLING] managed credits lookup returned non-OK turn={} status={} body={}", base::goQuote(turn),
         resp->status, body);
    return std::nullopt;
  }
  auto parsed = base::parseJson(resp->body);
  if (!parsed || !parsed->is_object()) {
    KLOG("[CODEX][BILLING] managed credits lookup decode failed turn={} error={} body={}", base::goQuote(turn),
         parsed ? std::string("not a JSON object") : parsed.error().text(), body);
    return std::nullopt;
  }
  // A member that is missing or of the wrong type leaves its default, which the checks below turn
  // into a miss.
  bool found = false;
  double credits = 0;
  if (auto it = parsed->find("found"); it != parsed->end() && it->is_boolean()) found = it->get<bool>();
  if (auto it = parsed->find("credits_charged"); it != parsed->end() && it->is_number()) credits = it->get<double>();
  if (!found) {
    KLOG("[CODEX][BILLING] managed credits lookup response not found turn={} credits={:.6f} body={}",
         base::goQuote(turn), credits, body);
    return std::nullopt;
  }
  // Written as a negated comparison so that NaN is rejected as well; infinity needs the second
  // test.
  if (!(credits > 0) || !std::isfinite(credits)) {
    KLOG("[CODEX][BILLING] managed credits lookup ignored non-positive cost turn={} credits={:.6f} body={}",
         base::goQuote(turn), credits, body);
    return std::nullopt;
  }
  KLOG("[CODEX][BILLING] managed credits lookup accepted turn={} credits={:.6f}", base::goQuote(turn), credits);
  return credits;
}

}  // namespace

std::optional<double> codexPositiveFloat(const Json& v) {
  std::optional<double> f;
  if (v.is_string()) {
    f = creditsParseFloat(v.get_ref<const std::string&>());
  } else if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    f = v.get<double>();
  }
  // The string " +2.5 " gives 2.5, while "0", "-1", "nan", booleans and null give none.
  if (!f || !std::isfinite(*f) || !(*f > 0)) return std::nullopt;
  return f;
}

std::optional<codexCreditsCharge> extractCodexKavrinoCreditsCostNotification(std::string_view rawMethod,
                                                                             const Json& params) {
  const std::string method = base::trimSpaceCopy(rawMethod);
  if (!params.is_object() || params.empty()) return std::nullopt;
  // The notification may wrap its content in an "event" object; if that is missing or empty,
  // params itself is the payload.
  const Json* payload = creditsObject(params, "event");
  if (payload == nullptr) payload = &params;
  const std::string eventType = creditsString(payload, "type");
  const std::string kind = eventType.empty() ? method : eventType;
  // Either the event type or the method may name the completed response, so a wrapped event is
  // accepted under a different method.
  if (kind != "response.completed" && method != "response.completed") return std::nullopt;
  const Json* response = creditsObject(*payload, "response");
  if (response == nullptr) response = creditsObject(params, "response");
  // The search goes from the innermost object outwards: the response, then the payload, then
  // params.
  const Json* metadata = response ? creditsObject(*response, "metadata") : nullptr;
  if (metadata == nullptr) metadata = creditsObject(*payload, "metadata");
  if (metadata == nullptr) metadata = creditsObject(params, "metadata");
  if (metadata == nullptr) return std::nullopt;
  // The first non-empty metadata object decides. If it has no usable credits_charged, the outer
  // ones are not tried.
  auto charged = metadata->find("credits_charged");
  if (charged == metadata->end()) return std::nullopt;
  auto credits = codexPositiveFloat(*charged);
  if (!credits) return std::nullopt;
  std::string id;
  // Explicit response ids come first; the plain id of the payload or params is a last resort.
  // response may be null here, which creditsString accepts.
  for (auto [obj, name] : std::initializer_list<std::pair<const Json*, const char*>>{
           {response, "id"},
           {payload, "response_id"},
           {payload, "responseId"},
           {&params, "response_id"},
           {&params, "responseId"},
           {payload, "id"},
           {&params, "id"}}) {
    id = creditsString(obj, name);
    if (!id.empty()) break;
  }
  // The id may still be empty; observe then uses a fingerprint in its place.
  return codexCreditsCharge{id, *credits};
}

std::string codexKavrinoCreditsNotificationFingerprint(std::string_view method, const Json& params) {
  std::string encoded;
  try {
    nlohmann::json doc = nlohmann::json::object();
    doc["method"] = base::trimSpaceCopy(method);
    doc["params"] = creditsSortedCopy(params);
    // The replace handler substitutes invalid UTF-8 instead of throwing, so such a notification
    // still gets a fingerprint.
    encoded = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  if (encoded.empty()) return "";
  return fmt::format("event_{:x}", base::fnv1a64(encoded));
}

// Callers read this variable without a lock, so it must not be replaced while a background task
// may be running.
std::function<std::optional<double>(const std::string&, const std::string&)> fetchCodexKavrinoCreditsCostForTurn =
    creditsLookupOverNetwork;

std::function<bool(std::chrono::milliseconds)> codexCreditsSleep = [](std::chrono::milliseconds d) {
  return !creditsBackgroundStop().waitFor(d);
};

void stopCodexCreditsBackground() { creditsBackgroundStop().fire(); }

kavrinoCreditsPollTiming defaultKavrinoCreditsPollTiming() {
  kavrinoCreditsPollTiming t;
  // Counted from the start and leaving out the lookups' own time, the attempts fall at 0, 2, 20,
  // 48 and 60 seconds.
  t.ladder = {0s, 2s, 18s, 28s, 12s};
  return t;
}

// Returns a copy, so a poll keeps one consistent timing from start to end even if the settings
// change meanwhile.
kavrinoCreditsPollTiming kavrinoCreditsPollTimingSnapshot() {
  std::shared_lock lock(gCreditsTimingMu);
  return creditsTiming();
}

void setKavrinoCreditsPollTiming(const kavrinoCreditsPollTiming& t) {
  std::unique_lock lock(gCreditsTimingMu);
  creditsTiming() = t;
}

// Makes one read per ladder step and emits what exceeds the high-water mark, which starts at
// previous, the amount the caller has already emitted. It ends early when nothing was found for
// long enough or when two reads in a row agree.
kavrinoCreditsPollResult pollKavrinoCreditsCostAfterTurn(const std::string& apiKey, const std::string& billingTurnID,
                                                         const std::string& codexTurnID,
                                                         const session::StreamCallback& emit, const std::string& label,
                                                         double previous, const kavrinoCreditsPollOptions& options) {
  const kavrinoCreditsPollTiming t = kavrinoCreditsPollTimingSnapshot();
  int settleMin = t.settleMinAttempts, notFoundMin = t.notFoundMinAttempts;
  // One more than the number of attempts can never be reached, so neither early exit applies: with
  // five steps both minimums become 6.
  if (options.fullLadder) settleMin = notFoundMin = static_cast<int>(t.ladder.size()) + 1;
  // This stop reason also stands when a pause is interrupted, not only when the ladder runs out.
  kavrinoCreditsPollResult out{0, "ladder_exhausted", previous};
  bool previousRead = false, anyRead = false;
  double last = 0;
  for (size_t step = 0; step < t.ladder.size(); ++step) {
    // A zero pause skips the sleep, so with the default ladder the first read happens even after a
    // stop was signalled.
    if (t.ladder[step] > 0ms && !codexCreditsSleep(t.ladder[step])) break;
    std::optional<double> figure = step == 0 && options.firstRead
                                       ? options.firstRead()
                                       : fetchCodexKavrinoCreditsCostForTurn(apiKey, billingTurnID);
    ++out.attempts;
    if (!figure) {
      // Gives up only if no attempt so far has returned a figure. With the default timing that is
      // after the fourth miss, about 48 seconds in.
      if (!anyRead && out.attempts >= notFoundMin) {
        out.stop = "not_found";
        return out;
      }
      // A miss breaks the run of equal reads, so the next figure cannot settle against one from
      // before the gap.
      previousRead = false;
      continue;
    }
    // With 1.0 already emitted, a read of 1.5 emits 0.5 and raises the mark to 1.5; a later 1.2
    // emits nothing. If the emit reports failure the mark stays, so the next read offers the full
    // difference again.
    if (*figure > out.highWater + kCodexCreditsTolerance &&
        feed::emitKavrinoCreditsCost(emit, *figure - out.highWater)) {
      KLOG("[CODEX][BILLING] emitted managed credits cost {} billing_turn_id={} codex_turn_id={} previous={:.6f} "
           "total={:.6f} delta={:.6f} attempt={}",
           label, base::goQuote(billingTurnID), base::goQuote(codexTurnID), out.highWater, *figure,
           *figure - out.highWater, out.attempts);
      out.highWater = *figure;
    }
    // Reads of 0.8, 2, 2 and 2 settle on the fourth attempt by default, although the third already
    // agreed with the second. A figure below the mark never settles, because the lookup is then
    // behind what was emitted.
    if (previousRead && std::abs(*figure - last) <= kCodexCreditsTolerance &&
        *figure >= out.highWater - kCodexCreditsTolerance && out.attempts >= settleMin) {
      out.stop = "settled";
      return out;
    }
    anyRead = previousRead = true;
    last = *figure;
  }
  return out;
}

void confirmKavrinoCreditsCostDeltaWith(const std::string& apiKey, const std::string& billingTurnID,
                                        const std::string& codexTurnID, const session::StreamCallback& emit,
                                        const kavrinoCreditsPollOptions& options, double initialEmitted) {
  const auto delay = kavrinoCreditsPollTimingSnapshot().confirmDelay;
  // A stop during this delay ends the pass without any lookup.
  if (delay > 0ms && !codexCreditsSleep(delay)) return;
  kavrinoCreditsPollOptions opts = options;
  // Without a reader, the emitted figure itself serves as the first read. After an initial 1.2,
  // attempt 1 sees 1.2 and emits nothing, and the first real lookup is attempt 2, after the
  // ladder's second pause.
  if (!opts.firstRead) {
    opts.firstRead = [initialEmitted]() -> std::optional<double> {
      if (initialEmitted > 0) return initialEmitted;
      return std::nullopt;
    };
  }
  // Passing the initial figure as previous makes the poll emit only what comes on top of it.
  auto r = pollKavrinoCreditsCostAfterTurn(apiKey, billingTurnID, codexTurnID, emit, "top-up", initialEmitted, opts);
  KLOG("[CODEX][BILLING] confirm pass completed billing_turn_id={} codex_turn_id={} initial_emitted={:.6f} "
       "high_water={:.6f} attempts={} stop={} full_ladder={}",
       base::goQuote(billingTurnID), base::goQuote(codexTurnID), initialEmitted, r.highWater, r.attempts, r.stop,
       options.fullLadder);
}

void finalizeKavrinoCreditsCostAsyncWith(const std::string& apiKey, const std::string& billingTurnID,
                                         const std::string& codexTurnID, const session::StreamCallback& emit,
                                         const kavrinoCreditsPollOptions& options) {
  // Nothing has been emitted yet, so previous is 0 and the first figure found is emitted in full.
  auto r = pollKavrinoCreditsCostAfterTurn(apiKey, billingTurnID, codexTurnID, emit, "from async lookup", 0, options);
  KLOG("[CODEX][BILLING] async managed credits lookup completed billing_turn_id={} codex_turn_id={} "
       "high_water={:.6f} attempts={} stop={} full_ladder={}",
       base::goQuote(billingTurnID), base::goQuote(codexTurnID), r.highWater, r.attempts, r.stop, options.fullLadder);
}

// Captured charges win over the prefetch, but only when the caller says they count. A figure of 0
// is never chosen, and the default result has chosen set to false.
codexCreditsInitialCost selectCodexKavrinoCreditsInitialCost(bool capturedCounts, bool prefetchKnown, double captured,
                                                             double prefetched) {
  if (capturedCounts && captured > 0) return {captured, "captured backend events", true, true};
  if (prefetchKnown && prefetched > 0) return {prefetched, "prefetch", true, true};
  return {};
}

// Only records the wish; the lookup starts at the next flush. Calls after that flush have no
// effect.
void kavrinoCreditsPrefetcher::trigger() {
  std::lock_guard lock(mu);
  wanted = true;
}

void kavrinoCreditsPrefetcher::flush() {
  {
    std::lock_guard lock(mu);
    // Checked and set under one lock, so concurrent flushes start a single task, and a flush
    // without an earlier trigger does nothing.
    if (!wanted || flushed) return;
    flushed = true;
  }
  // The task holds a shared pointer and so keeps the object alive until it ends. This needs the
  // object to be owned by a shared_ptr already; otherwise shared_from_this throws.
  auto self = shared_from_this();
  // Without a task the figure stays unknown; the turn's end looks it up itself.
  if (!base::startDetachedOrLog("[CODEX][BILLING]", "the credits prefetch", [self] {
        // The lookup runs without the mutex, so value() does not block behind the network.
        auto figure = self->fetch_ ? self->fetch_() : std::nullopt;
        {
          std::lock_guard lock(self->mu);
          if (figure && *figure > self->resolved) self->resolved = *figure;
        }
        // Fired after the figure is stored, because a reader wakes on this event and then calls
        // value().
        self->done.fire();
      })) {
    // Must fire here too, or a reader from pendingRead would wait forever for a task that never
    // ran.
    self->done.fire();
  }
}

std::pair<double, bool> kavrinoCreditsPrefetcher::value() const {
  std::lock_guard lock(mu);
  // resolved starts at 0 and only rises, so a positive value doubles as the sign that the lookup
  // succeeded.
  return {resolved, resolved > 0};
}

kavrinoCreditsRead kavrinoCreditsPrefetcher::pendingRead() {
  {
    std::lock_guard lock(mu);
    // Before a flush there is no task to fire done, so a reader would never return.
    if (!flushed) return nullptr;
  }
  // The reader blocks until the prefetch ends and also keeps the prefetcher alive, so it belongs
  // on a background task.
  return [self = shared_from_this()]() -> std::optional<double> {
    self->done.wait();
    auto [figure, known] = self->value();
    if (!known) return std::nullopt;
    return figure;
  };
}

std::optional<double> codexCreditsCapture::observe(std::string_view method, const Json& params) {
  auto charge = extractCodexKavrinoCreditsCostNotification(method, params);
  if (!charge) return std::nullopt;
  // Without a response id the whole notification is hashed, so an identical repeat is still
  // recognised.
  std::string key = charge->responseID.empty() ? codexKavrinoCreditsNotificationFingerprint(method, params)
                                               : charge->responseID;
  if (key.empty()) {
    KLOG("[CODEX][BILLING] skipped backend credits_charged event without stable id method={} credits={:.6f}",
         base::goQuote(method), charge->credits);
    return std::nullopt;
  }
  // The first charge for a key stands: a repeat is ignored even if its amount differs.
  if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) {
    KLOG("[CODEX][BILLING] skipped duplicate backend credits_charged event response={} credits={:.6f}",
         base::goQuote(key), charge->credits);
    return std::nullopt;
  }
  seen_.push_back(std::move(key));
  total_ += charge->credits;
  ++count_;
  // key was moved into seen_ above, so the log reads it back from there.
  KLOG("[CODEX][BILLING] captured backend credits_charged response={} method={} credits={:.6f} total={:.6f} count={}",
       base::goQuote(charge->responseID.empty() ? seen_.back() : charge->responseID), base::goQuote(method),
       charge->credits, total_, count_);
  return charge->credits;
}

void finalizeCodexKavrinoCreditsCost(const std::string& apiKey, const std::string& billingTurnID,
                                     const std::string& codexTurnID, const session::StreamCallback& emit,
                                     const codexCreditsCapture& capture,
                                     const std::shared_ptr<kavrinoCreditsPrefetcher>& prefetcher, bool fullLadder,
                                     bool capturedCounts) {
  // value() does not wait, so a prefetch still running counts as unknown here and is picked up by
  // the reader below.
  auto [prefetched, known] = prefetcher ? prefetcher->value() : std::pair<double, bool>{0, false};
  auto initial = selectCodexKavrinoCreditsInitialCost(capturedCounts, known, capture.total(), prefetched);
  // If the emit reports failure, control falls through to the asynchronous lookup, which starts
  // again from 0.
  if (initial.chosen && feed::emitKavrinoCreditsCost(emit, initial.figure)) {
    KLOG("[CODEX][BILLING] emitted managed credits cost from {} billing_turn_id={} codex_turn_id={} credits={:.6f} "
         "captured_count={}",
         initial.source, base::goQuote(billingTurnID), base::goQuote(codexTurnID), initial.figure, capture.count());
    // Everything is captured by value, since the references passed in may be gone before the task
    // runs. The null reader makes the confirm pass use the emitted figure as its first read.
    base::startDetachedOrLog("[CODEX][BILLING]", "the credits confirmation",
                             [apiKey, billingTurnID, codexTurnID, emit, fullLadder, figure = initial.figure] {
                               confirmKavrinoCreditsCostDeltaWith(apiKey, billingTurnID, codexTurnID, emit,
                                                                  {nullptr, fullLadder}, figure);
                             });
    return;
  }
  // A prefetch already started becomes the first attempt of the poll, which saves a second request
  // for the same turn. With no prefetcher, or one never flushed, the reader is null and the poll
  // does its own lookup.
  kavrinoCreditsRead reader = prefetcher ? prefetcher->pendingRead() : nullptr;
  KLOG("[CODEX][BILLING] async lookup scheduled billing_turn_id={} codex_turn_id={} reuse_prefetch={} full_ladder={}",
       base::goQuote(billingTurnID), base::goQuote(codexTurnID), reader != nullptr, fullLadder);
  base::startDetachedOrLog("[CODEX][BILLING]", "the credits lookup",
                           [apiKey, billingTurnID, codexTurnID, emit, fullLadder, reader = std::move(reader)] {
                             finalizeKavrinoCreditsCostAsyncWith(apiKey, billingTurnID, codexTurnID, emit,
                                                                 {reader, fullLadder});
                           });
}

}  // namespace kavrino::codex::supervision
