/*
 * Tries out one configured MCP server and turns whatever happens into a single result for the
 * setup page. The handler checks the request and sets a deadline; the probe then picks HTTP or a
 * child process and wraps it as a pair of send and close functions, so the handshake code doesn't
 * know which one it drives. Both kinds share the message parser and the 8 MiB cap, and match
 * answers to requests by an id counted up per session. Sends must run one after another, since a
 * session's state has no lock around its id counter, and close comes last.
 */
#include "extensions/mcp_probe.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net/download.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/tail_buffer.h"
#include "base/thread.h"
#include "platform/user_dirs.h"

namespace kavrino::extensions {
namespace {

constexpr size_t kProbeReadChunk = 64 << 10;
constexpr size_t kMaxProbeBody = 1 << 20;
// Bounds the parsed answers waiting for send. A server that floods its output blocks the reader
// task here instead of growing memory.
constexpr size_t kAnswerQueue = 16;
// One budget for both waits in close, not three seconds for each.
constexpr auto kKilledServerWait = std::chrono::seconds(3);
constexpr const char* kProtocolVersion = "2025-06-18";

base::Json probeRequest(int64_t id, const std::string& method, const base::Json& params, bool notification) {
  base::Json req = base::Json::object();
  req["jsonrpc"] = "2.0";
  // JSON-RPC tells a notification from a request by the missing id, so the member is left out
  // instead of being set to 0 or null.
  if (!notification) req["id"] = id;
  req["method"] = method;
  req["params"] = params;
  return req;
}

// Reads a descriptor line by line; a line past the cap is skipped whole.
class ProbeLineReader {
 public:
  explicit ProbeLineReader(base::UniqueFd fd) : fd_(std::move(fd)) {}
  std::optional<std::string> next() {
    for (;;) {
      // Buffered lines are served before another read, as one read can bring several. The newline
      // that ends an oversized line also ends the skipping, and that remainder is thrown away.
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        bool drop = skipping_;
        skipping_ = false;
        if (!drop) return line;
        continue;
      }
      // Reached only with no newline in the buffer. Clearing it here keeps memory near the cap
      // plus one 64 KiB chunk, however long the line grows. A line whose newline arrives in the
      // chunk that crosses the cap is still returned.
      if (pending_.size() > kMCPProbeMaxMessage) {
        pending_.clear();
        skipping_ = true;
      }
      if (eof_) {
        // A last line without a newline is still handed out once; the exchange empties the buffer,
        // so the next call ends the loop. The rest of a skipped line is not.
        if (pending_.empty() || skipping_) return std::nullopt;
        return std::exchange(pending_, std::string());
      }
      char buf[kProbeReadChunk];
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the input just as end of file does; the loop goes round once more to
      // give out what is left.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  base::UniqueFd fd_;
  std::string pending_;
  bool skipping_ = false;
  bool eof_ = false;
};

// Kills the server's whole group, then the server itself; an already gone one is fine.
void killUserMCPProbe(base::Process& p) {
  if (!p.killTree(SIGKILL)) (void)p.signal(SIGKILL);
}

// Shared by the send and close functions and the two reader tasks, so it lives until the last of
// them lets go. The readers may outlast the request, which is why nothing in here refers to the
// caller's stack.
struct StdioProbeState {
  base::ProcessPtr proc;
  base::UniqueFd stdinFd;
  base::Channel<mcpProbeMessage> answers{kAnswerQueue};
  base::tailBuffer stderrTail;
  base::OneShotEvent stderrDone;
  // Separate from the request's context: close cancels it to free a reader that is blocked on a
  // full answer queue nobody empties any more.
  base::ContextPtr stop = base::Context::withCancel(base::Context::background());
  int64_t nextID = 0;
};

}  // namespace

base::Json userMCPProbeResultToJson(const userMCPProbeResult& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.ok;
  if (!r.serverName.empty()) j["server_name"] = r.serverName;
  if (!r.serverVersion.empty()) j["server_version"] = r.serverVersion;
  j["tools"] = r.tools;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::optional<mcpProbeMessage> parseMCPProbeMessage(std::string_view text) {
  auto doc = base::parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  mcpProbeMessage m;
  // The id is kept as JSON text, so the number 3 becomes 3 while the string "3" keeps its quotes,
  // and the two don't match. Senders compare it with std::to_string of their own number.
  if (auto it = doc->find("id"); it != doc->end()) m.id = base::dumpJson(*it);
  if (auto it = doc->find("method"); it != doc->end()) {
    if (!it->is_string() && !it->is_null()) return std::nullopt;
    if (it->is_string()) m.method = it->get<std::string>();
  }
  if (auto it = doc->find("result"); it != doc->end()) m.result = base::dumpJson(*it);
  // A null error counts as absent, so a reply with both a result and "error": null is a success. A
  // wrongly typed error, code or message rejects the whole message; a missing code becomes 0.
  if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    int64_t code = 0;
    std::string message;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return std::nullopt;
      code = c->get<int64_t>();
    }
    if (auto msg = it->find("message"); msg != it->end() && !msg->is_null()) {
      if (!msg->is_string()) return std::nullopt;
      message = msg->get<std::string>();
    }
    m.error = std::pair{code, message};
  }
  return m;
}

base::Result<std::string> mcpProbeMessage::value() const {
  // An error wins over a result. Code -32601 with the message "Method not found" gives "Method not
  // found (-32601)".
  if (error) return base::fail(fmt::format("{} ({})", error->second, error->first));
  return result;
}

namespace {

// The answer to one request id out of an event stream, fed line by line.
class SSEAnswerReader {
 public:
  explicit SSEAnswerReader(std::string id) : id_(std::move(id)) {}
  // The answer, when this line ended the event that holds it.
  std::optional<base::Result<std::string>> line(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (base::startsWith(raw, "data:")) {
      std::string_view part = base::trimSpace(raw.substr(5));
      // Once the event is too large its later data lines are ignored too; the flag stays set until
      // the event ends, so a tail can't be mistaken for a complete message.
      if (oversize_ || data_.size() + part.size() > kMCPProbeMaxMessage) {
        oversize_ = true;
        data_.clear();
      } else {
        data_ += part;
      }
      return std::nullopt;
    }
    // A blank line closes an event. Other fields, such as "event:" or "id:", and comment lines
    // fall through without touching the collected data.
    if (raw.empty()) return finishEvent();
    return std::nullopt;
  }
  std::optional<base::Result<std::string>> end() { return finishEvent(); }

