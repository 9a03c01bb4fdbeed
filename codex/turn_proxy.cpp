/*
 * Runs a local HTTP server between one chat's Codex engine and the upstream gateway, so turn
 * changes need no new engine address. Each request is checked for the session key and the engine
 * generation, stamped with the current turn id, possibly rewritten, and streamed on; the answer is
 * relayed chunk by chunk. Along the way the proxy records spend, timeline marks and gateway
 * refusals for the turn's code to read. The session functions at the end open, reuse, replace and
 * close the proxy under the session's locks.
 */
#include "codex/turn_proxy.h"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/net/url.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "codex/turn_stages.h"
#include "codex/turn_timeline.h"
#include "mcp/proxy.h"
#include "mcp/service_origin.h"
#include "session/session.h"
#include "sourcecontrol/patch_interceptor.h"

namespace kavrino::codex {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Goes out with status 503, both when the proxy object is already gone and when admitRequest turns
// the request away.
constexpr std::string_view kRefusedEnded = "kavrino turn proxy: turn already ended";
constexpr std::string_view kForbidden = "kavrino turn proxy: forbidden";

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The process's random key for hashing request bodies (SipHash-2-4, 64-bit result).
const std::string& bodyHashKey() {
  // Created on first use and then kept, so equal bodies give equal hashes for the life of the
  // process.
  static const std::string key = [] {
    auto r = base::secureRandomBytes(16);
    return r ? *r : std::string(16, '\x5a');
  }();
  return key;
}

// Gives trackInflight its map key. If SipHash cannot be fetched or any step fails, std::hash takes
// its place; both give the same value for the same body within the process.
uint64_t hashBody(std::string_view body) {
  uint64_t out = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) return std::hash<std::string_view>{}(body);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = 8;
  // Asks for an 8-byte result, which fills the uint64_t exactly.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_end()};
  const std::string& key = bodyHashKey();
  unsigned char digest[16] = {};
  size_t len = 0;
  if (ctx != nullptr && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &len, sizeof digest) == 1) {
    std::memcpy(&out, digest, std::min<size_t>(len, sizeof out));
  } else {
    out = std::hash<std::string_view>{}(body);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// Form values of a query; none when any part does not decode or holds a ";".
std::optional<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> values;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = base::net::unescapeQuery(part.substr(0, eq));
    auto value = base::net::unescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

// These headers describe a single connection, and each side of the proxy has its own, so they are
// not copied across in either direction.
bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                              "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};
  std::string lower = base::toLowerAscii(name);
  return std::find(std::begin(kHop), std::end(kHop), lower) != std::end(kHop);
}

// "content-type" → "Content-Type".
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A dash makes the next letter upper case and any other character makes it lower case, so
    // "X-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

// "12" gives 12, while an empty value, "12a", "-1" and a number beyond 64 bits give none, the same
// result as a missing header.
std::optional<uint64_t> declaredLength(const base::net::Headers& h) {
  if (!h.has("Content-Length")) return std::nullopt;
  std::string v = base::trimSpaceCopy(h.get("Content-Length"));
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// The answer's head and pieces, as the transport hands them over.
class AnswerRelay : public base::net::StreamReceiver {
 public:
  AnswerRelay(base::net::ResponseWriter& w) : w_(w) {}

  // Passes status and headers on before any body arrives. The result tells the transport whether
  // the engine still accepts data.
  bool onHead(int status, const base::net::Headers& headers) override {
    status_ = status;
    copyCodexTurnProxyHeaders(w_.header(), headers);
    errorHeader_ = base::trimSpaceCopy(headers.get("X-Kavrino-AI-Error"));
    // Kept before the engine sees the answer, so its next request finds the tools.
    if (snapshot_ && status >= 200 && status <= 299) tools_->Commit(snapshot_);
    w_.writeHeader(status);
    // Sends the head at once, so the engine does not wait for the first chunk to learn the status.
    w_.flush();
    return !w_.failed();
  }
  bool onChunk(std::string_view data) override {
    // Only an answer carrying the gateway's error header is captured, up to a fixed bound;
    // ordinary streams are not held in memory.
    if (!errorHeader_.empty()) capture_.Write(data);
    return chunk_ ? (*chunk_)(data) : true;
  }

  // Borrowed from streamCodexTurnProxyBody and set just before the transfer, so it is valid only
  // while that call runs.
  const std::function<bool(std::string_view)>* chunk_ = nullptr;
  int status_ = 0;
  std::string errorHeader_;
  supervision::codexBoundedCapture capture_{"", kCodexTurnProxyCapture};
  supervision::codexCompactionTools* tools_ = nullptr;
  std::shared_ptr<supervision::codexToolsSnapshot> snapshot_;  // committed on a 2xx answer

 private:
  base::net::ResponseWriter& w_;
};

}  // namespace

// ---- free operations

