#include "desktop/ws_log.h"

#include <nlohmann/json.hpp>
#include <optional>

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
  const base::Json& in = *parsed;
  auto member = [&](const char* name) -> const base::Json* {
    auto it = in.find(name);
    return it == in.end() ? nullptr : &*it;
  };
  const base::Json* typeValue = member("type");
  std::string type = typeValue && typeValue->is_string() ? typeValue->get<std::string>() : "";
  auto listSize = [&](const char* name) -> std::optional<size_t> {
    const base::Json* list = member(name);
    if (list == nullptr || !list->is_array()) return std::nullopt;
    return list->size();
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
  bool hasKey = member("api_key") != nullptr;
  bool changed = false;
  const base::Json* images = member("images");
  std::optional<std::string> imagesSummary;
  if (images && images->is_array() && !images->empty()) {
    size_t bytes = 0;
    for (const auto& image : *images) bytes += base::dumpJson(image).size();
    imagesSummary = fmt::format("<{} image(s), {} bytes>", images->size(), bytes);
    changed = true;
  }
  base::Json obj = base::Json::object();
  for (const auto& [name, value] : in.items()) {
    if (imagesSummary && name == "images") {
      obj[name] = *imagesSummary;
    } else {
      obj[name] = cutCopy(value, changed);
    }
  }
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

ParsedDesktopFrame parseDesktopFrame(std::string&& frame) {
  std::string text = std::move(frame);
  // The log form reads at most the first kLoggedFrameMax bytes of the text (and the byte
  // after them) besides its size.
  ParsedDesktopFrame out{base::parseJsonReleasing(text, kLoggedFrameMax + 1), ""};
  out.forLog = wsMessageForLogValue(out.value ? &*out.value : nullptr, text);
  return out;
}

}  // namespace kavrino::desktop
