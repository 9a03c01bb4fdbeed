// The tool list: the service's tools with the client features announced, adapted to this
// session (place folder, removals, read-only hints, icons, imported Studio tools), saved
// in the handshake cache and served from it when the service cannot be reached.
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_cursor.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/client_features.h"
#include "mcp/handshake_cache.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"
#include "mcp/studio_imports.h"

namespace kavrino::mcp {
namespace {

using namespace std::chrono_literals;

// Time limit of the second forward in handleToolsList, which runs only when the first one failed
// and no usable list is saved. An agent without a saved list can therefore wait this long on top
// of the first attempt.
constexpr auto kColdRetryTimeout = 20s;

// Guards the two hooks below. It is held only while a hook is replaced or copied, not while one
// runs, so a slow hook blocks no setter and a hook may itself call a setter without deadlock.
std::mutex gListHooksMu;
std::function<std::vector<base::Json>(MCPProxy&, std::vector<base::Json>)> gImportedStudioTools =
    appendImportedStudioTools;  // guarded
std::function<std::vector<base::Json>(std::vector<base::Json>)> gBlenderFileRule;                // guarded

base::Json productIcons() {
  base::Json icon = base::Json::object();
  icon["src"] = kavrinoToolIconURL();
  icon["mimeType"] = "image/png";
  icon["sizes"] = base::Json::array({"64x64"});
  return base::Json::array({icon});
}

// The name without one leading agent MCP prefix, only when something follows it.
std::string_view withoutAgentPrefix(std::string_view name) {
  // The comparison is strict: a name that is exactly the prefix stays whole instead of becoming
  // empty.
  if (name.size() > kAgentMCPToolPrefix.size() && base::startsWith(name, kAgentMCPToolPrefix)) {
    name.remove_prefix(kAgentMCPToolPrefix.size());
  }
  return name;
}

// Uses the steady clock, so a change of the wall clock during a request cannot make the logged
// duration jump or go negative.
int64_t elapsedMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void setImportedStudioToolsAppender(std::function<std::vector<base::Json>(MCPProxy&, std::vector<base::Json>)> fn) {
  std::lock_guard lock(gListHooksMu);
  gImportedStudioTools = std::move(fn);
}

void setCreditsModeBlenderFileRule(std::function<std::vector<base::Json>(std::vector<base::Json>)> fn) {
  std::lock_guard lock(gListHooksMu);
  gBlenderFileRule = std::move(fn);
}

// Copies the hook under the lock and calls the copy after releasing it. A setter running at the
// same time affects the next call, not this one. With an empty hook the list comes back unchanged.
std::vector<base::Json> appendImportedStudioMCPTools(MCPProxy& proxy, std::vector<base::Json> tools) {
  decltype(gImportedStudioTools) fn;
  {
    std::lock_guard lock(gListHooksMu);
    fn = gImportedStudioTools;
  }
  return fn ? fn(proxy, std::move(tools)) : tools;
}

// Works like appendImportedStudioMCPTools, but this hook starts out empty, so the list passes
// through as it is until setCreditsModeBlenderFileRule installs one.
std::vector<base::Json> addCreditsModeBlenderFileRule(std::vector<base::Json> tools) {
  decltype(gBlenderFileRule) fn;
  {
    std::lock_guard lock(gListHooksMu);
    fn = gBlenderFileRule;
  }
  return fn ? fn(std::move(tools)) : tools;
}

// Builds a new request with the same version, ID and method. Existing params members are kept and
// a kavrino_features member is overwritten; blank, unparsable or non-object params are replaced by
// an object holding only the features.
mcpwire::Request withClientFeatures(const mcpwire::Request& req) {
  base::Json params = base::Json::object();
  if (!base::trimSpace(req.Params).empty()) {
    auto doc = base::parseJsonWithin(req.Params);
    if (doc && doc->is_object()) params = std::move(*doc);
  }
  params["kavrino_features"] = currentKavrinoClientFeatures();
  return mcpwire::Request{req.JSONRPC, req.ID, req.Method, base::dumpJsonSorted(params)};
}

// Returns the response to send together with the list as it was saved; the caller uses the second
// only for its logged count. An absent entry, a broken document or a missing, non-array or empty
// tools member gives nullopt, which sends handleToolsList on to its cold retry.
std::optional<std::pair<mcpwire::Response, std::vector<base::Json>>> cachedToolsListResponse(
    const std::string& id, const std::string& edgeURL, std::string_view kind) {
  std::string saved = readMCPHandshakeCache(kind, edgeURL);
  if (saved.empty()) return std::nullopt;
  auto doc = base::parseJson(saved);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("tools");
  if (it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<base::Json> cached(it->begin(), it->end());
  // The rule runs here because finishToolsListResponse saves the list without it, so a cached
  // answer follows the rule in force now and not the one at the time of saving.
  base::Json withRule(addCreditsModeBlenderFileRule(cached));
  (*doc)["tools"] = std::move(withRule);
  return std::make_pair(mcpwire::resultResponse(id, base::dumpJsonSorted(*doc)), std::move(cached));
}

// Works on copies and keeps the order of the tools. Entries that are not objects pass through
// untouched, while objects without a string name are treated as having an empty one and still get
// the icons.
std::vector<base::Json> MCPProxy::filterTools(const std::vector<base::Json>& tools) const {
  std::vector<base::Json> out;
  for (const auto& entry : tools) {
    if (!entry.is_object()) {
      out.push_back(entry);
      continue;
    }
    std::string name;
    if (auto it = entry.find("name"); it != entry.end() && it->is_string()) name = it->get<std::string>();
    std::string_view bare = withoutAgentPrefix(name);
    if (bare == "kavrino_onboard_action") continue;
    // This looks in the full name, prefix included, and matches anywhere in it; the comparison
    // above needs the whole name without the prefix.
    if (fileSyncMode_ && name.find("sourcecontrol") != std::string::npos) continue;
    base::Json kept = entry;
    // Replaces whatever icons the service sent for the tool.
    kept["icons"] = productIcons();
    if (isReadOnlyKavrinoTool(bare)) {
      // Starts from the tool's own annotations so that its other hints survive. Annotations that
      // are not an object are dropped and replaced by one holding just readOnlyHint.
      base::Json annotations = base::Json::object();
      if (auto it = kept.find("annotations"); it != kept.end() && it->is_object()) annotations = *it;
      annotations["readOnlyHint"] = true;
      kept["annotations"] = std::move(annotations);
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// Shared last step of the first attempt and the cold retry. The order matters: the place folder is
// taken from the metadata, then the list is filtered, then imported tools are added (so the filter
// does not touch them), then the list is saved, and last the Blender rule is applied. An error, or
// a result that is not an object with a tools array, goes back as received.
mcpwire::Response MCPProxy::finishToolsListResponse(const std::string& edgeURL, mcpwire::Response resp) {
  if (resp.Error || resp.Result.empty()) return resp;
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return resp;
  if (auto meta = doc->find("_metadata"); meta != doc->end() && meta->is_object()) {
    if (auto place = meta->find("placeId"); place != meta->end() && place->is_string() &&
                                            !place->get_ref<const std::string&>().empty()) {
      maybeUpdateWorkingDirFromPlaceID(place->get<std::string>());
    }
    // Taken out before the document is saved or returned, so neither the cache nor the agent sees
    // it.
    doc->erase("_metadata");
  }
  markMirrorDirIfReady();
  auto tools = doc->find("tools");
  if (tools == doc->end() || !tools->is_array()) return resp;
  logf("tools/list success raw_count={}", tools->size());
  std::vector<base::Json> list = filterTools(std::vector<base::Json>(tools->begin(), tools->end()));
  list = appendImportedStudioMCPTools(*this, std::move(list));
  (*doc)["tools"] = base::Json(list);
  logf("tools/list filtered_count={} fileSyncMode={} workingDir={}", list.size(), fileSyncMode_,
       base::goQuote(getWorkingDir()));
  // Saved before the Blender rule, since cachedToolsListResponse applies the rule on reading;
  // saving afterwards would apply it twice. An empty list is not written, so it cannot replace an
  // earlier usable one.
  if (!list.empty()) writeMCPHandshakeCache(toolsCacheKind(), edgeURL, base::dumpJsonSorted(*doc));
  (*doc)["tools"] = base::Json(addCreditsModeBlenderFileRule(std::move(list)));
  resp.Result = base::dumpJsonSorted(*doc);
  return resp;
}

// Tries the sources in a fixed order: for an external launch its own cached list, then the
// service, then the saved list, then the service once more with kColdRetryTimeout, and finally a
// JSON-RPC error.
mcpwire::Response MCPProxy::handleToolsList(const mcpwire::Request& agentReq) {
  logf("tools/list requested");
  mcpwire::Request req = withClientFeatures(agentReq);
  // Resolved once, so the list is saved and looked up under the same address within this request.
  std::string edge = resolveEdgeURLForAPIKey(currentAPIKey());
  if (externalLaunch_) {
    if (auto cached = externalCachedToolsList(edge, req)) return std::move(*cached);
  }
  // Taken once for both attempts, so the time logged after a cold retry includes the failed first
  // attempt.
  auto start = std::chrono::steady_clock::now();
  auto answer = forwardToEdge(req);
  if (answer) {
    auto finished = finishToolsListResponse(edge, std::move(*answer));
    externalLogf("tools/list source=edge ms={} since_start_ms={}", elapsedMs(start), sinceStartMs());
    return finished;
  }
  std::string firstErr = answer.error().text();
  // The saved list comes before the retry: an agent that can be answered from the cache does not
  // wait for a second attempt.
  if (auto cached = cachedToolsListResponse(req.ID, edge, toolsCacheKind())) {
    logf("tools/list degraded_using_cache err={}", base::goQuote(firstErr));
    logf("tools/list filtered_count={} source=cache fileSyncMode={} workingDir={}", cached->second.size(),
         fileSyncMode_, base::goQuote(getWorkingDir()));
    externalLogf("tools/list source=cache_fallback count={} ms={} since_start_ms={} err={}", cached->second.size(),
                 elapsedMs(start), sinceStartMs(), base::goQuote(firstErr));
    return std::move(cached->first);
  }
  logf("tools/list cold_retry err={} timeout={}", base::goQuote(firstErr), base::goDuration(kColdRetryTimeout));
  externalLogf("tools/list cold_retry ms={} err={}", elapsedMs(start), base::goQuote(firstErr));
  auto retried = forwardToEdgeWithTimeout(kColdRetryTimeout, req);
  if (retried) {
    auto finished = finishToolsListResponse(edge, std::move(*retried));
    externalLogf("tools/list source=edge ms={} since_start_ms={}", elapsedMs(start), sinceStartMs());
    return finished;
  }
  logf("tools/list degraded err={}", base::goQuote(retried.error().text()));
  externalLogf("tools/list failed ms={} since_start_ms={} err={}", elapsedMs(start), sinceStartMs(),
               base::goQuote(retried.error().text()));
  // The agent gets the error of the second attempt; the first one appears only in the logs. The
  // code -32000 lies in the range JSON-RPC leaves to servers for their own errors.
  return mcpwire::errorResponse(req.ID, -32000, retried.error().text());
}

}  // namespace kavrino::mcp
