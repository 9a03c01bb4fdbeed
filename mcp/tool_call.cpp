// Tool call dispatch: a few tools answered here, local tools through the seams of their
// subsystems, pre-steps, forwarding to the service, the cost of the call taken out of the
// result and reported once, then the post-steps, in a fixed order.
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json_cursor.h"
#include "base/net/http_client.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/localapi/localapi.h"
#include "internal/localapi/server_post.h"
#include "mcp/auto_playtest.h"
#include "mcp/proxy.h"
#include "mcp/studio_imports.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace {

using namespace std::chrono_literals;

// Given to the agent both as the rule member of the kavrino_should_playtest answer and inside the
// refusal of a playtest start.
constexpr std::string_view kPlaytestRule =
    "The user turned Auto Playtest off and didn't ask for a playtest in this message, so playtests can't be "
    "started. Don't retry or work around it: finish without playtesting, and say the user can ask for a playtest "
    "or turn Auto Playtest on.";

// One table for the process, filled with defaults by tables() and changed by the setters below.
// Readers copy a function out under mu and call it after the unlock, because a step may run long
// or come back to these accessors, and std::mutex cannot be locked twice by one thread.
struct StepTables {
  std::mutex mu;
  std::map<std::string, ToolSteps, std::less<>> tools;  // guarded by mu
  ToolPostStep screenshotReport;                        // guarded by mu
  ToolPostStep commandOutput;                           // guarded by mu
  std::function<bool(MCPProxy&, mcpwire::Response&, bool)> uploadGuidance;  // guarded by mu
  std::function<bool()> videoAvailable;                 // guarded by mu
  std::function<void(const std::string&, const std::string&)> stateRestorer;  // guarded by mu
  std::function<void(const std::string&, double)> costPoster;  // guarded by mu
  VFXMarkedFilesReport vfxMarkedFiles;                  // guarded by mu
};

// A step whose subsystem is not in this build: the call ends with an error result before
// anything reaches the service.
ToolSteps unavailableLocal(const std::string& bare) {
  // The name is captured by value, as the step runs after this function has returned.
  ToolSteps s;
  s.local = [bare](MCPProxy&, ToolCall& call) { return toolTextResponse(call.id, unavailableToolText(bare), true); };
  return s;
}
ToolSteps unavailablePreStep(const std::string& bare) {
  ToolSteps s;
  // A non-empty text from a pre-step is a refusal, which handleToolsCall turns into an error
  // result.
  s.pre = [bare](MCPProxy&, ToolCall&) { return unavailableToolText(bare); };
  return s;
}

// Declared ahead because tables() installs it as the default poster.
void postCostToLocalServer(const std::string& sessionID, double cost);

// Built on the first call, which C++ runs once even with several threads, and never deleted, so it
// can still be used while other statics are destroyed at exit.
StepTables& tables() {
  static StepTables* t = [] {
    auto* t = new StepTables();
    // Answered on this computer by the Blender and media subsystems.
    for (const char* name : {"kavrino_blender_run_python", "kavrino_blender_screenshot", "kavrino_blender_render",
                             "kavrino_vfx_textures", "kavrino_video_info", "kavrino_video_frames"}) {
      t->tools[name] = unavailableLocal(name);
    }
    // Forwarded only after a step of a subsystem that this build lacks: the Blender
    // exports, the reference image of the art tools.
    for (const char* name :
         {"kavrino_blender_import", "kavrino_blender_import_rig", "kavrino_blender_import_animation",
          "kavrino_blender_import_model", "kavrino_blender_upload_images", "kavrino_generate_ui_art",
          "kavrino_generate_icons"}) {
      t->tools[name] = unavailablePreStep(name);
    }
    // Studio's own tools, called through the local Studio MCP hub.
    for (const auto& name : importedStudioMCPToolNames()) {
      // The other members of the entry stay empty, so by default handleToolsCall returns the hub's
      // answer without a post-step.
      t->tools[name].local = [](MCPProxy& proxy, ToolCall& call) {
        return handleImportedStudioMCPToolCall(proxy, call.id, call.name, call.arguments);
      };
    }
    t->costPoster = postCostToLocalServer;
    return t;
  }();
  return *t;
}

void postCostToLocalServer(const std::string& sessionID, double cost) {
  // A cost that JSON cannot carry is not posted.
  if (!std::isfinite(cost)) return;
  base::Json body = base::Json::object();
  body["cost"] = cost;
  body["session_id"] = sessionID;
  body["type"] = "kavrino_actions_cost";
  (void)localapi::postToServerContext(nullptr, "/kavrino-actions-cost", body);  // the cost display is best effort
}

// Only name and arguments are carried over, with sorted members; it is used when the arguments
// were changed, otherwise the request's own text is sent.
std::string encodeParams(const ToolCall& call) {
  base::Json p = base::Json::object();
  p["name"] = call.name;
  p["arguments"] = call.arguments;
  return base::dumpJsonSorted(p);
}

