// The hub's table of connected Studios: a Studio's registration, its handshake and
// lifetime, its removal, the active Studio, the union of the ready Studios' tools, the
// Studio a tool call goes to, and the status snapshot.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread.h"
#include "internal/studiomcp/proxy.h"
#include "internal/studiomcp/studio_conn.h"

namespace kavrino::studiomcp {
namespace {

// Four random bytes become eight lower-case hex digits, so bytes 0a ff 00 1c give
// "studio-0aff001c". When the secure source fails, std::rand stands in, and the zero padding of
// {:08x} keeps the id in the same shape.
std::string newStudioID() {
  auto bytes = base::secureRandomBytes(4);
  std::string hex;
  if (bytes) {
    for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
  } else {
    hex = fmt::format("{:08x}", static_cast<uint32_t>(std::rand()));
  }
  return "studio-" + hex;
}

// Trimmed and compared without regard to ASCII case, so " Active " counts. resolveToolStudio
// treats these words, and a blank id, as a request for the active Studio instead of looking them
// up in the table.
bool isPlaceholderStudioID(std::string_view id) {
  std::string s = base::toLowerAscii(base::trimSpace(id));
  return s.empty() || s == "0" || s == "active" || s == "current" || s == "default";
}

// Also the answer while a Studio is connected but still in its handshake, because getActiveStudio
// passes over a Studio that is not Ready.
constexpr std::string_view kNoStudioText =
    "No Roblox Studio instance is connected for playtest input forwarding. Restart Roblox Studio after "
    "installing/updating the Kavrino plugin, then open the place again so Studio's built-in MCP server connects to "
    "Kavrino. If it still does not connect, confirm Roblox Studio has the MCP server toggle enabled in Assistant "
    "Settings.";

}  // namespace

// One shared lock covers the table, the Ready flags and the message counters, so the numbers of
// one snapshot agree with each other.
base::Json Proxy::StatusSnapshot() const {
  std::shared_lock lock(mu_);
  int connected = static_cast<int>(studios_.size());
  int ready = 0;
  for (const auto& [id, c] : studios_) ready += c->Ready ? 1 : 0;
  base::Json s = base::Json::object();
  s["connected"] = connected > 0;
  s["connection_count"] = connected;
  // The time means nothing before the first message is counted, so the text stays empty until
  // then; afterwards it is cut to whole seconds.
  s["last_message_at"] =
      studioMessageCount_ > 0 ? base::rfc3339UTC(std::chrono::floor<std::chrono::seconds>(lastStudioMessageAt_)) : "";
  s["message_count"] = studioMessageCount_;
  s["message_seen"] = studioMessageCount_ > 0;
  s["ready"] = ready > 0;
  s["ready_count"] = ready;
  return s;
}

// Runs from a connection's onRead and takes the hub's lock exclusively, so it must not be reached
// with mu_ already held.
void Proxy::recordStudioMessage() {
  std::unique_lock lock(mu_);
  lastStudioMessageAt_ = base::clock().wallNow();
  ++studioMessageCount_;
}

// The Studio joins the table (the first one becomes the active one), its handshake runs on
// a task of its own and its read pump on this one; it leaves the table when either ends.
void Proxy::serveStudio(const std::shared_ptr<base::net::WebSocketConn>& ws, const std::string& remoteAddr) {
  auto conn = std::make_shared<StudioConn>();
  conn->ID = newStudioID();
  conn->Conn = ws;
  // The hub's table owns the connection and the connection owns onRead; a shared pointer captured
  // here would close a cycle that keeps both alive for as long as the Studio stays in the table.
  std::weak_ptr<Proxy> weak = weak_from_this();
  conn->onRead = [weak] {
    if (auto p = weak.lock()) p->recordStudioMessage();
  };
  {
    std::unique_lock lock(mu_);
    // Taken under the lock that also covers the insertion, so a higher seq means a Studio that
    // joined later.
    conn->seq = ++studioSeq_;
    studios_[conn->ID] = conn;
    // A later Studio does not push out the current choice; it becomes active only when none is
    // set, which is also the case after removeStudio has cleared activeID_.
    if (activeID_.empty()) activeID_ = conn->ID;
  }
  KLOG("[STUDIO MCP] Studio connected: {} from {} (pid {})", conn->ID, remoteAddr, conn->PID);
  // A shutdown that began before the Studio joined the table must still end it.
  if (shutDown_.load()) conn->close();
  // The detached task holds the hub and the connection through these shared pointers, so neither
  // is destroyed while the handshake runs.
  auto self = shared_from_this();
  // The handshake waits for replies that only readPump delivers. Run on this task ahead of the
  // pump, it would wait for answers that nobody reads.
  if (!base::startDetachedOrLog("[STUDIO MCP]", "the Studio initialization", [self, conn] { self->initializeStudio(conn); })) {
    // Without a handshake the Studio could never become ready; closing lets the pump below end and
    // the removal after it run.
    conn->close();
  }
  conn->readPump();
  // The table drops the Studio before this connection's task ends, which is what a
  // shutdown waits for; the initialization task's own removal then finds it gone.
  removeStudio(conn);
}

// The order is initialize, the initialized notification, tools/list, then publishing the tools.
// Every failure leaves through removeStudio, which closes the connection. Ready is set only at the
// end, so until then the Studio is counted as connected but gets no tool calls.
void Proxy::initializeStudio(const std::shared_ptr<StudioConn>& conn) {
  const auto& b = budgets();
  auto init = conn->sendRequest(
      "initialize",
      R"({"capabilities":{},"clientInfo":{"name":"kavrino-ruroz","version":"1.0.0"},"protocolVersion":"2024-11-05"})",
      b.handshake);
  if (!init) {
    KLOG("[STUDIO MCP] initialize failed for {}: {}", conn->ID, init.error().text());
    return removeStudio(conn);
  }
  // The check above catches a request that got no reply (closed, timed out, not written); this one
  // catches a reply in which Studio itself reports an error.
  if (init->error) {
    KLOG("[STUDIO MCP] initialize error for {}: {}", conn->ID, logExcerpt(init->error->Message));
    return removeStudio(conn);
  }
  // A notification carries no id, so no reply is waited for.
  if (auto s = conn->sendMessage(StudioFrame{.type = "json_rpc", .jsonrpc = "2.0", .method = "notifications/initialized"});
      !s) {
    KLOG("[STUDIO MCP] initialized notification failed for {}: {}", conn->ID, s.error().text());
    return removeStudio(conn);
  }
  auto list = conn->sendRequest("tools/list", "", b.handshake);
  if (!list) {
    KLOG("[STUDIO MCP] tools/list failed for {}: {}", conn->ID, list.error().text());
    return removeStudio(conn);
  }
  if (list->error) {
    KLOG("[STUDIO MCP] tools/list error for {}: {}", conn->ID, logExcerpt(list->error->Message));
    return removeStudio(conn);
  }
  std::vector<ToolDef> tools;
  // A reply without a result is accepted: the Studio becomes ready with zero tools.
  if (!list->result.empty()) {
    auto parsed = parseToolsListResult(list->result);
    if (!parsed) {
      KLOG("[STUDIO MCP] tools/list parse error for {}: {}", conn->ID, parsed.error().text());
      return removeStudio(conn);
    }
    tools = std::move(*parsed);
  }
  // The names as the log line shows them; the list itself moves to the Studio's record.
  constexpr size_t kListedBytes = 4096;
  std::string listed;
  for (const auto& t : tools) {
    // Checked before a name is added, and each name is cut to 4096 bytes, so the text ends at no
    // more than 4096 + 2 + 4096 = 8194 bytes.
    if (listed.size() > kListedBytes) break;
    if (!listed.empty()) listed += ", ";
    listed += std::string_view(t.name).substr(0, kListedBytes);
  }
  // Read now because the list is moved away below.
  const size_t count = tools.size();
  bool marked = false;
  {
    std::unique_lock lock(mu_);
    auto it = studios_.find(conn->ID);
    // The read pump's task may have removed the Studio during the handshake. Comparing the pointer
    // as well as the id makes sure that the entry is this very connection before it is marked
    // ready.
    if (it != studios_.end() && it->second == conn) {
      conn->Tools = std::move(tools);
      conn->Ready = true;
      marked = true;
    }
  }
  KLOG("[STUDIO MCP] {} ready with {} tools", conn->ID, count);
  KLOG("[STUDIO MCP] {} tool list (ready={}): {}", conn->ID, marked, logExcerpt(listed));
  if (marked) broadcastToolsUpdated("studio ready");
  conn->closed.wait();
  removeStudio(conn);
}

// Both tasks of a connection call this. The first to find the entry erases it and announces the
// change; a later call closes again and returns at the check of present.
void Proxy::removeStudio(const std::shared_ptr<StudioConn>& conn) {
  conn->close();
  bool wasReady = false;
  bool present = false;
  {
    std::unique_lock lock(mu_);
    auto it = studios_.find(conn->ID);
    if (it != studios_.end() && it->second == conn) {
      present = true;
      // Remembered before the entry goes: a Studio that was never ready added nothing to
      // allStudioTools, so its leaving changes no tool list.
      wasReady = conn->Ready;
      studios_.erase(it);
      // No successor is chosen here. getActiveStudio falls back to a ready Studio by itself, and
      // the next one to connect takes the empty place.
      if (activeID_ == conn->ID) activeID_.clear();
    }
  }
  if (!present) return;
  KLOG("[STUDIO MCP] Studio disconnected: {}", conn->ID);
  if (wasReady) broadcastToolsUpdated("studio disconnected");
}

// Falls back to the first ready Studio in table order when the active one is gone or not ready,
// without changing activeID_. The shared pointer keeps the record alive after the lock is
// released, though the Studio may disconnect meanwhile.
std::shared_ptr<StudioConn> Proxy::getActiveStudio() const {
  std::shared_lock lock(mu_);
  if (auto it = studios_.find(activeID_); it != studios_.end() && it->second->Ready) return it->second;
  for (const auto& [id, c] : studios_) {
    if (c->Ready) return c;
  }
  return nullptr;
}

// When two ready Studios offer a tool of the same name, the definition of the first in table order
// is kept. The definitions are copied, so the caller reads them without the lock.
std::vector<ToolDef> Proxy::allStudioTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolDef> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [id, c] : studios_) {
    if (!c->Ready) continue;
    for (const auto& t : c->Tools) {
      if (seen.insert(t.name).second) out.push_back(t);
    }
  }
  return out;
}