bool codexTurnProxyDisabled() {
  // After trimming and lowering the case only "1", "true" and "yes" switch the proxy off; "on" or
  // "0" leave it running.
  std::string v = base::toLowerAscii(base::trimSpaceCopy(base::env::get("KAVRINO_CODEX_DISABLE_TURN_PROXY")));
  return v == "1" || v == "true" || v == "yes";
}

// The reverse of BaseURL: "/e3/v1/responses" gives 3 and "/v1/responses". Paths such as
// "/v1/responses", "/e3" or "/ex/responses", and a number too large, come back unchanged with
// generation 0.
std::pair<uint64_t, std::string> codexTurnProxyRequestEngine(std::string_view path) {
  if (!base::startsWith(path, "/e")) return {0, std::string(path)};
  std::string_view rest = path.substr(2);
  size_t slash = rest.find('/');
  // "/e/" has no number and "/e3" has no path after it; neither is a generation prefix.
  if (slash == 0 || slash == std::string_view::npos) return {0, std::string(path)};
  std::string_view digits = rest.substr(0, slash);
  uint64_t gen = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
  if (ec != std::errc() || ptr != digits.data() + digits.size() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, std::string(path)};
  }
  return {gen, std::string(rest.substr(slash))};
}

base::Result<std::string> buildCodexTurnProxyUpstreamURL(const std::string& base, const std::string& path,
                                                        const std::string& rawQuery, const std::string& turnID) {
  // Removes trailing slashes from the base, because the path brings its own leading one.
  std::string joined = base::trimSpaceCopy(base);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  auto u = base::net::parseURL(joined);
  if (!u || u->scheme.empty() || !u->hasAuthority) {
    return base::fail(base::Error(fmt::format("parse {}: not an absolute url", base::goQuote(joined))));
  }
  std::string query;
  if (auto values = parseQuery(rawQuery)) {
    if (!turnID.empty()) {
      // The current turn replaces whatever turn the engine named: with turn "b", "x=1&turn_id=a"
      // becomes "turn_id=b&x=1", as the keys are sorted on output.
      std::erase_if(*values, [](const auto& kv) { return kv.first == "turn_id"; });
      values->emplace_back("turn_id", turnID);
    }
    query = base::net::encodeQuerySorted(std::move(*values));
  } else {
    // A query that does not parse is kept as it came, with the turn appended: "a=1;c" becomes
    // "a=1;c&turn_id=b".
    query = rawQuery;
    if (!turnID.empty()) {
      if (!base::trimSpace(query).empty()) query += '&';
      query += "turn_id=" + base::net::queryEscape(turnID);
    }
  }
  // An empty query also clears the flag, so the URL does not end in a bare question mark.
  u->hasQuery = !query.empty();
  u->query = query;
  return u->string();
}

std::string codexChildThreadOfRequest(const base::net::Headers& headers) {
  // The request id names a child thread only when the subagent header is present; a parent request
  // gives an empty string.
  if (base::trimSpace(headers.get("x-openai-subagent")).empty()) return "";
  return base::trimSpaceCopy(headers.get("X-Client-Request-Id"));
}

std::pair<std::string, std::string> codexRequestConversation(const base::net::Headers& headers) {
  // The underscore spelling is read first, the dashed one only when the first is blank.
  std::string conversation = base::trimSpaceCopy(headers.get("session_id"));
  if (conversation.empty()) conversation = base::trimSpaceCopy(headers.get("session-id"));
  return {conversation, base::trimSpaceCopy(headers.get("x-openai-subagent"))};
}

void copyCodexTurnProxyHeaders(base::net::Headers& destination, const base::net::Headers& source) {
  for (const auto& [name, value] : source.entries()) {
    if (isHopByHop(name)) continue;
    // Adds rather than sets, so a header that occurs several times keeps all its values.
    destination.add(canonicalHeaderKey(name), value);
  }
}

// Gives the source a callback that writes and flushes each piece, and returns the bytes written
// together with the first side found to have failed.
std::pair<int64_t, std::optional<base::Error>> streamCodexTurnProxyBody(base::net::ResponseWriter& w,
                                                                       const codexTurnProxyBodySource& source) {
  int64_t written = 0;
  bool writeFailed = false;
  std::function<bool(std::string_view)> chunk = [&](std::string_view data) {
    // An empty piece is neither written nor counted, and the stream goes on.
    if (data.empty()) return true;
    w.write(data);
    w.flush();
    if (w.failed()) {
      writeFailed = true;
      // Returning false stops the source once the engine no longer takes data. The piece that
      // failed is not counted.
      return false;
    }
    written += static_cast<int64_t>(data.size());
    return true;
  };
  base::Status st = source(chunk);
  // Tested before the source's status, because stopping the source may make it report an error of
  // its own that would hide the real cause.
  if (writeFailed) return {written, base::Error("write to the engine failed", "downstream")};
  if (!st) return {written, st.error()};
  return {written, std::nullopt};
}