// Names the tools whose answers also go to the command output report.
bool isLuaTool(std::string_view bare) {
  return bare == "kavrino_test_run_client_lua" || bare == "kavrino_test_run_server_lua" ||
         bare == "kavrino_edit_ctx_run_command";
}

}  // namespace

// Replaces the whole entry, so a subsystem that registers here removes the default unavailable
// answer along with other steps set for that tool.
void setToolStepsForTool(const std::string& bareName, ToolSteps steps) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.tools[bareName] = std::move(steps);
}

// Returns a copy, so a later setter cannot replace the steps of a call in progress. An unknown
// name gives empty steps, which leave the call to plain forwarding.
ToolSteps toolStepsFor(std::string_view bareName) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  auto it = t.tools.find(bareName);
  return it == t.tools.end() ? ToolSteps{} : it->second;
}

void setPlaytestScreenshotReport(ToolPostStep step) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.screenshotReport = std::move(step);
}
void setCommandOutputReport(ToolPostStep step) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.commandOutput = std::move(step);
}
void setStudioUploadGuidance(std::function<bool(MCPProxy&, mcpwire::Response&, bool)> guidance) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.uploadGuidance = std::move(guidance);
}

ToolPostStep playtestScreenshotReport() {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  return t.screenshotReport;
}
ToolPostStep commandOutputReport() {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  return t.commandOutput;
}

void setSourceControlStateRestorer(std::function<void(const std::string&, const std::string&)> restorer) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.stateRestorer = std::move(restorer);
}

void restoreSourceControlStateFromFile(const std::string& sessionID, const std::string& stateFile) {
  std::function<void(const std::string&, const std::string&)> restorer;
  {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    restorer = t.stateRestorer;
  }
  if (restorer) restorer(sessionID, stateFile);
}

void setVideoToolsAvailable(std::function<bool()> check) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.videoAvailable = std::move(check);
}

// False until a check is set, so the video tools stay off by default; the check is asked again on
// each call.
bool videoToolsAvailable() {
  std::function<bool()> check;
  {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    check = t.videoAvailable;
  }
  return check && check();
}

void setVFXMarkedFilesReport(VFXMarkedFilesReport report) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.vfxMarkedFiles = std::move(report);
}

std::vector<base::Json> vfxMarkedFilesReport(MCPProxy& proxy, const std::vector<VFXFileMarkerEntry>& entries) {
  VFXMarkedFilesReport report;
  {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    report = t.vfxMarkedFiles;
  }
  if (!report || entries.empty()) return {};
  return report(proxy, entries);
}

// Takes the place of postCostToLocalServer; an empty function turns the posting off.
void setKavrinoActionsCostPoster(std::function<void(const std::string&, double)> poster) {
  auto& t = tables();
  std::lock_guard lock(t.mu);
  t.costPoster = std::move(poster);
}

void sendKavrinoActionsCostToUI(const std::string& sessionID, double cost) {
  // Written as a negation so that NaN is refused as well as zero and negative costs; a plain cost
  // <= 0 would let NaN through.
  if (base::trimSpace(sessionID).empty() || !(cost > 0)) return;
  std::function<void(const std::string&, double)> poster;
  {
    auto& t = tables();
    std::lock_guard lock(t.mu);
    poster = t.costPoster;
  }
  if (poster) poster(sessionID, cost);
}

std::string unavailableToolText(std::string_view bareName) {
  return fmt::format("Error: {} isn't available in this build of Kavrino yet. Nothing was changed.", bareName);
}

mcpwire::Response toolTextResponse(const std::string& id, const std::string& text, bool isError) {
  base::Json item = base::Json::object();
  item["type"] = "text";
  item["text"] = text;
  base::Json result = base::Json::object();
  result["content"] = base::Json::array({item});
  // The member is left out for a success rather than written as false.
  if (isError) result["isError"] = true;
  return mcpwire::resultResponse(id, base::dumpJson(result));
}

