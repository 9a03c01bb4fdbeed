/*
 * Asks the service's edge which place Studio has open and compares it with the place a mirror file
 * was read from. Callers reach the lookup through the replaceable codexStudioPlaceLookup, not
 * through the function behind it. Each failure in the default lookup, from a blank key to an odd
 * reply, comes back as not found, and codexVerifyMirrorPlace turns that into an error. An unknown
 * place therefore stops a save just as a different place does.
 */
#include "sourcecontrol/place_check.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"

namespace kavrino::sourcecontrol {
namespace {

using namespace std::chrono_literals;

// In bytes: 4 << 20 is 4,194,304, or 4 MiB.
constexpr size_t kPlaceLookupBodyLimit = 4 << 20;

std::pair<std::string, bool> edgeStudioPlaceLookup(const base::ContextPtr& ctx, const std::string& apiKey) {
  std::string key = base::trimSpaceCopy(apiKey);
  if (key.empty()) return {"", false};
  base::net::ClientRequest http;
  http.method = "POST";
  // The key is one path segment, so it is escaped: a slash inside it would otherwise change the
  // route.
  http.url = mcp::resolveEdgeURLForAPIKey(key) + "/httpmcpserver/" + base::net::escapePathSegment(key);
  http.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  http.headers.set("Content-Type", "application/json");
  // A longer body is cut and then fails to decode: nothing found.
  http.maxBodyBytes = kPlaceLookupBodyLimit;
  http.truncate = true;
  // A null ctx is replaced by the background context, so the 10 s limit has a parent to build on.
  auto resp = mcp::edgeClient().fetch(http, base::Context::withTimeout(ctx ? ctx : base::Context::background(), 10s));
  if (!resp || resp->status != 200) return {"", false};
  auto doc = base::parseJson(resp->body);
  if (!doc || !doc->is_object()) return {"", false};
  auto result = doc->find("result");
  if (result == doc->end() || !result->is_object()) return {"", false};
  auto meta = result->find("_metadata");
  if (meta == result->end() || !meta->is_object()) return {"", false};
  // Only a JSON string is accepted; a numeric placeId counts as not found.
  auto place = meta->find("placeId");
  if (place == meta->end() || !place->is_string()) return {"", false};
  std::string id = base::trimSpaceCopy(place->get<std::string>());
  return {id, !id.empty()};
}

}  // namespace

std::function<std::pair<std::string, bool>(const base::ContextPtr&, const std::string&)> codexStudioPlaceLookup =
    edgeStudioPlaceLookup;

std::optional<codexAutoCommitError> codexVerifyMirrorPlace(const base::ContextPtr& ctx, const std::string& apiKey,
                                                           const std::string& mirrorPlace) {
  auto [open, found] = codexStudioPlaceLookup(ctx, apiKey);
  if (!found) {
    return codexAutoCommitError{"unconfirmed", "current Studio place unknown",
                                "couldn't confirm which place is open in Studio"};
  }
  // Tested after the lookup, so when both places are unknown the error names the Studio one.
  if (base::trimSpace(mirrorPlace).empty()) {
    return codexAutoCommitError{"unconfirmed", "place of local file unknown",
                                "couldn't tell which place its local file was read from"};
  }
  if (mirrorPlace == open) return std::nullopt;
  return codexAutoCommitError{"unconfirmed", "mirror of another place",
                              "it belongs to a different place than the one open in Studio"};
}

}  // namespace kavrino::sourcecontrol
