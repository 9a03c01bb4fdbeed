#include "desktop/ws_log.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <optional>
#include <vector>

#include "base/json.h"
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

// A copy of v with every string value longer than kLoggedTextMax already cut, so that the
// log form of a large message never holds a second copy of it; changed is set when
// anything was cut.
base::Json cutCopy(const base::Json& v, bool& changed) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= kLoggedTextMax) return v;
    changed = true;
    return cutForLog(s, kLoggedTextMax);
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [name, child] : v.items()) out[name] = cutCopy(child, changed);
    return out;
  }
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& child : v) out.push_back(cutCopy(child, changed));
    return out;
  }
  return v;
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
  return wsMessageForLogValue(parsed ? &*parsed : nullptr, frame);
}

std::string wsMessageForLogValue(const base::Json* parsed, std::string_view frame) {
  if (parsed == nullptr || !parsed->is_object()) {
    return fmt::format("<unparsed message, {} bytes, not logged>", frame.size());
  }
  // The work is done on a copy with every long text already cut and every image list
  // summarised, so the log form of a large message never holds a second copy of it.
  bool changed = false;
  base::Json obj = base::Json::object();
  for (const auto& [name, value] : parsed->items()) {
    if (base::equalFoldAscii(name, "images") && value.is_array() && !value.empty()) {
      size_t bytes = 0;
      for (const auto& image : value) bytes += base::dumpJson(image).size();
      obj[name] = fmt::format("<{} image(s), {} bytes>", value.size(), bytes);
      changed = true;
    } else {
      obj[name] = cutCopy(value, changed);
    }
  }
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

ParsedDesktopFrame parseDesktopFrame(std::string&& frame) {
  std::string text = std::move(frame);
  // The log form reads at most the first kLoggedFrameMax bytes of the text (and the byte
  // after them) besides its size.
  ParsedDesktopFrame out{base::parseJsonReleasing(text, kLoggedFrameMax + 1), ""};
  out.forLog = wsMessageForLogValue(out.value ? &*out.value : nullptr, text);
  return out;
}

}  // namespace kavrino::desktop
