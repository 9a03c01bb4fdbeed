#include "internal/studiomcp/studio_conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/net/websocket.h"
#include "base/strings.h"

namespace kavrino::studiomcp {
namespace {

constexpr auto kStudioWriteDeadline = std::chrono::seconds(30);
// How often a waiting request looks at the clock; replies and closes wake it at once.
constexpr auto kStudioWaitSlice = std::chrono::milliseconds(50);

std::string hexOf(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string sortedRawObject(std::vector<std::pair<std::string, std::string>> members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += base::jsonQuote(members[i].first) + ":" + base::compactJson(members[i].second);
  }
  return out + "}";
}

}  // namespace

std::string encodeStudioFrame(const StudioFrame& f) {
  std::string out = "{\"type\":" + base::jsonQuote(f.type);
  if (!f.controlType.empty()) out += ",\"control_type\":" + base::jsonQuote(f.controlType);
  if (!f.jsonrpc.empty()) out += ",\"jsonrpc\":" + base::jsonQuote(f.jsonrpc);
  if (!f.id.empty()) out += ",\"id\":" + base::compactJson(f.id);
  if (!f.method.empty()) out += ",\"method\":" + base::jsonQuote(f.method);
  if (!f.params.empty()) out += ",\"params\":" + base::compactJson(f.params);
  if (!f.result.empty()) out += ",\"result\":" + base::compactJson(f.result);
  if (f.error) {
    out += fmt::format(",\"error\":{{\"code\":{},\"message\":{}}}", f.error->Code, base::jsonQuote(f.error->Message));
  }
  return out + "}";
}

base::Result<StudioFrame> parseStudioFrame(std::string_view text) {
  auto members = base::rawObjectMembers(text);
  if (!members) return base::fail(members.error());
  StudioFrame f;
  auto str = [](const std::string& raw, std::string& out) -> base::Status {
    if (raw == "null") return {};
    auto v = base::parseJson(raw);
    if (!v || !v->is_string()) return base::fail("json: cannot unmarshal " + raw.substr(0, 32) + " into a string");
    out = v->get<std::string>();
    return {};
  };
  for (const auto& [k, v] : *members) {
    base::Status s;
    if (k == "type") s = str(v, f.type);
    else if (k == "control_type") s = str(v, f.controlType);
    else if (k == "jsonrpc") s = str(v, f.jsonrpc);
    else if (k == "method") s = str(v, f.method);
    else if (k == "id") f.id = v == "null" ? "" : v;
    else if (k == "params") f.params = v == "null" ? "" : v;
    else if (k == "result") f.result = v == "null" ? "" : v;
    else if (k == "error" && v != "null") {
      auto e = base::parseJson(v);
      if (!e || !e->is_object()) return base::fail("json: cannot unmarshal error");
      mcpwire::Error err;
      if (auto it = e->find("code"); it != e->end() && it->is_number_integer()) err.Code = it->get<int64_t>();
      if (auto it = e->find("message"); it != e->end() && it->is_string()) err.Message = it->get<std::string>();
      f.error = err;
    }
    if (!s) return base::fail(s.error());
  }
  return f;
}

std::string newStudioMCPRequestID(std::string_view method) {
  auto bytes = base::secureRandomBytes(4);
  std::string hex = bytes ? hexOf(*bytes) : fmt::format("{:08x}", static_cast<uint32_t>(std::rand()));
  return base::jsonQuote(std::string(method) + "-" + hex);
}

base::Status StudioConn::sendMessage(const StudioFrame& f) {
  return Conn->writeText(encodeStudioFrame(f), kStudioWriteDeadline);
}

base::Result<StudioFrame> StudioConn::sendRequest(const std::string& method, const std::string& params,
                                                  std::chrono::milliseconds timeout) {
  std::string id = newStudioMCPRequestID(method);
  auto queue = std::make_shared<base::Channel<StudioFrame>>(1);
  {
    std::lock_guard lock(mu);
    if (closed.fired()) return base::fail(fmt::format("studio connection closed while waiting for {}", method));
    pending[id] = queue;
  }
  StudioFrame req{.type = "json_rpc", .jsonrpc = "2.0", .id = id, .method = method, .params = params};
  if (auto s = sendMessage(req); !s) {
    std::lock_guard lock(mu);
    pending.erase(id);
    return base::fail(s.error());
  }
  auto until = base::clock().steadyNow() + timeout;
  for (;;) {
    auto left = until - base::clock().steadyNow();
    if (left <= std::chrono::nanoseconds::zero()) break;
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
    pending.erase(id);
  }
  if (auto frame = queue->tryReceive()) return *frame;
  return base::fail(base::Error(fmt::format("timeout waiting for response to {}", method), "timeout"));
}

void StudioConn::readPump() {
  for (;;) {
    auto msg = Conn->read();
    if (!msg) {
      KLOG("[STUDIO MCP] [{}] read error: {}", ID, msg.error().text());
      close();
      return;
    }
    if (onRead) onRead();
    auto frame = parseStudioFrame(*msg);
    if (!frame) {
      KLOG("[STUDIO MCP] [{}] bad json: {}", ID, frame.error().text());
      continue;
    }
    if (frame->type == "control") {
      KLOG("[STUDIO MCP] [{}] control: {}", ID, frame->controlType);
      continue;
    }
    if (frame->id.empty() || !frame->method.empty()) {
      if (!frame->method.empty() && frame->method != "ping" && frame->method != "notifications/cancelled") {
        KLOG("[STUDIO MCP] [{}] notification: {}", ID, frame->method);
      }
      continue;
    }
    std::shared_ptr<base::Channel<StudioFrame>> queue;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(frame->id); it != pending.end()) {
        queue = it->second;
        pending.erase(it);
      }
    }
    if (!queue) {
      KLOG("[STUDIO MCP] [{}] orphan response id={}", ID, frame->id);
      continue;
    }
    queue->trySend(std::move(*frame));
    queue->close();
  }
}