std::unique_ptr<base::net::PooledClient> newCodexTurnProxyTransport() {
  base::net::PoolOptions options;
  options.connectTimeout = 15s;
  options.tcpKeepAlive = 30s;
  options.maxIdleConnections = 32;
  options.maxIdleConnectionsPerHost = 8;
  options.idleConnectionTimeout = 90s;
  options.expectContinueTimeout = 1s;
  mcp::configureEdgeH2Keepalive(options);
  return std::make_unique<base::net::PooledClient>(options);
}

// The pointer is never deleted, so streams that outlast their proxy's Close, or run while the
// process exits, still have a transport.
base::net::PooledClient& codexTurnProxyTransport() {
  // Shared by every proxy for the life of the process.
  static base::net::PooledClient* transport = newCodexTurnProxyTransport().release();
  return *transport;
}

// ---- the proxy

namespace {

// The script mirror's apply_patch interceptor behind the proxy's interface: patches the
// engine would apply in its own sandbox are applied to the local mirror and their results
// written into the next request.
class mirrorPatchInterceptor final : public codexApplyPatchInterceptor {
 public:
  void SetSessionID(const std::string& sessionID) override { impl_.SetSessionID(sessionID); }
  void ResetTurn(const std::string& turnID) override { impl_.ResetTurn(turnID); }
  std::pair<std::string, bool> RewriteRequestBodyFor(std::string body, const std::string& turnID,
                                                    const std::string& childThread) override {
    return impl_.RewriteRequestBodyFor(std::move(body), turnID, childThread);
  }
  void setOnChanged(std::function<void(const std::string&)> f) { impl_.onChanged = std::move(f); }
  int Refusals() const override { return impl_.Refusals(); }
  std::chrono::system_clock::time_point FirstRefusalAt() const override { return impl_.FirstRefusalAt(); }
  std::pair<int, std::chrono::system_clock::time_point> AgentRefusals(const std::string& agentKey) const override {
    return impl_.AgentRefusals(agentKey);
  }

 private:
  sourcecontrol::codexApplyPatchInterceptor impl_;
};

}  // namespace

// Validates the upstream, binds the listener, fills in the object and only then starts the serving
// thread, so no request meets a half-built proxy. On failure the caller gets an error and no
// proxy.
base::Result<std::shared_ptr<codexTurnProxy>> newCodexTurnProxy(const std::string& rawBase) {
  std::string upstream = base::trimSpaceCopy(rawBase);
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  if (upstream.empty()) return base::fail("codex turn proxy: empty upstream base url");
  if (auto parsed = base::net::parseURL(upstream); !parsed) {
    return base::fail(base::wrap(parsed.error(), "codex turn proxy: invalid upstream base url " + base::goQuote(upstream)));
  }
  base::net::ServerOptions options;
  options.headerTimeout = 30s;
  // An engine reading a long answer slowly is no stall of ours to end.
  options.writeStallTimeout = 5min;
  // The engine's requests never carry the local token: under a flood of local
  // connections the ones with the chat's key keep theirs (a streamed answer is paid for
  // and never resent). The proxy is known only once it exists; nothing is served before.
  auto owner = std::make_shared<std::weak_ptr<codexTurnProxy>>();
  options.priorityRequest = [owner](const base::net::Request& r) {
    auto self = owner->lock();
    return base::net::isBodilessHealthCheck(r) || (self && self->carriesSessionKey(r));
  };
  // Port 0 lets the system choose a free one, and the loopback address keeps the listener on this
  // machine. The chosen port is read back for baseURL_ below.
  auto server = base::net::HttpServer::listen("127.0.0.1", "0", options);
  if (!server) return base::fail(base::wrap(server.error(), "codex turn proxy: listen failed"));
  std::shared_ptr<codexTurnProxy> p(new codexTurnProxy());
  *owner = p;
  p->upstreamBase_ = upstream;
  p->server_ = std::shared_ptr<base::net::HttpServer>(std::move(*server));
  p->baseURL_ = fmt::format("http://{}", p->server_->address());
  p->client_ = &codexTurnProxyTransport();
  p->applyPatch = std::make_unique<mirrorPatchInterceptor>();
  p->compactionTools_ = supervision::newCodexCompactionTools();

  // The proxy owns both the interceptor and the server. A strong reference in their callbacks
  // would form a cycle and the destructor would never run.
  std::weak_ptr<codexTurnProxy> weak = p;
  static_cast<mirrorPatchInterceptor&>(*p->applyPatch).setOnChanged([weak](const std::string& turn) {
    if (auto self = weak.lock()) self->noteSpendPatchChange(turn);
  });
  base::net::Handler handler = [weak](base::net::ResponseWriter& w, base::net::Request& r) {
    auto self = weak.lock();
    // The listener can briefly outlive the proxy; a request in that gap gets a 503.
    if (!self) return base::net::writeText(w, 503, kRefusedEnded);
    self->ServeHTTP(w, r);
  };
  // The thread holds the server and the shared serve state but not the proxy, so it can finish its
  // work after the proxy is destroyed.
  auto serving = base::startDetached("the codex turn proxy", [server = p->server_, state = p->serveState_,
                                                               baseURL = p->baseURL_, handler = std::move(handler)] {
    base::Status st = server->serve(handler);
    // Close sets closing before it shuts the server down, so a serve that returns with the flag
    // still unset stopped by itself. alive then turns false and ensureCodexTurnProxy opens a
    // replacement.
    if (!state->closing.load()) {
      state->serveFailed = true;
      KLOG("[CODEX][TURN-PROXY] serve stopped without a close (port {} is dead; the next turn opens a fresh proxy): {}",
           baseURL, st ? std::string("<nil>") : st.error().text());
    }
    state->serveDone.fire();
  });
  if (!serving) {
    // No thread exists to fire this, so it is fired here for whoever looks at or waits on it.
    p->serveState_->serveDone.fire();
    return base::fail(base::wrap(serving.error(), "codex turn proxy"));
  }
  return p;
}

