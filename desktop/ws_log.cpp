#include "desktop/ws_log.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/mcpwire/log_redaction.h"

namespace kavrino::desktop {
namespace {

// Replaces every occurrence of key inside strings, recursively; true when anything changed.
bool scrubValue(base::Json& v, const std::string& key, const std::string& replacement) {
  bool changed = false;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.find(key) != std::string::npos) {
      v = base::replaceAll(s, key, replacement);
      changed = true;
    }
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) changed = scrubValue(child, key, replacement) || changed;
  }
  return changed;
}

// What the log form of one message may build. Once it is spent, a container's further
// values are counted in a note instead of kept: the line is cut to kLoggedFrameMax anyway,
// and a dense message must not cost a tree of its values to log.
constexpr size_t kLogBuildBytes = 1 << 20;
constexpr size_t kLogSlotCost = 64;
constexpr size_t kLogMemberCost = 256;

// The next member's name as the line shows it, cut as a text is: a longer one is checked
// and never held whole.
bool nextLoggedName(base::JsonCursor& c, std::string& name, bool& changed) {
  size_t size = 0;
  if (!c.nextMemberPrefix(name, kLoggedTextMax + 1, size)) return false;
  if (size > kLoggedTextMax) {
    name = cutTextForLog(name, size, kLoggedTextMax);
    changed = true;
  }
  return true;
}

// The log form of the value at the cursor, consumed: every text longer than kLoggedTextMax
// cut (changed is set then).
base::Json logValue(base::JsonCursor& c, base::BuildBudget& budget, bool& changed) {
  using Kind = base::JsonCursor::Kind;
  switch (c.peek()) {
    case Kind::Null:
      c.readNull();
      return nullptr;
    case Kind::Bool: {
      bool b = false;
      c.readBool(b);
      return b;
    }
    case Kind::Number: {
      std::string_view token;
      if (!c.readNumber(token)) return nullptr;
      return base::JsonCursor::numberOf(token);
    }
    case Kind::String: {
      // One byte past the cut shows whether the cut falls inside a character.
      std::string prefix;
      size_t size = 0;
      if (!c.readStringPrefix(prefix, kLoggedTextMax + 1, size)) return nullptr;
      budget.take(prefix.size());
      if (size <= kLoggedTextMax) return prefix;
      changed = true;
      return cutTextForLog(prefix, size, kLoggedTextMax);
    }
    case Kind::Array: {
      base::Json out = base::Json::array();
      size_t dropped = 0;
      c.beginArray();
      while (c.nextElement()) {
        if (budget.exhausted() || !budget.take(kLogSlotCost)) {
          c.skipValue();
          ++dropped;
          continue;
        }
        out.push_back(logValue(c, budget, changed));
      }
      if (dropped > 0) {
        changed = true;
        out.push_back(fmt::format("<{} more value(s) not logged>", dropped));
      }
      return out;
    }
    case Kind::Object: {
      base::Json out = base::Json::object();
      std::vector<std::pair<std::string, base::Json>> members;
      size_t dropped = 0;
      std::string name;
      c.beginObject();
      while (nextLoggedName(c, name, changed)) {
        if (budget.exhausted() || !budget.take(kLogMemberCost + name.size())) {
          c.skipValue();
          ++dropped;
          continue;
        }
        base::Json value = logValue(c, budget, changed);
        members.emplace_back(std::move(name), std::move(value));
      }
      if (dropped > 0) {
        changed = true;
        members.emplace_back("\xE2\x80\xA6", fmt::format("<{} more member(s) not logged>", dropped));
      }
      // The line sorts members by name, and a repeated name keeps its last value there.
      for (auto& [k, v] : members) out[k] = std::move(v);
      return out;
    }
    default:
      c.skipValue();  // fails: no value starts here
      return nullptr;
  }
}

// The elements of the array at the cursor, consumed unbuilt: how many, and the bytes of
// their text.
std::pair<size_t, size_t> countElements(base::JsonCursor& c) {
  size_t count = 0;
  size_t bytes = 0;
  c.beginArray();
  while (c.nextElement()) {
    c.peek();
    const size_t from = c.offset();
    if (!c.skipValue()) break;
    bytes += c.offset() - from;
    ++count;
  }
  return {count, bytes};
}

}  // namespace