void StudioConn::close() {
  if (!closed.fire()) return;
  std::map<std::string, std::shared_ptr<base::Channel<StudioFrame>>> waiting;
  {
    std::lock_guard lock(mu);
    waiting.swap(pending);
  }
  for (auto& [id, q] : waiting) q->close();
  (void)Conn->closeNetwork();
}

base::Result<std::string> prepareStudioToolCallParams(std::string_view params) {
  auto members = base::rawObjectMembers(params);
  if (!members) return base::fail("invalid Studio tool call params");
  bool sawMeta = false;
  for (auto& [key, value] : *members) {
    if (key == "arguments" && !base::trimSpace(value).empty()) {
      auto args = base::rawObjectMembers(value);
      if (!args) {
        // JSON null counts as no arguments, as a decoder into a map would have it.
        if (base::trimSpace(value) == "null") continue;
        return base::fail(base::wrap(args.error(), "invalid Studio tool arguments"));
      }
      auto it = std::find_if(args->begin(), args->end(), [](const auto& m) { return m.first == "studio_id"; });
      if (it != args->end()) {
        args->erase(it);
        value = sortedRawObject(std::move(*args));
      }
    } else if (key == "_meta") {
      sawMeta = true;
      std::vector<std::pair<std::string, std::string>> meta;
      if (base::trimSpace(value) != "null") {
        auto parsed = base::rawObjectMembers(value);
        if (!parsed) return base::fail(base::wrap(parsed.error(), "invalid Studio tool call metadata"));
        meta = std::move(*parsed);
      }
      auto it = std::find_if(meta.begin(), meta.end(), [](const auto& m) { return m.first == "client_name"; });
      bool named = false;
      if (it != meta.end()) {
        auto v = base::parseJson(it->second);
        named = v && v->is_string() && !base::trimSpace(v->get<std::string>()).empty();
      }
      if (!named) {
        if (it != meta.end()) meta.erase(it);
        meta.emplace_back("client_name", "\"kavrino-ruroz\"");
        value = sortedRawObject(std::move(meta));
      }
    }
  }
  if (!sawMeta) members->emplace_back("_meta", "{\"client_name\":\"kavrino-ruroz\"}");
  return sortedRawObject(std::move(*members));
}

base::Result<StudioFrame> StudioConn::forwardToolCall(const std::string& toolName, std::string_view params) {
  auto prepared = prepareStudioToolCallParams(params);
  if (!prepared) return base::fail(prepared.error());
  return sendRequest("tools/call", *prepared, studioMCPToolCallTimeout(toolName));
}

}  // namespace kavrino::studiomcp
