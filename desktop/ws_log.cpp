#include "desktop/ws_log.h"

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json.h"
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

// Cuts every string value longer than kLoggedTextMax; true when anything changed.
bool cutLongValues(base::Json& v) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= kLoggedTextMax) return false;
    v = cutForLog(s, kLoggedTextMax);
    return true;
  }
  bool changed = false;
  if (v.is_object() || v.is_array()) {
    for (auto& child : v) changed = cutLongValues(child) || changed;
  }
  return changed;
}

}  // namespace

std::string cutForLog(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Never inside a UTF-8 sequence: the cut text is still valid JSON text.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...[cut, {} bytes]", text.substr(0, end), text.size());
}

std::string wsMessageForLog(std::string_view frame) {
  auto parsed = base::parseJson(frame);
  if (!parsed || !parsed->is_object()) return fmt::format("<unparsed message, {} bytes, not logged>", frame.size());
  base::Json& obj = *parsed;
  // The decoder takes a member whatever the case of its name ("Api_Key" sets the key), the
  // last one when several match: every such member is treated as the one it names.
  auto membersNamed = [&](std::string_view name) {
    std::vector<std::string> names;
    for (const auto& [k, v] : obj.items()) {
      if (base::equalFoldAscii(k, name)) names.push_back(k);
    }
    return names;
  };
  std::string type;
  for (const auto& name : membersNamed("type")) {
    if (obj[name].is_string()) type = obj[name].get<std::string>();
  }
  auto listSize = [&](std::string_view member) -> std::optional<size_t> {
    std::optional<size_t> size;
    for (const auto& name : membersNamed(member)) {
      if (obj[name].is_array()) size = obj[name].size();
    }
    return size;
  };
  if (type == "set_skills") {
    return fmt::format("{{\"type\":\"set_skills\",\"skills\":<{} redacted>}}", listSize("skills").value_or(0));
  }
  if (type == "set_mcp_servers") {
    return fmt::format("{{\"type\":\"set_mcp_servers\",\"mcp_servers\":<{} redacted>}}", listSize("mcp_servers").value_or(0));
  }
  bool changed = false;
  for (const auto& name : membersNamed("images")) {
    base::Json& images = obj[name];
    if (!images.is_array() || images.empty()) continue;
    size_t bytes = 0;
    for (const auto& image : images) bytes += base::dumpJson(image).size();
    images = fmt::format("<{} image(s), {} bytes>", images.size(), bytes);
    changed = true;
  }
  changed = cutLongValues(obj) || changed;
  // MCP server entries carry their own secrets (environment values, headers): they are
  // redacted on every message type, not only when they are being stored.
  for (const char* secretList : {"skills", "mcp_servers"}) {
    for (const auto& name : membersNamed(secretList)) {
      if (!obj[name].is_array()) continue;
      obj[name] = fmt::format("<{} redacted>", obj[name].size());
      changed = true;
    }
  }
  std::vector<std::string> keyMembers = membersNamed("api_key");
  std::vector<std::string> keys;
  for (const auto& name : keyMembers) {
    base::Json& k = obj[name];
    std::string key = k.is_string() ? base::trimSpaceCopy(k.get<std::string>()) : "";
    if (!key.empty()) {
      keys.push_back(key);
      k = mcpwire::redactKavrinoAPIKeyForLog(key);
    } else if (!k.is_null()) {
      k = "<redacted>";
    }
    changed = true;
  }
  for (const auto& key : keys) {
    std::string form = mcpwire::redactKavrinoAPIKeyForLog(key);
    for (auto& [name, value] : obj.items()) {
      if (std::find(keyMembers.begin(), keyMembers.end(), name) == keyMembers.end()) scrubValue(value, key, form);
    }
  }
  if (!changed) return cutForLog(frame, kLoggedFrameMax);
  std::string out = base::dumpJsonSorted(obj);
  if (out == "null") return fmt::format("<message of type {}, {} bytes, not logged>", base::goQuote(type), frame.size());
  return cutForLog(out, kLoggedFrameMax);
}

}  // namespace kavrino::desktop