codexTurnProxy::~codexTurnProxy() { Close(); }

// Generation 0 has no prefix; after two retirements the address ends in "/e2". An engine must be
// given this value after a retirement, because requests under an older one are refused.
std::string codexTurnProxy::BaseURL() const {
  std::lock_guard lock(dispatchMu);
  if (engineGen == 0) return baseURL_;
  return fmt::format("{}/e{}", baseURL_, engineGen);
}

// Stores the key before the turn changes, so requests of the new turn are checked against the new
// key.
void codexTurnProxy::SetTurnID(const std::string& id, const std::string& key) {
  {
    std::unique_lock lock(mu);
    sessionKey = base::trimSpaceCopy(key);
  }
  SetTurnID(id);
}

void codexTurnProxy::SetTurnID(const std::string& raw) {
  std::string id = base::trimSpaceCopy(raw);
  // Held across both the id change and ResetTurn. requestTurnID takes the same lock, so a request
  // cannot get the new id while the interceptor still holds the old turn's state.
  std::lock_guard t(transition);
  bool changed = false;
  {
    // The inner lock covers only the swap, so plain TurnID readers do not wait for the reset.
    std::unique_lock lock(mu);
    changed = turnID != id;
    turnID = id;
  }
  // Setting the same id again must not reset the interceptor, which would lose what it has
  // gathered for the running turn.
  if (changed) applyPatch->ResetTurn(id);
}

std::string codexTurnProxy::TurnID() const {
  std::shared_lock lock(mu);
  return turnID;
}

std::string codexTurnProxy::requestTurnID() const {
  std::lock_guard t(transition);
  return TurnID();
}

// Checks the generation and marks the dispatch under one lock, so a retirement falls wholly before
// or wholly after a request. Requests that are not for a model are checked for generation only.
bool codexTurnProxy::admitRequest(uint64_t gen, bool isModelRequest) {
  std::lock_guard lock(dispatchMu);
  if (gen != engineGen) return false;
  if (isModelRequest && dispatch) return dispatch->mark();
  return true;
}

// Fencing and raising the generation form one step under dispatchMu. If the watch refuses the
// fence, the generation stays and the engine goes on; without a watch the engine is always
// retired. Going from 0 to 1 turns away every request without the "/e1" prefix.
bool codexTurnProxy::retireStalledEngine(const std::shared_ptr<codexDispatchWatch>& watch) {
  std::lock_guard lock(dispatchMu);
  bool fenced = watch ? watch->fence() : true;
  if (fenced) ++engineGen;
  return fenced;
}

void codexTurnProxy::setDispatchWatch(const std::shared_ptr<codexDispatchWatch>& watch) {
  std::lock_guard lock(dispatchMu);
  dispatch = watch;
}

void codexTurnProxy::clearDispatchWatch(const std::shared_ptr<codexDispatchWatch>& watch) {
  std::lock_guard lock(dispatchMu);
  // Clears only the caller's own watch, so a late clean-up cannot remove the one a newer turn has
  // set.
  if (dispatch == watch) dispatch.reset();
}

// Returns the age of the first identical request, whether this one is a duplicate, and the
// function that ends the tracking. The caller must run that function when its request is over.
std::tuple<std::chrono::milliseconds, bool, std::function<void()>> codexTurnProxy::trackInflight(uint64_t hash) {
  std::lock_guard lock(inflightMu);
  auto now = Clock::now();
  if (auto it = inflight.find(hash); it != inflight.end()) {
    // A duplicate gets a release that does nothing: the entry belongs to the first request and
    // keeps its start time until that one finishes.
    return {std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second), true, [] {}};
  }
  inflight.emplace(hash, now);
  // Held weakly, so a request still open does not keep the proxy alive.
  std::weak_ptr<codexTurnProxy> weak = weak_from_this();
  return {0ms, false, [weak, hash] {
            if (auto self = weak.lock()) {
              std::lock_guard lock(self->inflightMu);
              self->inflight.erase(hash);
            }
          }};
}

