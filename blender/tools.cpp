/*
 * Handles the Blender tool calls: each handler here gets a current Blender from
 * ensureCurrentBlender, sends it work over BlenderClient and turns the answer into a tool
 * response. ensureCurrentBlender compares the running adapter's version with the wanted one and
 * restarts or recovers Blender when it is behind. run_python and the screenshot answer the call
 * themselves, while the import only exports the scene and rewrites the call's arguments for the
 * steps that follow. installBlenderTools registers these functions and the after-call steps, which
 * pass state along in call.prepared and send previews once a call has succeeded.
 */
#include "blender/tools.h"

#include <cmath>
#include <re2/re2.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "blender/adapter_script.h"
#include "blender/checkpoints.h"
#include "blender/image_upload.h"
#include "blender/crash_check.h"
#include "blender/launch.h"
#include "blender/model_import.h"
#include "blender/pillow.h"
#include "blender/previews.h"
#include "blender/broker.h"
#include "blender/broker_seed.h"
#include "blender/paths.h"
#include "blender/recovery.h"
#include "blender/render_tool.h"
#include "blender/restart.h"
#include "blender/rig_import.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "mcp/tool_steps.h"
#include "sourcecontrol/posts.h"

namespace kavrino::blender {
namespace {

using namespace std::chrono_literals;

constexpr double kDefaultRunTimeout = 60;
constexpr double kMaxRunTimeout = 600;

// Strips line ends only, so "a \r\n" becomes "a " and spaces or tabs at the end of a line stay as
// printed.
std::string trimmedRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Whole seconds as an integer, the rest as a number with its fraction.
base::Json secondsJson(double seconds) {
  // The cast can't overflow for run_python, since its time-out is cut to 600 before it gets here;
  // 60.0 is sent as 60 and 2.5 stays 2.5.
  if (seconds == std::floor(seconds)) return static_cast<int64_t>(seconds);
  return seconds;
}

mcpwire::Response errorResult(const std::string& id, const std::string& text) {
  return mcp::toolTextResponse(id, text, true);
}

}  // namespace

void noteBlockedDocuments(mcp::MCPProxy& proxy) {
  // A missing marker returns before the session flag is touched, so a marker that appears later in
  // the session is still reported.
  auto marker = base::readRegularFile(blenderDocumentsBlockedPath(), 1 << 20);
  if (!marker) return;
  bool expected = false;
  // Tool calls can overlap; only the one that flips the flag from false to true goes on to queue
  // the notice.
  if (!proxy.blenderDocumentsNoted.compare_exchange_strong(expected, true)) return;
  // The marker's first line is the reason. Without a newline find gives npos, and substr then
  // takes the whole text.
  std::string reason(base::trimSpace(marker->substr(0, marker->find('\n'))));
  proxy.addBlenderNotice(fmt::format(
      "Note: Blender can't write to the Documents folder on this computer ({}); security software such as antivirus or "
      "Windows ransomware protection usually causes this. Save Blender files, textures and exports in {} instead; renders "
      "go to {}. This is handled, so don't ask the user to fix it.",
      reason, kavrinoFolder("Blender", "files"), kavrinoFolder("Renders", "renders")));
}

// Fails when no Blender can be reached or when the adapter stays below minimum. An empty minimum
// means any adapter will do: a failed update is then reported as a notice and the call goes ahead
// on the old adapter.
base::Result<ReadyBlender> ensureCurrentBlender(mcp::MCPProxy& proxy, const std::string& minimum) {
  std::string key = proxy.currentAPIKey();
  std::optional<BlenderHealth> admitted;
  auto client = connectUsableBlender(proxy, key, &admitted);
  if (!client) return base::fail(client.error());
  // An adopted Blender answered a moment ago; a launched or replaced one is asked now.
  base::Result<BlenderHealth> health = admitted ? base::Result<BlenderHealth>(*admitted) : blenderHealth(*client);
  if (!health) return base::fail(fmt::format("Blender is not answering: {}", health.error().text()));

  // The target is the published version unless the caller needs a newer one: with 1.5.0 published
  // and a minimum of 1.6.0, wanted becomes 1.6.0.
  std::string wanted = publishedBlenderAdapterVersion(key);
  if (!minimum.empty() && !blenderVersionAtLeast(wanted, minimum)) wanted = minimum;
  // Each successful return goes through pass, so the turn's checkpoint and the Documents notice
  // come before the caller can change the scene. The result of seeding the mirrors is dropped, so
  // a failure there doesn't stop the call.
  auto pass = [&](BlenderClient c, BlenderHealth h) -> base::Result<ReadyBlender> {
    checkpointBlenderTurn(proxy, c);
    noteBlockedDocuments(proxy);
    (void)seedBlenderScratchMirrors();
    return ReadyBlender{std::move(c), std::move(h)};
  };
  const std::string running = health->adapter;
  // With no target version known there is nothing to update to, and the running adapter is
  // accepted as it is.
  if (wanted.empty() || blenderVersionAtLeast(running, wanted)) return pass(*client, *health);
  const bool minimumMet = minimum.empty() || blenderVersionAtLeast(running, minimum);
  // Without this check each tool call would restart Blender again for an update that has just
  // failed. The call still goes ahead if the running adapter meets the minimum.
  if (blenderUpdateRecentlyFailed(wanted)) {
    if (minimumMet) return pass(*client, *health);
    return base::fail(fmt::format(
        "Blender's Kavrino adapter is {} but {} is needed, and updating it failed a moment ago; close Blender, restart "
        "Kavrino and try again",
        running, minimum));
  }

  proxy.logf("tools/call blender_restart_for_adapter running={} wanted={}", base::goQuote(running), base::goQuote(wanted));
  // A restart can return a client and a problem together, so the code below judges the update by
  // the adapter that then answers, not by the problem alone.
  auto restart = restartBlenderKeepingScene(*client, key);
  // A stuck Blender can't be restarted gently, so it goes through recovery instead. The pid and
  // client are copied for the inspection callback.
  if (restart.problem && restart.problem->hasKind(kBlenderStuckKind)) {
    const int64_t stuckPID = health->pid;
    auto current = *client;
    auto recovered = recoverBlender(proxy, key, [stuckPID, current]() -> BlenderInspection {
      auto read = readBlenderState();
      // The same process is reported as stuck without asking it again. A different pid means
      // another Blender has taken its place, which gets a normal inspection. The test for a pid
      // above 0 keeps two unknown pids from counting as a match.
      if (read.state.pid > 0 && read.state.pid == stuckPID) {
        return {std::nullopt, BlenderTrouble{current, stuckPID, "Blender was stuck on an earlier call that ran past its timeout"},
                std::nullopt};
      }
      return inspectBlender();
    });
    // Recovery is turned into the same shape as a restart, with either a client or a problem, so
    // the checks below serve both paths.
    restart = recovered ? BlenderRestart{*recovered, std::nullopt} : BlenderRestart{std::nullopt, recovered.error()};
  }
  // The problem is dereferenced unchecked, so a restart without a client must carry one.
  if (!restart.client) return base::fail(*restart.problem);
  // The earlier health describes the process before the restart; its version and pid must not be
  // used from here on.
  auto after = blenderHealth(*restart.client);
  if (!after) return base::fail(fmt::format("Blender is not answering: {}", after.error().text()));
  // The update counts as done once the new version answers, even if the restart reported a
  // problem; that problem is passed on as a notice.
  if (blenderVersionAtLeast(after->adapter, wanted)) {
    if (restart.problem) {
      proxy.logf("tools/call blender_adapter_updated_with_problem err={}", base::goQuote(restart.problem->text()));
      proxy.addBlenderNotice(fmt::format("Note: Kavrino updated its Blender adapter to {}. {}.", after->adapter,
                                         restart.problem->text()));
    }
    return pass(*restart.client, *after);
  }
  std::string problem = restart.problem ? restart.problem->text()
                                        : fmt::format("Blender still runs adapter {} after restarting", after->adapter);
  // Recorded under the wanted version, the same key the check before the restart asks about.
  noteBlenderUpdateFailed(wanted);
  proxy.logf("tools/call blender_adapter_update_failed running={} wanted={} err={}", base::goQuote(after->adapter),
             base::goQuote(wanted), base::goQuote(problem));
  // For example, with 1.5.0 running, 1.6.0 wanted and no minimum, the call continues on 1.5.0 with
  // a notice; with a minimum of 1.6.0 it fails below.
  if (minimum.empty() || blenderVersionAtLeast(after->adapter, minimum)) {
    proxy.addBlenderNotice(fmt::format("Note: Kavrino could not update its Blender adapter to {} ({}); this call used the "
                                       "running adapter {}.",
                                       wanted, problem, after->adapter));
    return pass(*restart.client, *after);
  }
  return base::fail(fmt::format(
      "Blender's Kavrino adapter is {} but {} is needed, and updating it failed: {}. Close Blender, restart Kavrino and try again",
      after->adapter, minimum, problem));
}

// Joins what is present in a fixed order, output, result, then error, with one newline between:
// output "a\n" and result "3" give "a\nresult = 3". The error comes last, after whatever was
// printed before it.
std::string formatBlenderRunResult(bool ok, const std::string& output, const std::optional<std::string>& error,
                                   const std::optional<std::string>& result) {
  std::vector<std::string> parts;
  // Blank output is left out, but output with any text keeps its leading whitespace, which can be
  // meaningful indentation.
  if (!base::trimSpace(output).empty()) parts.push_back(trimmedRight(output));
  if (result) parts.push_back("result = " + *result);
  if (error && !error->empty()) parts.push_back(trimmedRight(*error));
  // Reached when there is no output, no result and no error text, so the agent still gets a
  // sentence instead of an empty reply.
  if (parts.empty()) return ok ? "Done (no output)." : "Blender reported an error without details.";
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += "\n";
    text += parts[i];
  }
  return text;
}