 private:
  std::optional<base::Result<std::string>> finishEvent() {
    // Both fields are reset before any return, so the next event starts empty whatever this one
    // held. Notifications, server requests and answers to other ids give nullopt, and reading goes
    // on.
    std::string event = std::exchange(data_, std::string());
    if (std::exchange(oversize_, false) || event.empty()) return std::nullopt;
    auto m = parseMCPProbeMessage(event);
    if (m && m->id == id_) return m->value();
    return std::nullopt;
  }
  std::string id_;
  std::string data_;
  bool oversize_ = false;  // the event's data passed the cap: it is no answer
};

}  // namespace

base::Result<std::string> readSSEProbeResponse(const std::function<std::optional<std::string>()>& nextLine,
                                               const std::string& id) {
  SSEAnswerReader reader(id);
  while (auto raw = nextLine()) {
    if (auto answer = reader.line(*raw)) return *answer;
  }
  // A stream may stop without the closing blank line, so the event still being collected gets its
  // chance here.
  if (auto answer = reader.end()) return *answer;
  return base::fail("the stream ended without an answer");
}

bool isOAuthChallenge(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    // Case is ignored. A Bearer challenge with a resource_metadata parameter counts, and so does a
    // realm that merely contains the word OAuth; Basic realm="x" does not.
    std::string lower = base::toLowerAscii(v);
    if (lower.find("resource_metadata") != std::string::npos || lower.find("authorization_uri") != std::string::npos ||
        lower.find("oauth") != std::string::npos)
      return true;
  }
  return false;
}