// True when some ready Studio has the tool; resolveToolStudio does not look at tools, so the
// Studio it picks need not be that one.
bool Proxy::hasReadyTool(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : studios_) {
    if (!c->Ready) continue;
    for (const auto& t : c->Tools) {
      if (t.name == name) return true;
    }
  }
  return false;
}

// Blank text becomes an absent view, which leads to the active Studio; other text must index as
// JSON.
base::Result<std::shared_ptr<StudioConn>> Proxy::resolveToolStudio(std::string_view arguments) const {
  if (base::trimSpace(arguments).empty()) return resolveToolStudio(base::JsonView());
  auto index = base::JsonIndex::build(arguments);
  if (!index) return base::fail(base::wrap(index.error(), "invalid tool arguments"));
  return resolveToolStudio(index->root());
}

// Absent or null arguments, a missing studio_id and a placeholder all mean the active Studio. A
// real id must name a ready Studio, with no fallback, so a call meant for one open place does not
// run in another.
base::Result<std::shared_ptr<StudioConn>> Proxy::resolveToolStudio(const base::JsonView& arguments) const {
  std::string studioIDRaw;
  if (arguments.present() && !arguments.isNull()) {
    if (!arguments.isObject()) return base::fail(base::wrap(notAJsonObject(arguments), "invalid tool arguments"));
    if (const base::JsonView id = arguments.find("studio_id"); id.present()) studioIDRaw = id.compact();
  }
  auto active = [&]() -> base::Result<std::shared_ptr<StudioConn>> {
    if (auto s = getActiveStudio()) return s;
    return base::fail(std::string(kNoStudioText));
  };
  if (studioIDRaw.empty()) return active();
  auto v = base::parseJson(studioIDRaw);
  // The type matters: the string "0" is a placeholder, while the number 0 and null are refused
  // here.
  if (!v || !v->is_string()) return base::fail("studio_id must be a string");
  std::string id = v->get<std::string>();
  if (isPlaceholderStudioID(id)) return active();
  {
    std::shared_lock lock(mu_);
    if (auto it = studios_.find(id); it != studios_.end() && it->second->Ready) return it->second;
  }
  return base::fail(fmt::format(
      "Studio {} is not connected and ready; call list_roblox_studios to select an available instance",
      base::goQuote(id)));
}

// Accepts only a ready Studio; on false the former choice stays. The exclusive lock spans the
// check and the assignment, so the Studio cannot leave the table between them.
bool Proxy::setActiveStudioByID(std::string_view rawID) {
  std::string id = base::trimSpaceCopy(rawID);
  if (id.empty()) return false;
  std::unique_lock lock(mu_);
  auto it = studios_.find(id);
  if (it == studios_.end() || !it->second->Ready) return false;
  activeID_ = id;
  return true;
}

}  // namespace kavrino::studiomcp