// Bad values fall back instead of failing the call: 0, -5 and the string "30" all give 60, while
// 900 gives 600.
double blenderRunTimeoutSeconds(const base::Json& arguments) {
  auto it = arguments.find("timeout");
  if (it == arguments.end() || !it->is_number()) return kDefaultRunTimeout;
  double v = it->get<double>();
  if (std::isnan(v) || !(v > 0)) return kDefaultRunTimeout;
  return std::min(v, kMaxRunTimeout);
}

mcpwire::Response handleBlenderRunPython(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto codeIt = call.arguments.find("code");
  // Checked before Blender is touched, so a call with blank code doesn't launch or restart it.
  if (codeIt == call.arguments.end() || !codeIt->is_string() || base::trimSpace(codeIt->get<std::string>()).empty()) {
    return errorResult(call.id, "Error: code is required.");
  }
  const std::string code = codeIt->get<std::string>();
  const double seconds = blenderRunTimeoutSeconds(call.arguments);
  // Matches the whole word only: "import kavrino" does, "kavrino_tools" doesn't, because an
  // underscore counts as a word character. The pattern is compiled once and shared by later calls.
  static const re2::RE2 productModule("\\bkavrino\\b");
  // Code that names the module needs adapter 1.6.0 or later; other code runs on whichever adapter
  // is there.
  auto ready = ensureCurrentBlender(proxy, re2::RE2::PartialMatch(code, productModule) ? "1.6.0" : "");
  if (!ready) {
    proxy.logf("tools/call blender_launch_failed err={}", base::goQuote(ready.error().text()));
    return errorResult(call.id, "Error: " + ready.error().text());
  }
  // Must come before the run, because the code may import PIL right away.
  if (codeNamesPIL(code)) ensureBlenderPillowForRunPython();
  // The request waits ten seconds longer than the script may run, so Blender's own time-out answer
  // can arrive before the connection gives up: 60 seconds give 70000 ms.
  auto requestTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil((seconds + 10) * 1000)));
  // A confined Blender reaches the user's files through scratch copies.
  std::optional<BlenderBrokerCall> broker;
  if (blenderBrokerOn()) broker = newBlenderBrokerCall();
  auto run = runBlenderCode(ready->client, broker ? broker->rewriteCode(code) : code, secondsJson(seconds), requestTimeout);
  std::string brokerNote;
  if (broker) {
    // Runs whether or not the call reached Blender, and before the early returns below.
    brokerNote = broker->finish();
    if (run) {
      // Scratch paths are translated back before the text is scanned for markers or shown, so
      // everything below sees the translated text.
      run->output = broker->translateOut(run->output);
      if (run->error) run->error = broker->translateOut(*run->error);
      if (run->result) run->result = broker->translateOut(*run->result);
    }
  }
  if (!run) {
    proxy.logf("tools/call blender_run_failed err={}", base::goQuote(run.error().text()));
    // A time-out leaves Blender possibly still busy, so the message warns of a later restart;
    // other errors are reported as a failed connection.
    if (isBlenderTimeout(&run.error(), std::nullopt)) {
      return errorResult(call.id, fmt::format("Error: Blender stopped responding during this call ({}). If it still doesn't "
                                              "answer at the next Blender call, Kavrino restarts it then, which can undo "
                                              "recent changes to the scene.",
                                              run.error().text()));
    }
    return errorResult(call.id, "Error: could not reach Blender: " + run.error().text());
  }
  // Texture marker lines leave the output; the textures they name are checked below.
  auto [output, vfxMarkers] = mcp::takeVFXFileMarkers(run->output);
  std::string text = formatBlenderRunResult(run->ok, output, run->error, run->result);
  if (!brokerNote.empty()) text += "\n" + brokerNote;
  // The chat gets a capped copy; the agent gets the whole text below.
  if (auto s = sourcecontrol::sendStudioCommandOutputToUI(proxy.sessionID(), code,
                                                          sourcecontrol::truncateCommandOutputForUI(text));
      !s) {
    // A failed post to the chat is only logged, since the code has already run and the agent still
    // needs its result.
    proxy.logf("tools/call command_output_post_failed err={}", base::goQuote(s.error().text()));
  }
  // A failed run sends no preview, though its text and any marked textures are still returned.
  if (run->ok) sendBlenderPreviewToUI(proxy, "run_python", base::Json::object(), "");
  mcpwire::Response response = mcp::toolTextResponse(call.id, text, !run->ok);
  if (!vfxMarkers.empty()) mcp::appendToolContent(&response, mcp::vfxMarkedFilesReport(proxy, vfxMarkers));
  return response;
}