userMCPProbeResult runMCPProbe(const MCPProbeSend& send) {
  userMCPProbeResult r;
  base::Json init = base::Json::object();
  init["protocolVersion"] = kProtocolVersion;
  init["capabilities"] = base::Json::object();
  init["clientInfo"] = base::Json{{"name", "kavrino"}, {"version", "1.0.0"}};
  auto initResult = send("initialize", init, false);
  if (!initResult) {
    r.error = "The server didn't start: " + initResult.error().text();
    return r;
  }
  // The name and version are optional extras: a reply of another shape leaves them empty and the
  // handshake continues. They stay in the result even if listing the tools fails later.
  if (auto doc = base::parseJson(*initResult); doc && doc->is_object()) {
    if (auto info = doc->find("serverInfo"); info != doc->end() && info->is_object()) {
      if (auto n = info->find("name"); n != info->end() && n->is_string()) r.serverName = n->get<std::string>();
      if (auto v = info->find("version"); v != info->end() && v->is_string()) r.serverVersion = v->get<std::string>();
    }
  }
  (void)send("notifications/initialized", base::Json::object(), true);
  // The result of the notification before this is ignored, because a server that has gone away
  // makes this request fail as well, with a text that fits the step.
  auto listed = send("tools/list", base::Json::object(), false);
  if (!listed) {
    r.error = "The server started but didn't list its tools: " + listed.error().text();
    return r;
  }
  auto invalid = [&](const std::string& why) {
    r.error = "The server's tool list wasn't valid: " + why;
    return r;
  };
  auto doc = base::parseJson(*listed);
  if (!doc) return invalid(doc.error().text());
  std::vector<std::string> names;
  // A null result, a missing "tools" or a null one all mean no tools, and the test succeeds with
  // an empty list.
  if (!doc->is_null()) {
    if (!doc->is_object()) return invalid("the result is not an object");
    if (auto tools = doc->find("tools"); tools != doc->end() && !tools->is_null()) {
      if (!tools->is_array()) return invalid("tools is not a list");
      for (const auto& t : *tools) {
        // A null tool, or one with a missing or null name, still counts as an entry with an empty
        // name, so the number of names equals the length of the server's list.
        if (t.is_null()) {
          names.emplace_back();
          continue;
        }
        if (!t.is_object()) return invalid("a tool is not an object");
        auto n = t.find("name");
        if (n != t.end() && !n->is_null() && !n->is_string()) return invalid("a tool name is not a string");
        names.push_back(n != t.end() && n->is_string() ? n->get<std::string>() : "");
      }
    }
  }
  std::sort(names.begin(), names.end());
  r.tools = std::move(names);
  r.ok = true;
  return r;
}

