#include "internal/studiomcp/records.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/hash.h"
#include "base/strings.h"

namespace kavrino::studiomcp {

std::string encodeToolDef(const ToolDef& t) {
  std::string out = "{\"name\":" + base::jsonQuote(t.name);
  if (!t.description.empty()) out += ",\"description\":" + base::jsonQuote(t.description);
  if (!t.inputSchema.empty()) out += ",\"inputSchema\":" + base::compactJson(t.inputSchema);
  return out + "}";
}

std::string encodeToolDefs(const std::vector<ToolDef>& tools) {
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    out += encodeToolDef(tools[i]);
  }
  return out + "]";
}

base::Result<std::vector<ToolDef>> parseToolsListResult(std::string_view raw) {
  auto members = base::rawObjectMembers(raw);
  if (!members) return base::fail(members.error());
  std::vector<ToolDef> out;
  for (const auto& [key, value] : *members) {
    if (key != "tools" || value == "null") continue;
    auto doc = base::parseJson(value);
    if (!doc || !doc->is_array()) return base::fail("json: cannot unmarshal tools into []ToolDef");
    for (const auto& item : *doc) {
      if (item.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!item.is_object()) return base::fail("json: cannot unmarshal tool into ToolDef");
      ToolDef t;
      for (const auto& [k, v] : item.items()) {
        if (k == "name" || k == "description") {
          if (v.is_null()) continue;
          if (!v.is_string()) return base::fail(fmt::format("json: cannot unmarshal {} into ToolDef.{}", v.type_name(), k));
          (k == "name" ? t.name : t.description) = v.get<std::string>();
        } else if (k == "inputSchema" && !v.is_null()) {
          t.inputSchema = v.dump();
        }
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::string DefaultAddr() {
  std::string v = base::env::trimmed("KAVRINO_STUDIO_MCP_ADDR");
  return v.empty() ? std::string(kDefaultAddr) : v;
}

bool IsInsertAssetTool(std::string_view name) {
  name = base::trimSpace(name);
  if (base::startsWith(name, kAgentToolPrefix)) name.remove_prefix(kAgentToolPrefix.size());
  return name == "insert_asset" || base::endsWith(name, "__insert_asset");
}

bool IsToolTimeout(const base::Error* err) {
  if (err == nullptr) return false;
  for (const base::Error* e = err; e != nullptr; e = e->cause()) {
    if (e->kind() == "timeout" || e->kind() == "deadline" || e->sysErrno() == ETIMEDOUT) return true;
  }
  return base::toLowerAscii(err->text()).find("timeout waiting for response") != std::string::npos;
}

std::string studioMCPToolTextResult(std::string_view text, bool isError) {
  std::string out = "{\"content\":[{\"text\":" + base::jsonQuote(text) + ",\"type\":\"text\"}]";
  if (isError) out += ",\"isError\":true";
  return out + "}";
}

std::string InsertAssetTimeoutResult() {
  return studioMCPToolTextResult(
      "Insert asset was sent to Roblox Studio, but Studio did not acknowledge it within 5 seconds. This usually "
      "succeeds; Roblox Studio sometimes hangs before responding even after inserting the asset. Continue normally "
      "and verify the asset if needed.",
      false);
}

const Budgets& budgets() {
  static const Budgets b = [] {
    Budgets out;
    std::string spec = base::env::trimmed("KAVRINO_STUDIO_MCP_BUDGETS_FOR_TESTING");
    if (spec.empty()) return out;
    auto parts = base::split(spec, ',');
    std::chrono::milliseconds* slots[] = {&out.handshake, &out.call, &out.insertAsset};
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
      try {
        long long ms = std::stoll(std::string(base::trimSpace(parts[i])));
        if (ms > 0) *slots[i] = std::chrono::milliseconds(ms);
      } catch (...) {
      }
    }
    return out;
  }();
  return b;
}

std::chrono::milliseconds studioMCPToolCallTimeout(std::string_view toolName) {
  return IsInsertAssetTool(toolName) ? budgets().insertAsset : budgets().call;
}

namespace {
std::atomic<std::shared_ptr<LiveProxy>> gLiveProxy;
}  // namespace

LiveProxyPtr currentStudioMCPProxy() { return gLiveProxy.load(); }
void setCurrentStudioMCPProxy(LiveProxyPtr proxy) { gLiveProxy.store(std::move(proxy)); }

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

base::Result<std::string> decodeBase64(std::string_view text, bool padded) {
  return base::base64Decode(text, padded);
}

}  // namespace kavrino::studiomcp