size_t codexTurnProxy::inflightForTesting() {
  std::lock_guard lock(inflightMu);
  return inflight.size();
}

void codexTurnProxy::noteTimelineRequest(const base::net::Headers& headers) {
  // Requests of subagents are left out; the timeline counts the parent's model calls.
  if (!base::trimSpace(headers.get("x-openai-subagent")).empty()) return;
  std::shared_ptr<codexDispatchWatch> watch;
  {
    std::lock_guard lock(dispatchMu);
    // Copied under the lock and used after it, so the timeline call does not hold up admitRequest.
    watch = dispatch;
  }
  if (!watch || !watch->stages()) return;
  if (auto timeline = watch->stages()->timeline()) timeline->noteModelRequest();
}

namespace {
std::shared_ptr<supervision::codexSpendCheckpoint> spendFor(const codexTurnProxy& p, const std::string& turnID) {
  auto cp = p.spend.load();
  // A checkpoint set up for a different billing turn is ignored, so a late request cannot be
  // counted against the wrong turn. The three note functions below do nothing in that case.
  if (!cp || cp->billingTurnID != base::trimSpace(turnID)) return nullptr;
  return cp;
}
}  // namespace

void codexTurnProxy::noteSpendRequest(const std::string& turnID, const std::string& threadID) {
  if (auto cp = spendFor(*this, turnID)) cp->noteRequest(threadID);
}

void codexTurnProxy::noteSpendCompaction(const std::string& turnID, const std::string& threadID) {
  if (auto cp = spendFor(*this, turnID)) cp->noteCompaction(threadID);
}

void codexTurnProxy::noteSpendPatchChange(const std::string& turnID) {
  if (auto cp = spendFor(*this, turnID)) cp->noteChange("apply_patch");
}

void codexTurnProxy::recordGatewayTerminalError(const std::string& code, const std::string& message,
                                                const std::string& turnID, const std::string& conversation,
                                                const std::string& subagent) {
  // The current turn is passed as a function, so it is read when the record asks for it and not
  // when the request began.
  terminal_.record(code, message, turnID, conversation, subagent, [this] { return TurnID(); });
}

void codexTurnProxy::clearGatewayTerminalError(const std::string& turnID, const std::string& conversation,
                                               const std::string& subagent) {
  terminal_.clear(turnID, conversation, subagent);
}

std::optional<supervision::codexGatewayTerminalError> codexTurnProxy::gatewayTerminalError(
    std::chrono::steady_clock::time_point since, const std::string& turnID, const std::string& conversation) const {
  return terminal_.lookup(since, turnID, conversation);
}

bool codexTurnProxy::alive() const {
  // Any one of the three is enough to make the proxy unusable: a close begun, a serve that failed,
  // or a serving thread that has ended.
  return !serveState_->closing.load() && !serveState_->serveFailed.load() && !serveState_->serveDone.fired();
}

void codexTurnProxy::Close() {
  // The destructor calls this too, so the shutdown has to run only once.
  std::call_once(closeOnce, [this] {
    serveState_->closing = true;
    // Streams still running after the deadline finish on their own.
    if (server_) server_->shutdown(2s);
  });
}

void codexTurnProxy::killListenerForTesting() { server_->killListenerForTesting(); }

bool codexTurnProxy::carriesSessionKey(const base::net::Request& r) const {
  std::string expected;
  {
    std::shared_lock lock(mu);
    expected = sessionKey;
  }
  std::string given = r.headers.get("X-Kavrino-API-Key");
  // An empty stored key matches nothing, so every request is refused until SetTurnID has supplied
  // one. A request with an Origin header, which browsers add, is refused even with the right key.
  // The comparison takes constant time.
  return !r.headers.has("Origin") && !expected.empty() && base::constantTimeEqual(given, expected);
}