base::Result<MCPProbeTransport> stdioMCPProbeSession(const base::ContextPtr& ctx, const std::string& command,
                                                     const std::vector<std::string>& args, const StringMap& env) {
  std::vector<std::string> childEnv = base::env::environment();
  // A variable that is already set is replaced in place and a new one is appended. The prefix
  // includes the '=', so setting PATH leaves PATHEXT=... alone.
  for (const auto& [k, v] : env) {
    std::string prefix = k + "=";
    auto it = std::find_if(childEnv.begin(), childEnv.end(),
                           [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    if (it != childEnv.end()) {
      *it = prefix + v;
    } else {
      childEnv.push_back(prefix + v);
    }
  }
  base::SpawnOptions opts;
  auto resolved = base::lookPath(command);
  if (!resolved) return base::fail(fmt::format("couldn't run {}: {}", base::goQuote(command), resolved.error().text()));
  opts.path = *resolved;
  opts.args = args;
  opts.env = std::move(childEnv);
  opts.dir = platform::homeDir();
  // close kills by process tree, so helpers started by the command, such as the real server behind
  // a launcher script, go with it.
  opts.newProcessGroup = true;
  auto proc = base::Process::spawn(opts);
  if (!proc) return base::fail(fmt::format("couldn't run {}: {}", base::goQuote(command), proc.error().text()));

  auto st = std::make_shared<StdioProbeState>();
  st->proc = *proc;
  st->stdinFd = st->proc->takeStdin();
  base::Status readers = base::startDetached("the MCP probe reader", [st, fd = st->proc->takeStdout()]() mutable {
    ProbeLineReader reader(std::move(fd));
    while (auto line = reader.next()) {
      std::string_view t = base::trimSpace(*line);
      // Servers may print log lines to standard output, so whatever doesn't begin with '{' is
      // passed over. Of the messages, only those with an id and no method are answers; a request
      // or notification from the server carries a method and is dropped without a reply.
      if (t.empty() || t.front() != '{') continue;
      auto m = parseMCPProbeMessage(t);
      if (!m || m->id.empty() || !m->method.empty()) continue;
      if (!st->answers.send(std::move(*m), st->stop)) break;
    }
    // Closing the queue wakes a send that waits for an answer, which then reports that the server
    // exited instead of waiting for the deadline.
    st->answers.close();
  });
  // Standard error has to be drained all the time, or a chatty server would block on a full pipe
  // and never answer.
  if (readers) readers = base::startDetached("the MCP probe error reader", [st, fd = st->proc->takeStderr()]() mutable {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      st->stderrTail.write(std::string_view(buf, static_cast<size_t>(n)));
    }
    st->stderrDone.fire();
  });
  // The first reader may already be running and hold the state. Killing the server lets that
  // reader see the end of its pipe, and the wait reaps the process.
  if (!readers) {
    (void)st->proc->killTree(SIGKILL);
    (void)st->proc->wait();
    return base::fail(fmt::format("couldn't run {}: {}", base::goQuote(command), readers.error().text()));
  }

  MCPProbeTransport t;
  t.send = [st, ctx](const std::string& method, const base::Json& params,
                     bool notification) -> base::Result<std::string> {
    // Ids start at 1. A notification uses up no number, so initialize is 1 and tools/list is 2.
    int64_t id = notification ? 0 : ++st->nextID;
    std::string line = base::dumpJson(probeRequest(id, method, params, notification)) + "\n";
    if (auto [n, err] = base::writeAllFd(st->stdinFd.get(), line); err) return base::fail("it exited");
    if (notification) return std::string();
    std::string want = std::to_string(id);
    for (;;) {
      auto m = st->answers.receive(ctx);
      // An empty receive means either that the time is up or that the reader closed the queue; the
      // context is asked first to tell them apart.
      if (!m) {
        if (ctx->done()) return base::fail(*ctx->err());
        return base::fail("it exited");
      }
      // An answer with another id is discarded and the wait goes on, still bounded by the context.
      if (m->id == want) return m->value();
    }
  };
  // The caller has to run this: the reader tasks hold the state as well, so dropping the transport
  // alone doesn't stop the server. Cancelling comes before the waits, so that a reader stuck on
  // the queue can finish.
  t.close = [st]() -> std::string {
    st->stdinFd.reset();
    st->stop->cancel();
    killUserMCPProbe(*st->proc);
    // The deadline is fixed before the first wait. If the process takes one second to go, standard
    // error gets the remaining two; a descendant that still holds the pipe open can't delay the
    // reply beyond that.
    auto until = std::chrono::steady_clock::now() + kKilledServerWait;
    (void)st->proc->waitFor(kKilledServerWait);
    // The last words of a server that exited at once may still be in the pipe.
    (void)st->stderrDone.waitFor(std::max(std::chrono::steady_clock::duration::zero(),
                                          until - std::chrono::steady_clock::now()));
    return st->stderrTail.str();
  };
  return t;
}

namespace {

constexpr size_t kHTTPErrorBodyShown = 300;

// Stops a transfer from its sink once the answer is known; not an error of the exchange.
const char* const kProbeStop = "probe: answer complete";

struct HTTPProbeState {
  std::string url;
  StringMap headers;
  std::string sessionID;
  int64_t nextID = 0;
};

// One POST of a request; the answer is read as the body arrives, so an event stream the
// server keeps open ends as soon as it carried the answer.
base::Result<std::string> httpProbeSend(const base::ContextPtr& ctx, HTTPProbeState& st, const std::string& method,
                                        const base::Json& params, bool notification) {
  int64_t id = notification ? 0 : ++st.nextID;
  base::net::DownloadRequest req;
  req.method = "POST";
  req.url = st.url;
  req.body = base::dumpJson(probeRequest(id, method, params, notification));
  req.maxRedirects = 0;  // header secrets must not follow to another host
  req.connectTimeout = std::chrono::milliseconds(0);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json, text/event-stream");
  req.headers.set("MCP-Protocol-Version", kProtocolVersion);
  for (const auto& [name, value] : st.headers) {
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it. The check returns before anything is transferred.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::fail(fmt::format("the header {} holds a line break or NUL and was not sent", base::goQuote(name)));
    req.headers.set(name, value);
  }
  if (!st.sessionID.empty()) req.headers.set("Mcp-Session-Id", st.sessionID);

  enum class Mode { None, Done, Error, Stream, Json } mode = Mode::None;
  int status = 0;
  std::vector<std::string> challenges;
  std::string body;
  std::string pending;  // the event stream's unfinished line
  bool skippingLine = false;
  SSEAnswerReader sse(std::to_string(id));
  std::optional<base::Result<std::string>> answer;
  base::net::DownloadSink sink;
  sink.onResponse = [&](const base::net::DownloadResponse& r) -> base::Status {
    status = r.status;
    // Kept for the following requests of this session, which send it back. A reply without the
    // header leaves the earlier value in place.
    if (std::string sid = r.headers.get("Mcp-Session-Id"); !sid.empty()) st.sessionID = sid;
    challenges = r.headers.values("WWW-Authenticate");
    // The order matters: refusals and errors are sorted out before the notification case, so a
    // failing status is still reported for a notification. Done stops the transfer before the
    // body, which none of those cases needs.
    if (status == 401 || status == 403) mode = Mode::Done;
    else if (status >= 400) mode = Mode::Error;
    else if (notification) mode = Mode::Done;
    else if (status >= 300) mode = Mode::Done;
    else if (r.headers.get("Content-Type").find("text/event-stream") != std::string::npos) mode = Mode::Stream;
    else mode = Mode::Json;
    if (mode == Mode::Done) return base::fail(kProbeStop);
    return {};
  };
  sink.onBody = [&](std::string_view piece) -> base::Status {
    switch (mode) {
      case Mode::Error:
        // With 250 bytes held and a piece of 100, only 50 are taken and the transfer stops at 300.
        body.append(piece.substr(0, kHTTPErrorBodyShown - std::min(body.size(), kHTTPErrorBodyShown)));
        if (body.size() >= kHTTPErrorBodyShown) return base::fail(kProbeStop);
        return {};
      case Mode::Json:
        // One byte more than the cap is kept on purpose: a body of exactly 8 MiB passes, while cap
        // + 1 proves to the check after the transfer that the reply was larger.
        body.append(piece.substr(0, kMCPProbeMaxMessage + 1 - std::min(body.size(), kMCPProbeMaxMessage + 1)));
        if (body.size() > kMCPProbeMaxMessage) return base::fail(kProbeStop);
        return {};
      case Mode::Stream:
        // A piece can end in the middle of a line or hold several lines. The unfinished part waits
        // in pending for the next piece, and each newline completes one line for the event reader.
        for (;;) {
          size_t nl = piece.find('\n');
          if (nl == std::string_view::npos) {
            if (!skippingLine) pending.append(piece);
            if (pending.size() > kMCPProbeMaxMessage) {
              pending.clear();
              skippingLine = true;
            }
            return {};
          }
          if (!skippingLine) {
            pending.append(piece.substr(0, nl));
            // Tested again because the text before the newline was added after the last size
            // check.
            if (pending.size() <= kMCPProbeMaxMessage) answer = sse.line(pending);
          }
          pending.clear();
          skippingLine = false;
          piece.remove_prefix(nl + 1);
          if (answer) return base::fail(kProbeStop);
        }
      default:
        return {};
    }
  };
  auto done = base::net::download(req, sink, ctx);
  // A stop requested by the sink is no failure. What was learned up to then, in status, mode, body
  // and answer, decides the outcome below; other errors end the request here.
  bool stoppedBySink = !done && done.error().kind() == "sink";
  if (!done && !stoppedBySink) {
    if (ctx->done()) return base::fail(*ctx->err());
    return base::fail(done.error());
  }
  if (status == 401 || status == 403) {
    if (isOAuthChallenge(challenges))
      return base::fail(fmt::format("HTTP {}: This server only accepts sign-in (OAuth), which Kavrino doesn't support "
                                    "yet, so an API key header won't work here. Try a local version of this server "
                                    "instead (see the presets)",
                                    status));
    return base::fail(fmt::format("HTTP {}: the server needs a key. Add it as a header (for example Authorization: "
                                  "Bearer <key>); sign-in pages (OAuth) aren't supported",
                                  status));
  }
  if (status >= 400) return base::fail(fmt::format("HTTP {} {}", status, base::trimSpace(body)));
  // Comes before the redirect check, so a notification is content with any status below 400 and
  // its body is never looked at.
  if (notification) return std::string();
  if (status >= 300) return base::fail(fmt::format("not an MCP answer: a redirect (HTTP {}) is not followed", status));
  if (mode == Mode::Stream) {
    // The last line may lack its newline, so it is fed in first, and then the open event is
    // closed. A line that was being skipped has no usable text left.
    if (!answer && !skippingLine && !pending.empty()) answer = sse.line(pending);
    if (!answer) answer = sse.end();
    if (answer) return *answer;
    return base::fail("the stream ended without an answer");
  }
  // The size in this text is written by hand and has to follow kMCPProbeMaxMessage when that
  // changes.
  if (body.size() > kMCPProbeMaxMessage) return base::fail("not an MCP answer: the reply is larger than 8 MiB");
  // Parsed once only for the parser's error text, as parseMCPProbeMessage just gives nullopt.
  // Unlike in the stream case, the reply's id isn't compared with the request's.
  auto doc = base::parseJson(body);
  if (!doc) return base::fail("not an MCP answer: " + doc.error().text());
  auto m = parseMCPProbeMessage(body);
  if (!m) return base::fail("not an MCP answer: not a JSON-RPC message");
  return m->value();
}

}  // namespace

MCPProbeTransport httpMCPProbeSession(const base::ContextPtr& ctx, const std::string& url, const StringMap& headers) {
  // The session id and the counter must carry over from one send to the next, so the copies of the
  // send function share one state.
  auto st = std::make_shared<HTTPProbeState>();
  st->url = url;
  st->headers = headers;
  MCPProbeTransport t;
  t.send = [ctx, st](const std::string& method, const base::Json& params, bool notification) {
    return httpProbeSend(ctx, *st, method, params, notification);
  };
  t.close = [] { return std::string(); };
  return t;
}

userMCPProbeResult probeUserMCPServer(const base::ContextPtr& ctx, const userMCPServer& server,
                                      std::chrono::nanoseconds limit) {
  userMCPProbeResult r;
  auto [entry, wrapped] = userMCPConfigEntryWrapped(server);
  if (!entry) {
    r.error = "This server can't be started.";
    return r;
  }
  auto str = [&](const char* key) {
    auto it = entry->find(key);
    return it != entry->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto map = [&](const char* key) {
    StringMap m;
    if (auto it = entry->find(key); it != entry->end() && it->is_object())
      for (const auto& [k, v] : it->items())
        if (v.is_string()) m[k] = v.get<std::string>();
    return m;
  };
  base::Result<MCPProbeTransport> transport = base::fail("no transport");
  // A non-empty url decides for HTTP, even if a command is present as well.
  if (std::string url = str("url"); !url.empty()) {
    transport = httpMCPProbeSession(ctx, url, map("headers"));
  } else {
    std::vector<std::string> args;
    if (auto it = entry->find("args"); it != entry->end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    transport = stdioMCPProbeSession(ctx, str("command"), args, map("env"));
  }
  if (!transport) {
    r.error = transport.error().text();
    return r;
  }
  r = runMCPProbe(transport->send);
  // Runs after success and failure alike, since this is what ends a stdio server. Its error output
  // is shown only when the test failed.
  std::string tail = transport->close();
  if (!r.ok && !tail.empty()) r.error += "\n" + tail;
  // Comes after the tail was added, so the no-answer text encloses both the failed step and the
  // server's last words.
  if (!r.ok && ctx->done()) r.error = fmt::format("No answer within {}. {}", base::goDuration(limit), base::trimSpace(r.error));
  return r;
}

void handleSetupTestMCPServer(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") {
    base::net::methodNotAllowed(w, "POST");
    return;
  }
  auto invalidRequest = [&] {
    userMCPProbeResult bad;
    bad.error = "invalid request";
    base::net::writeJSON(w, 400, userMCPProbeResultToJson(bad));
  };
  auto body = r.readBody(kMaxProbeBody);
  if (!body) return invalidRequest();
  auto doc = base::parseJson(*body);
  if (!doc || !doc->is_object()) return invalidRequest();
  userMCPServer raw;
  // A missing or null "server" leaves raw at its defaults, and normalized() then judges it like
  // any other input.
  if (auto it = doc->find("server"); it != doc->end() && !it->is_null()) {
    auto parsed = userMCPServerFromJson(*it);
    if (!parsed) return invalidRequest();
    raw = std::move(*parsed);
  }
  auto [server, valid] = raw.normalized();
  if (!valid) {
    userMCPProbeResult bad;
    bad.error = "Add a name and a command or an http(s) URL.";
    // Status 200 with ok false: only a malformed request gets 400, while an incomplete entry or a
    // failed test is a regular result.
    base::net::writeJSON(w, 200, userMCPProbeResultToJson(bad));
    return;
  }
  // Read once: tests shorten the limit for the whole run.
  static const std::chrono::nanoseconds limit = [] {
    std::string v = base::env::trimmed("KAVRINO_MCP_PROBE_TIMEOUT_FOR_TESTING");
    // "250" gives 250 ms. Zero, a negative number, text that isn't a number or one too large for
    // int falls back to the 60 seconds.
    if (!v.empty()) {
      try {
        int ms = std::stoi(v);
        if (ms > 0) return std::chrono::nanoseconds(std::chrono::milliseconds(ms));
      } catch (const std::exception&) {
      }
    }
    return std::chrono::nanoseconds(kMCPProbeTimeLimit);
  }();
  // Derived from the request's context, so the test ends with the request or at the limit,
  // whichever comes first.
  auto ctx = base::Context::withTimeout(r.ctx, limit);
  userMCPProbeResult result = probeUserMCPServer(ctx, server, limit);
  KLOG("[MCP USER] Tested MCP server {}: ok={} tools={}", base::goQuote(server.Name), result.ok, result.tools.size());
  base::net::writeJSON(w, 200, userMCPProbeResultToJson(result));
}

}  // namespace kavrino::extensions