// Tries the answers given here first, then the tool's local step, then pre-step, forwarding and
// post-steps. An early return skips what follows, so a new check has to stand before the first
// step it must prevent.
mcpwire::Response MCPProxy::handleToolsCall(const mcpwire::Request& req) {
  ToolCall call;
  call.id = req.ID;
  call.arguments = base::Json::object();
  // Read within a budget: a request line of up to 16 MiB, dense with small values, must not
  // cost a tree many times its size.
  auto doc = base::parseJsonWithin(req.Params);
  // Only params over the budget end the call here. Others that do not parse go on with an empty
  // name and empty arguments, and it is their raw text that is forwarded.
  if (!doc && doc.error().hasKind("too_large")) {
    return mcpwire::errorResponse(req.ID, -32602, "invalid tools/call params: " + doc.error().text());
  }
  if (doc && doc->is_object()) {
    if (auto it = doc->find("name"); it != doc->end() && it->is_string()) call.name = it->get<std::string>();
    if (auto it = doc->find("arguments"); it != doc->end() && it->is_object()) call.arguments = std::move(*it);
  }
  logf("tools/call requested name={}", base::goQuote(call.name));
  // Steps and checks use the bare name; call.name keeps the spelling the client sent.
  std::string bare(bareKavrinoToolName(call.name));

  if (bare == "kavrino_should_playtest") {
    auto [enabled, source] = ResolveSessionAutoPlaytestPreference(sessionID_);
    base::Json answer = base::Json::object();
    answer["autoPlaytestEnabled"] = enabled;
    answer["source"] = source;
    // Shares its last two conditions with the refusal below, so the rule is told only where a
    // start would be refused.
    if (!enabled && !externalLaunch_ && sessionPlaytestStartBlocked(sessionID_)) answer["rule"] = kPlaytestRule;
    return toolTextResponse(call.id, base::dumpJson(answer), false);
  }
  if (bare == "kavrino_test_start_playtest" && !externalLaunch_ && sessionPlaytestStartBlocked(sessionID_)) {
    logf("tools/call start_playtest_refused reason=auto_playtest_off");
    return toolTextResponse(call.id, "Error: no playtest was started. " + std::string(kPlaytestRule), true);
  }
  if (bare == "kavrino_onboard_action") {
    return toolTextResponse(call.id, "Error: kavrino_onboard_action is no longer available.", true);
  }
  // Stands before the steps, so that none of them runs when this wait ends without success.
  if (!awaitMirrorDirForSourceControl(call.name)) return stillConnectingToolResult(call.id);

  ToolSteps steps = toolStepsFor(bare);
  if ((bare == "kavrino_video_info" || bare == "kavrino_video_frames") && !videoToolsAvailable()) {
    return toolTextResponse(call.id, "Error: the video tools aren't available on this computer yet.", true);
  }
  if (steps.local && steps.post) {
    // A local answer may still be reported (the Blender screenshot shown in the chat).
    mcpwire::Response answer = steps.local(*this, call);
    steps.post(*this, call, answer);
    return answer;
  }
  if (steps.local) return steps.local(*this, call);

  if (steps.pre) {
    // May change the arguments and may refuse; an empty text lets the call go on.
    std::string refusal = steps.pre(*this, call);
    if (!refusal.empty()) {
      if (bare == "kavrino_generate_ui_art" || bare == "kavrino_generate_icons") {
        logf("tools/call ui_art_reference_refused err={}", base::goQuote(refusal));
      }
      return toolTextResponse(call.id, refusal, true);
    }
  }
  if (bare == "kavrino_vfx_capture" && !base::trimSpace(sessionID_).empty()) {
    // The flag must be set with each change of the arguments; without it the request's original
    // text is forwarded and the change is lost.
    call.arguments["chat_frames"] = true;
    call.argumentsChanged = true;
  }

  // Unchanged params are sent as received, so number spelling and members other than name and
  // arguments are kept.
  mcpwire::Request forward{req.JSONRPC, req.ID, req.Method, call.argumentsChanged ? encodeParams(call) : req.Params};
  auto answer = forwardToEdge(forward);
  if (!answer) {
    logf("tools/call degraded name={} err={}", base::goQuote(call.name), base::goQuote(answer.error().text()));
    mcpwire::Response failed = mcpwire::errorResponse(req.ID, -32000, answer.error().text());
    // A prepared upload still finishes: its gallery shows the failure and Blender lets go of the images.
    if (steps.afterGuidance) steps.afterGuidance(*this, call, failed);
    // Post-step, upload guidance and reports are skipped on this path; afterGuidance alone sees
    // the failure.
    return failed;
  }
  mcpwire::Response resp = std::move(*answer);
  // Runs before the post-steps, so they get a result with the cost already taken out, and the cost
  // is posted once, here.
  double cost = extractKavrinoActionsCostAndStripMetadata(&resp);
  if (cost > 0) sendKavrinoActionsCostToUI(sessionID_, cost);

  if (steps.post) steps.post(*this, call, resp);
  if (bare == "kavrino_blender_import" || bare == "kavrino_blender_import_animation" ||
      bare == "kavrino_blender_upload_images") {
    std::function<bool(MCPProxy&, mcpwire::Response&, bool)> guidance;
    {
      auto& t = tables();
      std::lock_guard lock(t.mu);
      guidance = t.uploadGuidance;
    }
    // The last argument tells an image upload from the two imports: true for
    // kavrino_blender_upload_images, false for the others.
    if (guidance) guidance(*this, resp, bare == "kavrino_blender_upload_images");
  }
  // Comes after the guidance, so it sees the result with whatever the guidance changed.
  if (steps.afterGuidance) steps.afterGuidance(*this, call, resp);
  // Runs for each forwarded call that got an answer, whatever the tool, so the report has to pick
  // out the results it handles.
  if (auto report = playtestScreenshotReport()) report(*this, call, resp);
  if (isLuaTool(bare)) {
    if (auto report = commandOutputReport()) report(*this, call, resp);
  }
  return resp;
}

}  // namespace kavrino::mcp