// Order matters here: key check, turn id, admission, spend notes, body preparation, transfer, and
// last the record of a refusal or its removal. A request refused early is neither counted nor sent
// upstream.
void codexTurnProxy::ServeHTTP(base::net::ResponseWriter& w, base::net::Request& r) {
  // Only the engine launched for this chat may spend its credits.
  {
    if (!carriesSessionKey(r)) {
      KLOG("[CODEX][TURN-PROXY] refused a request without the session key path={} origin={}", base::goQuote(r.path),
           r.headers.has("Origin"));
      return base::net::writeText(w, 403, kForbidden);
    }
  }
  // Read once and used to the end, so a request that outlives its turn is still billed and
  // recorded under the turn it began in.
  const std::string turn = requestTurnID();
  const std::string childThread = codexChildThreadOfRequest(r.headers);
  auto [gen, path] = codexTurnProxyRequestEngine(r.path);
  const bool isModelRequest = r.method == "POST" && base::endsWith(path, "/responses");
  if (!admitRequest(gen, isModelRequest)) {
    KLOG("[CODEX][TURN-PROXY] refused a request of a retired engine or a stalled turn engine_gen={} path={}", gen,
         base::goQuote(path));
    return base::net::writeText(w, 503, kRefusedEnded);
  }
  auto [conversation, subAgent] = codexRequestConversation(r.headers);
  if (isModelRequest) {
    noteSpendRequest(turn, conversation);
    noteTimelineRequest(r.headers);
  }

  const auto start = Clock::now();
  // The service address is resolved again for each request, so a change there takes effect without
  // a new proxy.
  auto upstreamURL = buildCodexTurnProxyUpstreamURL(mcp::resolveKavrinoServiceURL(upstreamBase_), path, r.rawQuery, turn);
  if (!upstreamURL) {
    KLOG("[CODEX][TURN-PROXY] bad upstream url path={} error={}", base::goQuote(path), upstreamURL.error().text());
    return base::net::writeText(w, 502, "kavrino turn proxy: bad upstream url");
  }

  base::net::StreamRequest out;
  out.method = r.method;
  out.url = *upstreamURL;
  // A model request costs credits: the transport never sends it twice.
  out.mayResend = r.method != "POST";
  out.chunkBytes = kCodexTurnProxyChunk;
  const std::optional<uint64_t> declared = declaredLength(r.headers);
  const bool incomingBody = (declared && *declared > 0) || r.headers.has("Transfer-Encoding");
  std::shared_ptr<supervision::codexToolsSnapshot> toolsSnapshot;
  std::function<void()> release = [] {};
  // Refers to the variable, not to its present value, so the release assigned further down runs on
  // every way out of this function.
  struct Release {
    std::function<void()>& fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  // Only a POST that may fit in memory is read here. A missing or unreadable length is also read,
  // as the size is not known yet.
  if (r.method == "POST" && (!declared || *declared <= static_cast<uint64_t>(kCodexTurnProxyMaxBody))) {
    std::string body;
    // One byte above the maximum tells a body of exactly the maximum from a larger one: with a
    // maximum of 10, reading stops at 11, a body of 10 is processed, and 11 goes to the streaming
    // path.
    const size_t limit = static_cast<size_t>(kCodexTurnProxyMaxBody) + 1;
    if (r.body != nullptr) {
      char buf[64 * 1024];
      while (body.size() < limit) {
        auto n = r.body->read(buf, std::min(sizeof buf, limit - body.size()));
        if (!n) {
          KLOG("[CODEX][TURN-PROXY] request body read failed path={} error={}", base::goQuote(path), n.error().text());
          return base::net::writeText(w, 502, "kavrino turn proxy: bad request body");
        }
        // Zero bytes means the end of the body, not an error.
        if (*n == 0) break;
        body.append(buf, *n);
      }
    }
    if (body.size() > static_cast<size_t>(kCodexTurnProxyMaxBody)) {
      // Too large to hold: what was read goes first, the rest streams after it.
      out.body = std::move(body);
      out.bodyRest = r.body;
      out.contentLength = declared;
    } else {
      const size_t received = body.size();
      // Runs before the compaction check, the hash and the length, so all of them work on the body
      // that is really sent.
      auto [rewritten, changed] = applyPatch->RewriteRequestBodyFor(std::move(body), turn, childThread);
      body = std::move(rewritten);
      if (changed) {
        KLOG("[CODEX][TURN-PROXY] rewrote aborted apply_patch output path={} body_bytes={}->{}", base::goQuote(path),
             received, body.size());
      }
      if (supervision::codexIsCompactionRequest(path, body)) noteSpendCompaction(turn, conversation);
      // A body with a content encoding is not plain text, so the tools step leaves it alone.
      if (compactionTools_ && base::endsWith(path, "/responses") && !r.headers.has("Content-Encoding")) {
        auto prepared = compactionTools_->Prepare(body);
        // Only handed to the relay later; it is committed when the answer turns out to be a 2xx,
        // so a failed request leaves the stored tools as they were.
        toolsSnapshot = std::move(prepared.snapshot);
        if (prepared.restored) {
          KLOG("[CODEX][TURN-PROXY] restored conversation tools on compaction request path={} body_bytes={}->{}",
               base::goQuote(path), body.size(), prepared.restored->size());
          body = std::move(*prepared.restored);
        }
      }
      if (base::endsWith(path, "/responses")) {
        // A duplicate is only reported in the log and still goes upstream, because the engine is
        // waiting for its answer.
        auto [age, duplicate, rel] = trackInflight(hashBody(body));
        if (duplicate) {
          KLOG("[CODEX][TURN-PROXY] identical /responses request from Codex while the first is still streaming "
               "age_ms={} body_bytes={}",
               age.count(), body.size());
        }
        release = std::move(rel);
      }
      // Must be taken before the move on the next line, which leaves body without its content.
      out.contentLength = body.size();
      out.body = std::move(body);
    }
  } else if (incomingBody) {
    // Not a POST, or declared larger than the maximum: the body goes straight through without
    // being read or changed here.
    out.bodyRest = r.body;
    out.contentLength = declared;
  }

  copyCodexTurnProxyHeaders(out.headers, r.headers);
  // The engine's value may no longer fit after a rewrite; out.contentLength carries the right one.
  out.headers.del("Content-Length");
  // The upstream's own Host goes out, and the engine's key stays with the engine's
  // request as the gateway expects it.
  out.headers.del("Host");

  AnswerRelay relay(w);
  relay.tools_ = compactionTools_.get();
  relay.snapshot_ = std::move(toolsSnapshot);
  base::net::StreamInfo info;
  std::optional<base::Status> sent;
  // Joins the two halves: streamCodexTurnProxyBody supplies the callback that writes to the
  // engine, and the relay calls it for every piece the transport delivers. The transport's own
  // status is kept in sent for the log below.
  auto [bytes, streamErr] = streamCodexTurnProxyBody(w, [&](const std::function<bool(std::string_view)>& chunk) {
    relay.chunk_ = &chunk;
    sent = client_->stream(out, relay, r.ctx, &info);
    return *sent;
  });
  if (info.connections > 1) {
    KLOG("[CODEX][TURN-PROXY] transport replayed request upstream attempts={} path={} err={}", info.connections,
         base::goQuote(path), sent && !*sent ? sent->error().text() : std::string("<nil>"));
  }
  // No head has reached the engine yet, so a 502 can still be written. Once a head has gone out
  // the status is fixed, and an error can only be logged.
  if (!info.headReceived) {
    if (r.ctx->done() || w.failed()) return;  // the engine went away
    std::string why = streamErr ? streamErr->text() : "no answer";
    KLOG("[CODEX][TURN-PROXY] upstream request failed method={} path={} error={}", base::goQuote(r.method),
         base::goQuote(path), why);
    return base::net::writeText(w, 502, "kavrino turn proxy: upstream request failed: " + why);
  }
  if (streamErr) {
    const char* side = r.ctx->done() || w.failed() ? "downstream" : "upstream";
    KLOG("[CODEX][TURN-PROXY] stream ended early side={} path={} bytes={} elapsed_ms={} status={} error={}", side,
         base::goQuote(path), bytes, msSince(start), relay.status_, streamErr->text());
  }
  // The error header decides, not the status. A POST answered with 2xx and no such header clears
  // the earlier record; any other answer leaves it as it is.
  if (!relay.errorHeader_.empty()) {
    recordGatewayTerminalError(relay.errorHeader_, supervision::codexGatewayRejectionMessage(relay.capture_.buf), turn,
                               conversation, subAgent);
  } else if (r.method == "POST" && relay.status_ >= 200 && relay.status_ <= 299) {
    clearGatewayTerminalError(turn, conversation, subAgent);
  }
}

// ---- session operations

std::shared_ptr<codexTurnProxy> ensureCodexTurnProxy(session::ClaudeSession& s, const std::string& rawUpstream) {
  // Trimmed the same way as in newCodexTurnProxy, so the comparison with upstreamBase holds when
  // only a trailing slash differs.
  std::string upstream = base::trimSpaceCopy(rawUpstream);
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  if (codexTurnProxyDisabled() || upstream.empty()) return nullptr;
  // Lets one caller at a time open or replace the proxy. s.mu is then needed only for short reads
  // and swaps, never while a listener opens or closes.
  std::lock_guard ensure(s.codexTurnProxyEnsureMu);
  std::shared_ptr<codexTurnProxy> current;
  {
    std::lock_guard lock(s.mu);
    current = s.codexTurnProxy;
  }
  if (current && current->upstreamBase() == upstream) {
    if (current->alive()) return current;
    KLOG("[CODEX][TURN-PROXY] listener stopped session={} base_url={} serve_failed={}; opening a fresh proxy",
         s.sessionID, current->BaseURL(), current->serveFailed());
    std::lock_guard lock(s.mu);
    // Counted for codexTurnProxyStallFacts, which compares it with the persistent engine's own
    // count.
    ++s.codexTurnProxyServeFailures;
  }
  if (current) {
    current->Close();
    std::lock_guard lock(s.mu);
    // Clears the field only if it still holds the proxy just closed.
    if (s.codexTurnProxy == current) s.codexTurnProxy.reset();
  }
  auto opened = newCodexTurnProxy(upstream);
  if (!opened) {
    KLOG("[CODEX][TURN-PROXY] FAILED to start local billing proxy for session={} upstream={}: {} — falling back to "
         "per-message app-server restarts (chats are more likely to lose context)",
         s.sessionID, base::goQuote(upstream), opened.error().text());
    return nullptr;
  }
  auto p = *opened;
  p->applyPatchInterceptor().SetSessionID(s.sessionID);
  std::shared_ptr<codexTurnProxy> stored;
  bool retired = false;
  {
    std::lock_guard lock(s.mu);
    // A chat that left the registry has had its proxy closed: one opened now would
    // outlive it. Checked under mu, which the teardown's close also takes.
    if (s.isRetired()) {
      retired = true;
    } else if (s.codexTurnProxy) {
      // A proxy found here was stored in the meantime; it is kept, and the new one is closed and
      // never handed out.
      stored = s.codexTurnProxy;
    } else {
      s.codexTurnProxy = p;
      ++s.codexTurnProxyOpens;
      // The session's current checkpoint is passed on under the same lock, so a replacement proxy
      // goes on counting spend.
      p->spend.store(s.codexSpendCheckpoint);
    }
  }
  if (retired) {
    KLOG("[CODEX][TURN-PROXY] not opened: session={} was torn down", s.sessionID);
    p->Close();
    return nullptr;
  }
  if (stored) {
    p->Close();
    return stored;
  }
  KLOG("[CODEX][TURN-PROXY] listening session={} base_url={} upstream={}", s.sessionID, p->BaseURL(), upstream);
  return p;
}

void closeCodexTurnProxy(session::ClaudeSession& s) {
  std::shared_ptr<codexTurnProxy> p;
  {
    std::lock_guard lock(s.mu);
    // Taken out under the lock and closed outside it, because Close may wait up to two seconds for
    // open streams.
    p = std::move(s.codexTurnProxy);
    s.codexTurnProxy.reset();
  }
  if (!p) return;
  KLOG("[CODEX][TURN-PROXY] closing session={} base_url={}", s.sessionID, p->BaseURL());
  p->Close();
}

std::pair<uint64_t, bool> codexTurnProxyStallFacts(session::ClaudeSession& s) {
  std::lock_guard lock(s.mu);
  // The counters are unsigned, so the comparison prevents a wrap: 5 opens against 3 give 2
  // replaced, and 3 against 5 give 0.
  uint64_t replaced = s.codexTurnProxyOpens > s.codexPersistentTurnProxyOpens
                          ? s.codexTurnProxyOpens - s.codexPersistentTurnProxyOpens
                          : 0;
  // A failure counts even before a new proxy is opened: the current one may report it while the
  // counter has not moved yet.
  bool failed = s.codexTurnProxyServeFailures > s.codexPersistentTurnProxyServeFailures ||
                (s.codexTurnProxy && s.codexTurnProxy->serveFailed());
  return {replaced, failed};
}

int codexTurnProxyApplyPatchRefusals(session::ClaudeSession& s) {
  std::shared_ptr<codexTurnProxy> p;
  {
    std::lock_guard lock(s.mu);
    // The shared pointer keeps the proxy alive after the lock is dropped, so the interceptor is
    // not called under s.mu. The lookups below work the same way.
    p = s.codexTurnProxy;
  }
  return p ? p->applyPatchInterceptor().Refusals() : 0;
}

std::optional<supervision::codexGatewayTerminalError> codexGatewayTerminalError(
    session::ClaudeSession& s, std::chrono::steady_clock::time_point since, const std::string& turnID,
    const std::string& conversation) {
  std::shared_ptr<codexTurnProxy> p;
  {
    std::lock_guard lock(s.mu);
    p = s.codexTurnProxy;
  }
  if (!p) return std::nullopt;
  return p->gatewayTerminalError(since, turnID, conversation);
}

std::chrono::system_clock::time_point codexTurnProxyApplyPatchFirstRefusalAt(session::ClaudeSession& s) {
  std::shared_ptr<codexTurnProxy> p;
  {
    std::lock_guard lock(s.mu);
    p = s.codexTurnProxy;
  }
  // The epoch value stands for no refusal, and also for no proxy.
  return p ? p->applyPatchInterceptor().FirstRefusalAt() : std::chrono::system_clock::time_point{};
}

std::pair<int, std::optional<std::chrono::system_clock::time_point>> codexTurnProxyAgentApplyPatchRefusals(
    session::ClaudeSession* s, const std::string& agentID) {
  if (!s) return {0, std::nullopt};
  std::shared_ptr<codexTurnProxy> p;
  {
    std::lock_guard lock(s->mu);
    p = s->codexTurnProxy;
  }
  if (!p) return {0, std::nullopt};
  auto [count, first] = p->applyPatchInterceptor().AgentRefusals(agentID);
  // The interceptor reports "no time" as the epoch; callers here get an empty optional instead and
  // cannot mistake it for a real moment.
  if (first == std::chrono::system_clock::time_point{}) return {count, std::nullopt};
  return {count, first};
}

}  // namespace kavrino::codex
