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
  std::string type = obj.contains("type") && obj["type"].is_string() ? obj["type"].get<std::string>() : "";
  auto listSize = [&](const char* name) -> std::optional<size_t> {
    if (!obj.contains(name) || !obj[name].is_array()) return std::nullopt;
    return obj[name].size();
  };
  if (type == "set_skills") {
    return fmt::format("{{\"type\":\"set_skills\",\"skills\":<{} redacted>}}", listSize("skills").value_or(0));
  }
  if (type == "set_mcp_servers") {
    return fmt::format("{{\"type\":\"set_mcp_servers\",\"mcp_servers\":<{} redacted>}}", listSize("mcp_servers").value_or(0));
  }
  auto skills = listSize("skills");
  // MCP server entries carry their own secrets (environment values, headers): they are
  // redacted on every message type, not only when they are being stored.
  auto servers = listSize("mcp_servers");
  bool hasKey = obj.contains("api_key");
  bool changed = false;
  if (obj.contains("images") && obj["images"].is_array() && !obj["images"].empty()) {
    size_t bytes = 0;
    for (const auto& image : obj["images"]) bytes += base::dumpJson(image).size();
    obj["images"] = fmt::format("<{} image(s), {} bytes>", obj["images"].size(), bytes);
    changed = true;
  }
  changed = cutLongValues(obj) || changed;
  if (!hasKey && !skills && !servers && !changed) return cutForLog(frame, kLoggedFrameMax);
  if (skills) obj["skills"] = fmt::format("<{} redacted>", *skills);
  if (servers) obj["mcp_servers"] = fmt::format("<{} redacted>", *servers);
  if (hasKey) {
    const base::Json& k = obj["api_key"];
    std::string key = k.is_string() ? base::trimSpaceCopy(k.get<std::string>()) : "";
    if (!key.empty()) {
      std::string form = mcpwire::redactKavrinoAPIKeyForLog(key);
      for (auto& [name, value] : obj.items()) {
        if (name != "api_key") scrubValue(value, key, form);
      }
      obj["api_key"] = form;
    } else if (!k.is_null()) {
      obj["api_key"] = "<redacted>";
    }
  }
  std::string out = base::dumpJsonSorted(obj);
  if (out == "null") return fmt::format("<message of type {}, {} bytes, not logged>", base::goQuote(type), frame.size());
  return cutForLog(out, kLoggedFrameMax);
}

}  // namespace kavrino::desktop
