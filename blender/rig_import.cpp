/*
 * Wraps forwarded Studio tool calls with the Blender work they need. Both prepare steps pass the
 * same gate and return an empty text to let the call go on. For a rig, Studio gets the adapter's
 * address and token first, and the finish step then uses the rig name in Studio's reply to have
 * the adapter build it. For an animation the work comes first: the adapter exports it, and the
 * call carries the resulting hash and token.
 */
#include "blender/rig_import.h"

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "blender/json_fields.h"
#include "blender/rbxmonkey.h"
#include "blender/render_tool.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr int kStudioTimeout = 120;

}  // namespace

base::Result<AnimationBlender> ensureAnimationBlender(mcp::MCPProxy& proxy) {
  if (auto s = ensureRBXMonkeyAddon(); !s) {
    return base::fail(fmt::format("could not install the Roblox animation add-on (RBXMonkey): {}", s.error().text()));
  }
  auto ready = ensureCurrentBlender(proxy, "1.4.1");
  if (!ready) return base::fail(ready.error());
  // This step may restart Blender, so client and token are both taken from its result; ready has
  // been moved from and must not be used again.
  auto live = ensureLiveFetchChannel(proxy, std::move(*ready));
  if (!live) return base::fail(live.error());
  if (live->health.fetchToken.empty()) {
    return base::fail("Blender's Kavrino adapter is too old for animation tools; restart Kavrino and try again");
  }
  return AnimationBlender{live->client, live->health.fetchToken};
}

std::string prepareBlenderRigImport(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto ready = ensureAnimationBlender(proxy);
  if (!ready) {
    proxy.logf("tools/call blender_rig_prepare_failed err={}", base::goQuote(ready.error().text()));
    return "Error: " + ready.error().text();
  }
  call.arguments["source_url"] = ready->client.baseURL;
  call.arguments["fetch_token"] = ready->fetchToken;
  call.arguments["timeout"] = kStudioTimeout;
  call.argumentsChanged = true;
  // The finish step must talk to the same adapter whose address and token Studio was given.
  call.prepared = ready->client;
  return "";
}

// Text that isn't a JSON object gives an empty name, which the finish step treats as a failed
// import.
std::string studioRigNameFromResponse(const mcpwire::Response& response) {
  auto doc = base::parseJson(base::trimSpace(mcp::firstToolResultText(&response)));
  if (!doc || !doc->is_object()) return "";
  return jsonString(*doc, "name");
}

// Rewrites Studio's response in place, so the agent sees one result for both halves; the last
// argument of setToolResultText marks it as an error.
void finishBlenderRigImport(mcp::MCPProxy& proxy, const BlenderClient& client, mcpwire::Response& response) {
  const std::string rig = studioRigNameFromResponse(response);
  if (rig.empty()) {
    mcp::setToolResultText(&response,
                           "Studio sent the rig, but its reply didn't include the rig name, so Blender didn't import it.",
                           true);
    return;
  }
  base::Json body = {{"name", rig}};
  base::Json answer;
  auto s = client.call("POST", "/rig/import", &body, 180s, &answer);
  // Both layers must succeed: the request itself, and an "ok" of true in the adapter's answer.
  if (s && jsonTrue(answer, "ok")) {
    std::vector<std::string> lines = {
        fmt::format("Rig {} is in Blender as armature {} with {} part meshes.", base::goQuote(rig),
                    base::goQuote(jsonString(answer, "armature")), jsonInt(answer, "meshes")),
        "Bones: " + joinTexts(jsonStrings(answer, "bones"), ", ")};
    if (auto rebuilt = jsonStrings(answer, "rebuiltFromStudio"); !rebuilt.empty()) {
      lines.push_back("Rebuilt from Studio's geometry (not downloadable): " + joinTexts(rebuilt, ", "));
    }
    // Parts without a mesh add a line to the text but leave the result a success.
    if (auto missing = jsonStrings(answer, "missing"); !missing.empty()) {
      lines.push_back("No mesh for: " + joinTexts(missing, ", ") + " (the bones still animate).");
    }
    mcp::setToolResultText(&response, joinTexts(lines, "\n"), false);
    return;
  }
  // A failed request has no usable answer, so its own error is reported; otherwise the adapter's
  // "error" field is, or an empty text when the answer isn't an object.
  const std::string err = !s ? s.error().text() : (answer.is_object() ? jsonString(answer, "error") : "");
  proxy.logf("tools/call blender_rig_import_failed err={}", base::goQuote(err));
  mcp::setToolResultText(&response, "Studio sent the rig, but Blender could not build it: " + err, true);
}

std::string prepareBlenderAnimationImport(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  // Checked before the gate, so a missing, non-string or blank name costs no add-on or Blender
  // work. Trimming serves only this test: the name is sent on unchanged, spaces included.
  auto armature = call.arguments.find("armature");
  if (armature == call.arguments.end() || !armature->is_string() ||
      base::trimSpace(armature->get<std::string>()).empty()) {
    return "Error: armature is required (the Blender armature from kavrino_blender_import_rig).";
  }
  auto ready = ensureAnimationBlender(proxy);
  if (!ready) {
    proxy.logf("tools/call blender_animation_prepare_failed err={}", base::goQuote(ready.error().text()));
    return "Error: " + ready.error().text();
  }
  base::Json body = {{"armature", *armature}};
  base::Json answer;
  if (auto s = ready->client.call("POST", "/animation/export", &body, 120s, &answer); !s) {
    return "Error: could not export the animation from Blender: " + s.error().text();
  }
  if (!jsonTrue(answer, "ok")) {
    return "Error: " + base::trimSpaceCopy(answer.is_object() ? jsonString(answer, "error") : "");
  }
  call.arguments["animation"] = jsonString(answer, "hash");
  call.arguments["source_url"] = ready->client.baseURL;
  // Unlike the rig call, this one takes the token from the export's answer, not from the gate.
  call.arguments["fetch_token"] = jsonString(answer, "fetchToken");
  call.arguments["timeout"] = kStudioTimeout;
  call.argumentsChanged = true;
  // The type is tested first because get<double> throws on a value that isn't a number; the
  // duration is used only in the log line.
  const double duration = answer.contains("duration") && answer["duration"].is_number() ? answer["duration"].get<double>() : 0;
  proxy.logf("tools/call blender_animation_ready keyframes={} duration={:.2f} bones={}", jsonInt(answer, "keyframes"),
             duration, jsonStrings(answer, "bones").size());
  return "";
}

}  // namespace kavrino::blender
