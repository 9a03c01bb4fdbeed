// The initialize handshake: the service's answer when it can be reached (saved for later),
// else the last saved answer for this endpoint, else a minimal answer of our own. The
// agent host always gets a result, never a JSON-RPC error, unless the service itself
// answered with one.
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "mcp/handshake_cache.h"
#include "mcp/host_settings.h"
#include "mcp/proxy.h"

namespace kavrino::mcp {
namespace {

base::Json defaultIcons() {
  base::Json icon = base::Json::object();
  icon["src"] = kavrinoFaviconURL();
  icon["mimeType"] = "image/png";
  icon["sizes"] = base::Json::array({"64x64"});
  return base::Json::array({icon});
}

}  // namespace

// Fills in only the fields that are missing, blank or not strings: {"name":"","title":"Own"} gets
// the name "kavrino" and keeps its title. Other members stay, while a serverInfo that isn't an
// object is replaced as a whole.
void ensureKavrinoMCPServerInfo(base::Json& result) {
  base::Json info = base::Json::object();
  if (auto it = result.find("serverInfo"); it != result.end() && it->is_object()) info = *it;
  const std::pair<const char*, std::string> defaults[] = {
      {"name", "kavrino"},
      {"title", "Kavrino"},
      {"version", "1.0.0"},
      {"description", "Kavrino Roblox Studio tools"},
      {"websiteUrl", kavrinoWebsiteURL()},
  };
  for (const auto& [key, value] : defaults) {
    auto it = info.find(key);
    // The type is tested first because get_ref throws on a value that isn't a string.
    if (it == info.end() || !it->is_string() || base::trimSpace(it->get_ref<const std::string&>()).empty()) {
      info[key] = value;
    }
  }
  // Unlike the fields above, the icons are replaced even when the service sent its own.
  info["icons"] = defaultIcons();
  result["serverInfo"] = std::move(info);
}

// Applying it twice adds nothing more, since the help sentence is looked for first. Instructions
// of the service's own are trimmed and put before the sentence, with a blank line between. A
// result that isn't a JSON object passes unchanged.
mcpwire::Response withKavrinoMCPInstructions(mcpwire::Response resp) {
  if (resp.Result.empty()) return resp;
  auto doc = base::parseJson(resp.Result);
  if (!doc || !doc->is_object()) return resp;
  const std::string help = kavrinoKeyHelpSentence();
  auto it = doc->find("instructions");
  if (it == doc->end() || !it->is_string() || base::trimSpace(it->get_ref<const std::string&>()).empty()) {
    (*doc)["instructions"] = help;
  } else if (it->get_ref<const std::string&>().find(help) == std::string::npos) {
    *it = base::trimSpaceCopy(it->get_ref<const std::string&>()) + "\n\n" + help;
  }
  ensureKavrinoMCPServerInfo(*doc);
  resp.Result = base::dumpJson(*doc);
  return resp;
}

// Needs neither the service nor a saved file. Instructions and server info are put in here because
// handleInitialize returns this answer without passing it through declare.
std::string minimalInitializeResult() {
  base::Json result = base::Json::object();
  result["protocolVersion"] = "2024-11-05";
  result["capabilities"] = base::Json::object({{"tools", base::Json::object()}});
  ensureKavrinoMCPServerInfo(result);
  result["instructions"] = kavrinoKeyHelpSentence();
  return base::dumpJson(result);
}

mcpwire::Response MCPProxy::handleInitialize(const mcpwire::Request& req) {
  logf("initialize requested");
  std::string edge = resolveEdgeURLForAPIKey(currentAPIKey());
  if (externalLaunch_) {
    // Ends the request here without waiting for the service; with nothing saved, the external
    // launch goes on like any other.
    if (auto cached = externalCachedInitialize(edge, req)) return std::move(*cached);
  }
  auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto declare = [&](mcpwire::Response r) {
    r = withKavrinoMCPInstructions(std::move(r));
    return externalLaunch_ ? withExternalToolsListChanged(std::move(r)) : r;
  };
  auto answer = forwardToEdge(req);
  if (answer) {
    // Saved before declare changes the answer, so the file holds the service's own result and a
    // new wording of ours also reaches cached answers. An error is passed on but not saved.
    if (!answer->Error && !answer->Result.empty()) writeMCPHandshakeCache("initialize", edge, answer->Result);
    externalLogf("initialize source=edge ms={}", ms());
    return declare(std::move(*answer));
  }
  std::string err = answer.error().text();
  logf("initialize degraded err={}", base::goQuote(err));
  // An external launch has just found this file unusable, so it gains something here only if one
  // was saved in the meantime.
  std::string saved = readMCPHandshakeCache("initialize", edge);
  if (!saved.empty()) {
    logf("initialize cache_fallback");
    externalLogf("initialize source=cache_fallback ms={} err={}", ms(), base::goQuote(err));
    return declare(mcpwire::resultResponse(req.ID, saved));
  }
  externalLogf("initialize source=minimal ms={} err={}", ms(), base::goQuote(err));
  return mcpwire::resultResponse(req.ID, minimalInitializeResult());
}

}  // namespace kavrino::mcp
