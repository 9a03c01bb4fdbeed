/*
 * Converts tool definitions to and from JSON, builds the text results sent back for tool calls,
 * and supplies the settings those calls depend on. parseToolsListResult turns a raw list result
 * into ToolDef records, and encodeToolDefs writes such records back out. A call's time limit
 * follows from its tool name, with insert-asset tools given their own budget. State shared across
 * calls is limited to the budgets, fixed on first use, and the current proxy pointer, which can be
 * replaced at any time.
 */
#include "internal/studiomcp/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_cursor.h"
#include "base/json_index.h"
#include "base/hash.h"
#include "base/strings.h"

namespace kavrino::studiomcp {

std::string encodeToolDef(const ToolDef& t) {
  std::string out = "{\"name\":" + base::jsonQuote(t.name);
  if (!t.description.empty()) out += ",\"description\":" + base::jsonQuote(t.description);
  // The schema is held as JSON text, so it is compacted and inserted unquoted; quoting it would
  // turn the object into a string. With only a name of a set, the result is {"name":"a"}.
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
  // Read where it lies, the index and the records charged to one budget of twice the
  // result's size: a list of many small tools must not cost many times its text.
  base::BuildBudget budget = base::BuildBudget::forMessage(raw.size());
  const base::Error tooLarge("the tool list holds more values than can be read at once", "too_large");
  auto index = base::JsonIndex::build(raw, budget);
  if (!index) {
    // Running out of budget keeps its own too_large kind so that callers can tell it from
    // malformed input; other index failures become one generic json error.
    if (index.error().hasKind("too_large")) return base::fail(tooLarge);
    return base::fail(base::Error("invalid character in JSON input", "json"));
  }
  const base::JsonView doc = index->root();
  if (doc.isNull()) return base::fail(base::Error("payload must be a JSON object", "json"));
  if (!doc.isObject()) return base::fail(base::Error(fmt::format("cannot unmarshal {} into a JSON object", doc.typeName()), "json"));
  std::vector<ToolDef> out;
  const base::JsonView tools = doc.find("tools");
  // A missing or null tools member counts as an empty list, whereas a null payload above is an
  // error.
  if (!tools.present() || tools.isNull()) return out;
  if (!tools.isArray()) return base::fail("json: cannot unmarshal tools into []ToolDef");
  // A record's slot (twice over while the list grows) and each text longer than fits in
  // its string object.
  constexpr size_t kToolCost = 3 * sizeof(ToolDef);
  // Measured on the raw text, quotes included, so the charge is known before anything is decoded.
  // A plain 10-character name is 12 bytes raw and costs nothing; a 40-character one is charged 42
  // plus the overhead.
  auto textCost = [](const base::JsonView& v) {
    return v.raw().size() > 15 ? v.raw().size() + base::JsonCursor::kHeapStringOverhead : 0;
  };
  // Carries the error out of the callback, whose own return value only says whether to go on. Once
  // set, the records gathered so far are discarded.
  std::optional<base::Error> failed;
  tools.forEachElement([&](const base::JsonView& item) {
    if (!budget.take(kToolCost)) {
      failed = tooLarge;
      return false;
    }
    ToolDef t;
    // A null element still takes a slot and yields a record with empty fields, so positions match
    // the input.
    if (item.isNull()) {
      out.push_back(std::move(t));
      return true;
    }
    if (!item.isObject()) {
      failed = base::Error("json: cannot unmarshal tool into ToolDef");
      return false;
    }
    // The three members in the order they are written, as a reader in order meets them.
    std::vector<std::pair<const char*, base::JsonView>> members;
    for (const char* name : {"name", "description", "inputSchema"}) {
      if (auto v = item.find(name); v.present() && !v.isNull()) members.emplace_back(name, v);
    }
    // Sorting by address in the raw text decides which error is reported first:
    // {"description":5,"name":7} fails on description, although name was looked up first.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      return std::less<const char*>()(a.second.raw().data(), b.second.raw().data());
    });
    for (const auto& [k, v] : members) {
      const std::string_view key = k;
      if (key != "inputSchema" && !v.isString()) {
        failed = base::Error(fmt::format("json: cannot unmarshal {} into ToolDef.{}", v.typeName(), key));
        return false;
      }
      // Charged before the copy below, so an oversized text is refused before it is allocated.
      if (!budget.take(textCost(v))) {
        failed = tooLarge;
        return false;
      }
      if (key == "inputSchema") t.inputSchema = v.compact();
      else (key == "name" ? t.name : t.description) = v.string();
    }
    out.push_back(std::move(t));
    return true;
  });
  if (failed) return base::fail(*failed);
  return out;
}

std::string DefaultAddr() {
  std::string v = base::env::trimmed("KAVRINO_STUDIO_MCP_ADDR");
  return v.empty() ? std::string(kDefaultAddr) : v;
}

// Accepts the bare name, or one ending in two underscores plus insert_asset, after trimming and
// removing one agent prefix. So x__insert_asset matches, but my_insert_asset does not.
bool IsInsertAssetTool(std::string_view name) {
  name = base::trimSpace(name);
  if (base::startsWith(name, kAgentToolPrefix)) name.remove_prefix(kAgentToolPrefix.size());
  return name == "insert_asset" || base::endsWith(name, "__insert_asset");
}

// Checks every error in the cause chain by kind or errno, so a wrapped timeout is still found. The
// message search is a fallback and reads only the outermost error's text.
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

// The environment is read once, on the first call; later changes to the variable have no effect.
// Entries are milliseconds in the order handshake, call, insertAsset.
const Budgets& budgets() {
  static const Budgets b = [] {
    Budgets out;
    std::string spec = base::env::trimmed("KAVRINO_STUDIO_MCP_BUDGETS_FOR_TESTING");
    if (spec.empty()) return out;
    auto parts = base::split(spec, ',');
    std::chrono::milliseconds* slots[] = {&out.handshake, &out.call, &out.insertAsset};
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
      // An entry that does not parse, overflows or is not positive leaves its default in place
      // without disturbing the others: 200,abc,50 sets handshake to 200 ms and insertAsset to 50
      // ms, and call stays as it was.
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
// Loading hands the caller its own reference, so a proxy replaced meanwhile stays alive until that
// caller lets go.
std::atomic<std::shared_ptr<LiveProxy>> gLiveProxy;
}  // namespace

LiveProxyPtr currentStudioMCPProxy() { return gLiveProxy.load(); }
void setCurrentStudioMCPProxy(LiveProxyPtr proxy) { gLiveProxy.store(std::move(proxy)); }

std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Separators go by position, not content, so empty parts keep theirs: a, an empty string and b
    // joined with a comma give a,,b.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string logExcerpt(std::string_view text) {
  constexpr size_t kShown = 1024;
  std::string out = base::firstCodePoints(text, kShown);
  // The ellipsis needs proof that a further code point exists, so a text of exactly 1024 code
  // points is returned unmarked. The cut is by code points, so the excerpt may exceed 1024 bytes.
  if (out.size() < text.size() && base::firstCodePoints(text, kShown + 1).size() > out.size()) out += "\u2026";
  return out;
}

base::Result<std::string> decodeBase64(std::string_view text, bool padded) {
  return base::base64Decode(text, padded);
}

}  // namespace kavrino::studiomcp