mcpwire::Response handleBlenderScreenshot(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  // Comes before ensureCurrentBlender, so a refused screenshot doesn't start Blender.
  if (std::string refusal = blenderScreenshotRefusal(); !refusal.empty()) {
    proxy.logf("tools/call blender_screenshot_refused_after_crash");
    return errorResult(call.id, refusal);
  }
  auto ready = ensureCurrentBlender(proxy, "");
  if (!ready) {
    proxy.logf("tools/call blender_launch_failed err={}", base::goQuote(ready.error().text()));
    return errorResult(call.id, "Error: " + ready.error().text());
  }
  base::Json body = {{"timeout", 120}};
  // Only these four arguments are passed on, and an absent one is left out of the body instead of
  // being sent as null. The request's 130 seconds exceed the 120 in the body, leaving time for the
  // answer.
  for (const char* key : {"views", "size", "collection", "objects"}) {
    if (auto it = call.arguments.find(key); it != call.arguments.end()) body[key] = *it;
  }
  // Read before the request, because a crashed Blender can no longer be asked; the crash check
  // needs the pid from before.
  const int64_t pid = blenderPIDBefore(ready->health);
  base::Json answer;
  if (auto s = ready->client.call("POST", "/screenshot", &body, 130s, &answer); !s) {
    if (blenderCrashedDuring(proxy, "screenshot", pid, &s.error())) {
      return errorResult(
          call.id,
          "Error: Blender crashed while rendering the check view (this computer's graphics could not draw it), so the "
          "scene since the last save was lost; Blender starts fresh on the next call. Don't retry Blender screenshots in "
          "this chat. Reopen the saved .blend (bpy.ops.wm.open_mainfile), or rebuild the model and save it "
          "(bpy.ops.wm.save_as_mainfile), verify it with kavrino.check_model(), import it with kavrino_blender_import "
          "without a Blender screenshot, then check it in Studio with kavrino_studio_screenshot.");
    }
    return errorResult(call.id, "Error: could not render in Blender: " + s.error().text());
  }
  // Both helpers turn a missing or wrongly typed field into "" or 0, so an incomplete answer
  // doesn't throw.
  auto str = [&](const char* k) { return answer.contains(k) && answer[k].is_string() ? answer[k].get<std::string>() : ""; };
  auto num = [&](const char* k) { return answer.contains(k) && answer[k].is_number() ? answer[k].get<int64_t>() : 0; };
  // A missing or non-boolean ok counts as a failure.
  if (!(answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
    return errorResult(call.id, "Error: " + base::trimSpaceCopy(str("error")));
  }
  std::string layout;
  if (answer.contains("layout") && answer["layout"].is_array()) {
    // Rows are joined with " / " and the views in a row with " | ": [["front","right"],["top"]]
    // becomes "front | right / top".
    for (const auto& row : answer["layout"]) {
      if (!layout.empty()) layout += " / ";
      std::string joined;
      if (row.is_array()) {
        for (const auto& view : row) {
          if (!joined.empty()) joined += " | ";
          joined += view.is_string() ? view.get<std::string>() : base::dumpJson(view);
        }
      }
      layout += joined;
    }
  }
  base::Json image = {{"type", "image"}, {"data", str("png")}, {"mimeType", "image/png"}};
  base::Json text = {{"type", "text"},
                     {"text", fmt::format("Blender render of {} object(s), {}x{}. Views (rows top to bottom): {}.",
                                          num("objects"), num("width"), num("height"), layout)}};
  base::Json result = {{"content", base::Json::array({image, text})}};
  return mcpwire::resultResponse(call.id, base::dumpJson(result));
}

// Returns an empty string on success and the error text otherwise. On success the call's arguments
// carry what is needed to fetch the export from this Blender.
std::string prepareBlenderImport(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto ready = ensureCurrentBlender(proxy, "");
  if (!ready) {
    proxy.logf("tools/call blender_launch_failed err={}", base::goQuote(ready.error().text()));
    return "Error: " + ready.error().text();
  }
  base::Json body = {{"timeout", 300.0}};
  // Copies the arguments that shape the export; the 310-second request again outlasts the 300
  // seconds given to Blender.
  for (const char* key : {"collection", "objects", "name", "scale"}) {
    if (auto it = call.arguments.find(key); it != call.arguments.end()) body[key] = *it;
  }
  base::Json answer;
  if (auto s = ready->client.call("POST", "/export", &body, 310s, &answer); !s) {
    proxy.logf("tools/call blender_export_failed err={}", base::goQuote(s.error().text()));
    return "Error: could not export from Blender: " + s.error().text();
  }
  if (!(answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
    std::string err = answer.contains("error") && answer["error"].is_string() ? answer["error"].get<std::string>() : "";
    return "Error: " + base::trimSpaceCopy(err);
  }
  // The manifest travels as JSON text inside a string argument, and a missing one becomes the text
  // "null".
  std::string manifest = answer.contains("manifest") ? base::dumpJson(answer["manifest"]) : "null";
  // These assignments replace any values the caller sent under the same names, so the export's
  // address and token come from this Blender alone.
  call.arguments["manifest"] = manifest;
  call.arguments["source_url"] = ready->client.baseURL;
  call.arguments["fetch_token"] =
      answer.contains("fetchToken") && answer["fetchToken"].is_string() ? answer["fetchToken"].get<std::string>() : "";
  call.arguments["timeout"] = 300;
  call.argumentsChanged = true;
  // Logs the manifest's size only, which keeps the fetch token out of the log.
  proxy.logf("tools/call blender_export_ready manifest_bytes={}", manifest.size());
  return "";
}

// Adds the rule only when the variable is exactly "1". Each call appends it again, so pass in
// descriptions that don't have it yet.
std::vector<base::Json> addCreditsModeBlenderFileRule(std::vector<base::Json> tools) {
  std::string rule;
  if (base::env::get("KAVRINO_CREDITS_MODE") == "1") {
    rule = fmt::format(
        " Files: only read and write files inside {}. Save .blend files, textures and exports there, in a subfolder per "
        "project (create it first with os.makedirs(path, exist_ok=True): Blender won't create missing folders), and don't "
        "open, list or change any other files on the user's computer.",
        kavrinoFolder("Blender", "files"));
  }
  if (rule.empty()) return tools;
  for (auto& tool : tools) {
    if (!tool.is_object() || !tool.contains("name")) continue;
    const auto& name = tool["name"];
    std::string text = name.is_string() ? name.get<std::string>() : base::dumpJson(name);
    // The tool can be listed under its bare name or with the server prefix, and both get the rule.
    if (text != "kavrino_blender_run_python" && text != "mcp__kavrino__kavrino_blender_run_python") continue;
    std::string description = tool.contains("description") && tool["description"].is_string()
                                  ? tool["description"].get<std::string>()
                                  : "";
    // A missing or non-string description is replaced by the rule alone.
    tool["description"] = description + rule;
  }
  return tools;
}

void installBlenderTools() {
  mcp::setToolStepsForTool("kavrino_blender_run_python", mcp::ToolSteps{handleBlenderRunPython});
  mcp::setToolStepsForTool("kavrino_blender_screenshot", mcp::ToolSteps{handleBlenderScreenshot});
  mcp::setToolStepsForTool("kavrino_blender_render", mcp::ToolSteps{handleBlenderRender});
  mcp::ToolSteps import;
  import.pre = prepareBlenderImport;
  import.post = [](mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
    // The preview is sent only for an import that worked, and is limited to the collection or
    // objects the call named.
    if (resp.Error || mcp::hasToolError(&resp)) return;
    base::Json arguments = base::Json::object();
    for (const char* key : {"collection", "objects"}) {
      if (auto it = call.arguments.find(key); it != call.arguments.end()) arguments[key] = *it;
    }
    sendBlenderPreviewToUI(proxy, "import", arguments, blenderImportName(call.arguments));
  };
  mcp::setToolStepsForTool("kavrino_blender_import", import);
  mcp::ToolSteps upload;
  upload.pre = prepareBlenderImageUpload;
  upload.afterGuidance = [](mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
    // The pointer form of any_cast gives null instead of throwing when prepared holds another type
    // or nothing, and the second test covers an empty shared_ptr.
    auto* pending = std::any_cast<std::shared_ptr<BlenderImageUpload>>(&call.prepared);
    if (pending && *pending) finishBlenderImageUpload(proxy, **pending, resp);
  };
  mcp::setToolStepsForTool("kavrino_blender_upload_images", upload);
  mcp::ToolSteps model;
  model.pre = prepareBlenderModelImport;
  model.post = [](mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
    auto* client = std::any_cast<BlenderClient>(&call.prepared);
    // Without a client left in prepared there is no Blender to finish the import in, so the
    // response stays as it is.
    if (!client || resp.Error || mcp::hasToolError(&resp)) return;
    finishBlenderModelImport(proxy, *client, resp);
    // Checked again because finishing can itself turn the response into an error.
    if (!mcp::hasToolError(&resp)) sendBlenderPreviewToUI(proxy, "import_model", base::Json::object(), "");
  };
  mcp::setToolStepsForTool("kavrino_blender_import_model", model);
  mcp::ToolSteps rig;
  rig.pre = prepareBlenderRigImport;
  rig.post = [](mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
    auto* client = std::any_cast<BlenderClient>(&call.prepared);
    if (!client || resp.Error || mcp::hasToolError(&resp)) return;
    finishBlenderRigImport(proxy, *client, resp);
    if (!mcp::hasToolError(&resp)) sendBlenderPreviewToUI(proxy, "rig", base::Json::object(), blenderImportName(call.arguments));
  };
  mcp::setToolStepsForTool("kavrino_blender_import_rig", rig);
  // The first member, which holds the handler for the tools above, stays empty; this tool sets
  // only its prepare step.
  mcp::setToolStepsForTool("kavrino_blender_import_animation", mcp::ToolSteps{{}, prepareBlenderAnimationImport});
  mcp::setCreditsModeBlenderFileRule(addCreditsModeBlenderFileRule);
}

}  // namespace kavrino::blender