std::string cutTextForLog(std::string_view prefix, size_t size, size_t max) {
  if (size <= max) return std::string(prefix.substr(0, size));
  size_t end = std::min(max, prefix.size());
  // Never inside a UTF-8 sequence: the cut text is still valid JSON text.
  while (end > 0 && end < prefix.size() && (static_cast<unsigned char>(prefix[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...[cut, {} bytes]", prefix.substr(0, end), size);
}

std::string cutForLog(std::string_view text, size_t max) { return cutTextForLog(text, text.size(), max); }

std::string wsMessageForLog(std::string_view frame) {
  const std::string unparsed = fmt::format("<unparsed message, {} bytes, not logged>", frame.size());
  base::JsonCursor c(frame);
  if (c.peek() != base::JsonCursor::Kind::Object) return unparsed;
  // The log form is built from the message with every long text already cut, image and
  // secret lists summarised, and, past kLogBuildBytes, values counted instead of kept, so
  // that logging a message of any shape holds little besides it.
  base::BuildBudget budget(kLogBuildBytes);
  bool changed = false;
  std::vector<std::pair<std::string, base::Json>> members;
  std::unordered_map<std::string, size_t> position;
  // The length of the last list of each redacted kind.
  std::optional<size_t> skillsSize;
  std::optional<size_t> serversSize;
  size_t dropped = 0;
  std::string name;
  c.beginObject();
  while (nextLoggedName(c, name, changed)) {
    const bool images = base::equalFoldAscii(name, "images");
    const bool skills = base::equalFoldAscii(name, "skills");
    const bool servers = base::equalFoldAscii(name, "mcp_servers");
    const bool isArray = c.peek() == base::JsonCursor::Kind::Array;
    base::Json value;
    if ((images || skills || servers) && isArray) {
      auto [count, bytes] = countElements(c);
      if (images) {
        value = count == 0 ? base::Json::array() : base::Json(fmt::format("<{} image(s), {} bytes>", count, bytes));
        changed = changed || count > 0;
      } else {
        // MCP server entries carry their own secrets (environment values, headers): they
        // are redacted on every message type, not only when they are being stored.
        value = fmt::format("<{} redacted>", count);
        (skills ? skillsSize : serversSize) = count;
        changed = true;
      }
    } else if (budget.exhausted() && !base::equalFoldAscii(name, "api_key") && !base::equalFoldAscii(name, "type")) {
      // The key and the type are read whatever is left: what the line redacts, and its
      // form, depend on them.
      c.skipValue();
      ++dropped;
      continue;
    } else {
      budget.take(kLogMemberCost + name.size());
      value = logValue(c, budget, changed);
    }
    // A repeated name keeps its first place and its last value.
    if (auto it = position.find(name); it != position.end()) {
      members[it->second].second = std::move(value);
    } else {
      position.emplace(name, members.size());
      members.emplace_back(name, std::move(value));
    }
  }
  if (!c.finish()) return unparsed;
  if (dropped > 0) {
    changed = true;
    members.emplace_back("\xE2\x80\xA6", fmt::format("<{} more member(s) not logged>", dropped));
  }
  // The decoder takes a member whatever the case of its name ("Api_Key" sets the key), the
  // last one when several match: every such member is treated as the one it names.
  auto namedAs = [](const std::string& member, std::string_view name) { return base::equalFoldAscii(member, name); };
  std::string type;
  for (const auto& [k, v] : members) {
    if (namedAs(k, "type") && v.is_string()) type = v.get<std::string>();
  }
  if (type == "set_skills") return fmt::format("{{\"type\":\"set_skills\",\"skills\":<{} redacted>}}", skillsSize.value_or(0));
  if (type == "set_mcp_servers") {
    return fmt::format("{{\"type\":\"set_mcp_servers\",\"mcp_servers\":<{} redacted>}}", serversSize.value_or(0));
  }
  std::vector<std::string> keys;
  for (auto& [k, v] : members) {
    if (!namedAs(k, "api_key")) continue;
    std::string key = v.is_string() ? base::trimSpaceCopy(v.get<std::string>()) : "";
    if (!key.empty()) {
      keys.push_back(key);
      v = mcpwire::redactKavrinoAPIKeyForLog(key);
    } else if (!v.is_null()) {
      v = "<redacted>";
    }
    changed = true;
  }
  for (const auto& key : keys) {
    std::string form = mcpwire::redactKavrinoAPIKeyForLog(key);
    for (auto& [k, v] : members) {
      if (!namedAs(k, "api_key")) scrubValue(v, key, form);
    }
  }
  if (!changed) return cutForLog(frame, kLoggedFrameMax);
  base::Json obj = base::Json::object();
  for (auto& [k, v] : members) obj[k] = std::move(v);
  std::string out = base::dumpJsonSorted(obj);
  if (out == "null") return fmt::format("<message of type {}, {} bytes, not logged>", base::goQuote(type), frame.size());
  return cutForLog(out, kLoggedFrameMax);
}

}  // namespace kavrino::desktop
