/*
 * Carries JSON-RPC calls to Studio over a websocket and matches each reply to the caller waiting
 * for it. A tool call has its params rewritten, is registered in pending under a fresh id and
 * written as a text frame, and its caller then waits on a one-place queue. A read loop parses
 * incoming messages and moves each reply into the queue whose id it bears. The pending map is
 * shared by callers, the read loop and close, and is touched only under mu. Parsing and rewriting
 * charge their copies to a byte budget, so an oversized message ends in a "too_large" error.
 */
#include "internal/studiomcp/studio_conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/hash.h"
#include "base/json_cursor.h"
#include "base/json_index.h"
#include "base/json_spans.h"
#include "base/log.h"
#include "base/net/websocket.h"
#include "base/strings.h"

namespace kavrino::studiomcp {
namespace {

// Limits the write alone; the wait for a reply is timed separately by sendRequest.
constexpr auto kStudioWriteDeadline = std::chrono::seconds(30);
// How often a waiting request looks at the clock; replies and closes wake it at once.
constexpr auto kStudioWaitSlice = std::chrono::milliseconds(50);

// Two lowercase digits per byte, high half first: 0xAF gives "af". The loop variable is unsigned
// so that bytes from 0x80 up do not become negative indexes.
std::string hexOf(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

// The id, params and result are already JSON text and go in compacted, not quoted; the other
// strings are plain text and are quoted here. Empty fields are left out, but type is written even
// when empty.
std::string encodeStudioFrame(const StudioFrame& f) {
  // One block of the frame's size: params or a result may be most of a large message.
  std::string out;
  // The 256 spare bytes are for the member names, punctuation and short fields; a longer frame
  // only makes the string grow.
  out.reserve(f.id.size() + f.params.size() + f.result.size() + 256);
  out += "{\"type\":" + base::jsonQuote(f.type);
  if (!f.controlType.empty()) out += ",\"control_type\":" + base::jsonQuote(f.controlType);
  if (!f.jsonrpc.empty()) out += ",\"jsonrpc\":" + base::jsonQuote(f.jsonrpc);
  if (!f.id.empty()) out += ",\"id\":" + base::compactJson(f.id);
  if (!f.method.empty()) out += ",\"method\":" + base::jsonQuote(f.method);
  if (!f.params.empty()) {
    out += ",\"params\":";
    base::appendCompactJson(out, f.params);
  }
  if (!f.result.empty()) {
    out += ",\"result\":";
    base::appendCompactJson(out, f.result);
  }
  if (f.error) {
    out += fmt::format(",\"error\":{{\"code\":{},\"message\":{}}}", f.error->Code, base::jsonQuote(f.error->Message));
  }
  return out + "}";
}

base::Result<StudioFrame> parseStudioFrame(std::string_view text) {
  // Read where it lies: the frame's index and what is copied out of it are charged to one
  // budget of twice the frame's size, and members the hub does not use are never decoded.
  base::BuildBudget budget = base::BuildBudget::forMessage(text.size());
  auto index = base::JsonIndex::build(text, budget);
  if (!index) {
    // The kind is kept apart from plain bad JSON because readPump answers the waiting caller only
    // for "too_large".
    if (index.error().hasKind("too_large")) return base::fail(tooManyValues());
    return base::fail(base::Error("invalid character in JSON input", "json"));
  }
  const base::JsonView doc = index->root();
  if (!doc.isObject()) return base::fail(notAJsonObject(doc));
  // Copies out of the frame; a short text lives inside its string object.
  auto charge = [&](size_t bytes) { return bytes <= 15 || budget.take(bytes + base::JsonCursor::kHeapStringOverhead); };
  auto tooLarge = [] { return base::fail(tooManyValues()); };
  StudioFrame f;
  for (const auto& [name, out] : {std::pair<const char*, std::string*>{"type", &f.type}, {"control_type", &f.controlType},
                                  {"jsonrpc", &f.jsonrpc}, {"method", &f.method}}) {
    const base::JsonView v = doc.find(name);
    if (!v.present() || v.isNull()) continue;
    if (!v.isString()) {
      // At most 32 bytes of the offending value are quoted, so a huge one does not end up in the
      // error text.
      return base::fail("json: cannot unmarshal " + std::string(v.raw().substr(0, 32)) + " into a string");
    }
    // Charged before the copy is made, so a value beyond the budget is refused without being
    // allocated.
    if (!charge(v.raw().size())) return tooLarge();
    *out = v.string();
  }
  for (const auto& [name, out] :
       {std::pair<const char*, std::string*>{"id", &f.id}, {"params", &f.params}, {"result", &f.result}}) {
    // These stay JSON text: an id "7" keeps its quotes and so differs from the number 7. An
    // explicit null is treated like a missing member, leaving the field empty.
    const base::JsonView v = doc.find(name);
    if (!v.present() || v.isNull()) continue;
    if (!charge(v.raw().size())) return tooLarge();
    *out = v.compact();
  }
  if (const base::JsonView e = doc.find("error"); e.present() && !e.isNull()) {
    if (!e.isObject()) return base::fail("json: cannot unmarshal error");
    mcpwire::Error err;
    if (const base::JsonView code = e.find("code"); code.isNumber()) {
      // A code that is missing, not a number or not an integer leaves the default in place; the
      // frame still counts as an error.
      if (auto n = code.parse(); n && n->is_number_integer()) err.Code = n->get<int64_t>();
    }
    if (const base::JsonView message = e.find("message"); message.isString()) {
      if (!charge(message.raw().size())) return tooLarge();
      err.Message = message.string();
    }
    f.error = err;
  }
  return f;
}

// Finds members without building an index, which is why it still works on a message that was too
// large for one. Results are in the order of names and point into text, so they last only as long
// as it does. A name not found gives an empty view.
std::vector<std::string_view> topLevelMembers(std::string_view text, std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> found(names.size());
  base::JsonSpanRules rules;
  rules.maxDepth = base::kJsonMaxDepth;
  auto walked = base::forEachJsonMember(text, 0, rules, [&](std::string_view rawKey, std::string_view rawValue) {
    const std::string_view key = rawKey.substr(1, rawKey.size() - 2);
    const bool escaped = key.find('\\') != std::string_view::npos;
    size_t i = 0;
    for (std::string_view name : names) {
      // An escape spells at least one byte in at most six: a longer name is not decoded.
      if (escaped ? key.size() <= 6 * name.size() && base::decodeJsonString(rawKey) == name : key == name) {
        // A repeated name overwrites the earlier find, so the last value wins.
        found[i] = rawValue;
      }
      ++i;
    }
    return true;
  });
  // Malformed JSON, or anything but space after the object, discards all finds rather than
  // returning part of them.
  if (!walked || base::skipJsonSpace(text, *walked) != text.size()) return std::vector<std::string_view>(names.size());
  return found;
}

// Returns the id as JSON text, quotes included, such as "tools/call-1a2b3c4d" from four random
// bytes. Keys of pending must have this form, because parseStudioFrame hands back a reply's id as
// compact JSON.
std::string newStudioMCPRequestID(std::string_view method) {
  auto bytes = base::secureRandomBytes(4);
  std::string hex = bytes ? hexOf(*bytes) : fmt::format("{:08x}", static_cast<uint32_t>(std::rand()));
  return base::jsonQuote(std::string(method) + "-" + hex);
}

base::Status StudioConn::sendMessage(const StudioFrame& f) {
  return Conn->writeText(encodeStudioFrame(f), kStudioWriteDeadline);
}

// Blocks the calling thread until a reply, a closed connection or the time-out. A frame that
// carries Studio's own error is still returned as a success here, so callers must look at its
// error field.
base::Result<StudioFrame> StudioConn::sendRequest(const std::string& method, std::string params,
                                                  std::chrono::milliseconds timeout) {
  std::string id = newStudioMCPRequestID(method);
  auto queue = std::make_shared<base::Channel<StudioFrame>>(1);
  {
    std::lock_guard lock(mu);
    // Checked under mu because close fires closed before it takes mu to empty the map. Either this
    // sees the signal, or the new entry is there for close to find; no request can be left behind.
    if (closed.fired()) return base::fail(fmt::format("studio connection closed while waiting for {}", method));
    // Registered before sending, since the reply may reach the read loop before sendMessage
    // returns.
    pending[id] = queue;
  }
  StudioFrame req{.type = "json_rpc", .jsonrpc = "2.0", .id = id, .method = method, .params = std::move(params)};
  auto sent = sendMessage(req);
  req = {};  // the params, which may be large, are not held through the wait
  if (!sent) {
    std::lock_guard lock(mu);
    // No reply will be waited for, so the entry must not stay in the map.
    pending.erase(id);
    return base::fail(sent.error());
  }
  // The clock starts after the write, so a slow write does not use up the time allowed for the
  // reply.
  auto until = base::clock().steadyNow() + timeout;
  for (;;) {
    auto left = until - base::clock().steadyNow();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // With 120 ms left, the waits are at most 50, 50 and then about 20 ms.
    if (auto frame = queue->receiveFor(std::min<std::chrono::nanoseconds>(left, kStudioWaitSlice))) return *frame;
    // Closed queue without a frame, or the connection is gone.
    bool queueClosed = false;
    {
      std::lock_guard lock(mu);
      queueClosed = pending.find(id) == pending.end();
    }
    if (queueClosed || closed.fired()) {
      if (auto frame = queue->tryReceive()) return *frame;
      return base::fail(fmt::format("studio connection closed while waiting for {}", method));
    }
  }
  {
    std::lock_guard lock(mu);
    // A reply that comes after this finds no entry, and deliver logs it as an orphan.
    pending.erase(id);
  }
  if (auto frame = queue->tryReceive()) return *frame;
  // Both the kind and the wording matter: time-outs are also recognised by the text "timeout
  // waiting for response".
  return base::fail(base::Error(fmt::format("timeout waiting for response to {}", method), "timeout"));
}

// Runs until a read fails, then closes the connection so that waiting callers are released. A
// message that cannot be parsed is logged and skipped, and the connection stays up.
void StudioConn::readPump() {
  for (;;) {
    auto msg = Conn->read();
    if (!msg) {
      KLOG("[STUDIO MCP] [{}] read error: {}", ID, msg.error().text());
      close();
      return;
    }
    // Called for every message received, even one that then fails to parse.
    if (onRead) onRead();
    auto frame = parseStudioFrame(*msg);
    if (!frame) {
      KLOG("[STUDIO MCP] [{}] bad json: {}", ID, frame.error().text());
      // A reply too large to read still ends its caller's wait, with an error.
      if (frame.error().hasKind("too_large")) {
        // The full parse gave up, so only the id is picked out of the raw text. Compacting it
        // below gives the form used as key in pending.
        const std::string_view id = topLevelMembers(*msg, {"id"})[0];
        if (!id.empty() && id.size() <= kEchoedIDMax) {
          deliver(StudioFrame{.type = "json_rpc",
                              .jsonrpc = "2.0",
                              .id = base::compactJson(id),
                              .error = mcpwire::Error{-32000, "Studio's reply: " + std::string(kTooManyValuesText)}});
        }
      }
      continue;
    }
    if (frame->type == "control") {
      KLOG("[STUDIO MCP] [{}] control: {}", ID, logExcerpt(frame->controlType));
      continue;
    }
    // Only a frame with an id and no method is a reply. Requests and notifications from Studio are
    // not answered here, and pings and cancellations are not even logged.
    if (frame->id.empty() || !frame->method.empty()) {
      if (!frame->method.empty() && frame->method != "ping" && frame->method != "notifications/cancelled") {
        KLOG("[STUDIO MCP] [{}] notification: {}", ID, logExcerpt(frame->method));
      }
      continue;
    }
    deliver(std::move(*frame));
  }
}

// Removing the entry as it is found means a second reply with the same id is an orphan and cannot
// reach the queue.
void StudioConn::deliver(StudioFrame&& frame) {
  std::shared_ptr<base::Channel<StudioFrame>> queue;
  {
    std::lock_guard lock(mu);
    if (auto it = pending.find(frame.id); it != pending.end()) {
      queue = it->second;
      pending.erase(it);
    }
  }
  if (!queue) {
    KLOG("[STUDIO MCP] [{}] orphan response id={}", ID, logExcerpt(frame.id));
    return;
  }
  // The queue has room for the single reply it can get, so the read loop does not block on a slow
  // caller. Closing comes second, so that the frame is in place first.
  queue->trySend(std::move(frame));
  queue->close();
}

// Only the first call does the work; later ones return at once. The signal must be fired before
// the map is emptied, as sendRequest relies on that order.
void StudioConn::close() {
  if (!closed.fire()) return;
  std::map<std::string, std::shared_ptr<base::Channel<StudioFrame>>> waiting;
  {
    std::lock_guard lock(mu);
    // Swapped out so that the queues are closed, and their waiters woken, without holding mu.
    waiting.swap(pending);
  }
  for (auto& [id, q] : waiting) q->close();
  (void)Conn->closeNetwork();
}

// Missing and null values share one text; whatever is not an array, string or bool is reported as
// a number.
base::Error notAJsonObject(const base::JsonView& value) {
  if (!value.present() || value.isNull()) return base::Error("payload must be a JSON object", "json");
  const char* type = value.isArray() ? "array" : value.isString() ? "string" : value.isBool() ? "bool" : "number";
  return base::Error(fmt::format("cannot unmarshal {} into a JSON object", type), "json");
}

base::Error tooManyValues() { return base::Error(std::string(kTooManyValuesText), "too_large"); }

namespace {

// One member of a rewritten object: its value where it lies, or a text of its own.
struct StudioMember {
  std::string name;
  // When present, this is what gets written and text is ignored; clear it to make text count.
  base::JsonView value;
  // Must be valid JSON, as it is written without being quoted.
  std::string text;
};

// The members of an object (a repeated name in its first place with its last value) ready
// to be rewritten; nullopt when their list does not fit the budget.
std::optional<std::vector<StudioMember>> studioMembers(const base::JsonView& object, base::BuildBudget& budget) {
  auto members = object.members(budget);
  if (!members) return std::nullopt;
  std::vector<StudioMember> out;
  out.reserve(members->size());
  for (auto& [name, value] : *members) out.push_back(StudioMember{std::move(name), value, {}});
  return out;
}

// The members sorted by name (stable), each value compact.
void writeSortedMembers(std::string& out, std::vector<StudioMember>& members) {
  // Reorders the caller's list in place, so members may be added in any order beforehand.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += base::jsonQuote(members[i].name);
    out += ':';
    if (members[i].value.present()) {
      base::appendCompactJson(out, members[i].value.raw());
    } else {
      base::appendCompactJson(out, members[i].text);
    }
  }
  out += '}';
}

}  // namespace

base::Result<std::string> prepareStudioToolCallParams(std::string_view params) {
  base::BuildBudget budget = base::BuildBudget::forMessage(params.size());
  auto index = base::JsonIndex::build(params, budget);
  if (!index) {
    if (index.error().hasKind("too_large")) return base::fail(tooManyValues());
    return base::fail("invalid Studio tool call params");
  }
  return prepareStudioToolCallParams(index->root(), budget);
}

// Drops studio_id from the arguments and makes sure _meta has a client_name. For example,
// {"name":"t","arguments":{"studio_id":"s","b":1}} comes out with a new _meta first, then
// "arguments":{"b":1}, then "name":"t". Other members keep their values, and null arguments pass
// through unchanged.
base::Result<std::string> prepareStudioToolCallParams(const base::JsonView& params, base::BuildBudget& budget) {
  if (!params.isObject()) return base::fail("invalid Studio tool call params");
  auto members = studioMembers(params, budget);
  if (!members) return base::fail(tooManyValues());
  bool sawMeta = false;
  for (auto& member : *members) {
    const base::JsonView value = member.value;
    if (member.name == "arguments" && !value.isNull()) {
      if (!value.isObject()) return base::fail(base::wrap(notAJsonObject(value), "invalid Studio tool arguments"));
      // Without a studio_id the arguments are left as a view into the message, which saves listing
      // and copying them.
      if (!value.find("studio_id").present()) continue;
      auto args = studioMembers(value, budget);
      if (!args) return base::fail(tooManyValues());
      std::erase_if(*args, [](const auto& m) { return m.name == "studio_id"; });
      if (!budget.take(value.raw().size() + base::JsonCursor::kHeapStringOverhead)) return base::fail(tooManyValues());
      // Clearing the view makes writeSortedMembers use the rewritten text instead of the original
      // value.
      member.value = {};
      writeSortedMembers(member.text, *args);
    } else if (member.name == "_meta") {
      sawMeta = true;
      if (!value.isNull() && !value.isObject()) {
        return base::fail(base::wrap(notAJsonObject(value), "invalid Studio tool call metadata"));
      }
      const base::JsonView name = value.find("client_name");
      // A client_name that is not blank is the caller's own and is kept, with the whole _meta
      // untouched. A blank one, or one that is not a string, is replaced below.
      if (name.isString() && !base::trimSpace(name.string()).empty()) continue;
      auto meta = value.isNull() ? std::vector<StudioMember>() : studioMembers(value, budget);
      if (!meta) return base::fail(tooManyValues());
      std::erase_if(*meta, [](const auto& m) { return m.name == "client_name"; });
      meta->push_back(StudioMember{"client_name", {}, "\"kavrino-ruroz\""});
      if (!budget.take(value.raw().size() + base::JsonCursor::kHeapStringOverhead)) return base::fail(tooManyValues());
      member.value = {};
      writeSortedMembers(member.text, *meta);
    }
  }
  // This is the largest addition the rewrite makes, at most 40 bytes with its comma, which the 64
  // spare bytes below cover.
  if (!sawMeta) members->push_back(StudioMember{"_meta", {}, "{\"client_name\":\"kavrino-ruroz\"}"});
  // The text written is no longer than the params and what the rewrite adds.
  if (!budget.take(params.raw().size() + 64)) return base::fail(tooManyValues());
  std::string out;
  out.reserve(params.raw().size() + 64);
  writeSortedMembers(out, *members);
  return out;
}

// toolName only selects the time-out; the name Studio sees is the one inside params.
base::Result<StudioFrame> StudioConn::forwardToolCall(const std::string& toolName, std::string_view params) {
  auto prepared = prepareStudioToolCallParams(params);
  if (!prepared) return base::fail(prepared.error());
  return sendRequest("tools/call", std::move(*prepared), studioMCPToolCallTimeout(toolName));
}

// Charges the rewrite to the caller's budget, so that parsing the message and forwarding it share
// one limit. The params are copied before sending, so the view is not used during the wait.
base::Result<StudioFrame> StudioConn::forwardToolCall(const std::string& toolName, const base::JsonView& params,
                                                      base::BuildBudget& budget) {
  auto prepared = prepareStudioToolCallParams(params, budget);
  if (!prepared) return base::fail(prepared.error());
  // The frame is written from the params once more.
  if (!budget.take(prepared->size() + 256)) return base::fail(tooManyValues());
  return sendRequest("tools/call", std::move(*prepared), studioMCPToolCallTimeout(toolName));
}

}  // namespace kavrino::studiomcp
