/*
 * Fills a script commit call from the mirror file on disk and, once the call has succeeded, moves
 * the stored baseline forward. The pre-step returns an empty string to let the call go on, or the
 * text of a refusal. It leaves the path and the sent content in the call's ScriptCallState, which
 * is all the post-step works from, so both must run on the same call.
 */
#include "sourcecontrol/commit_step.h"

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "sourcecontrol/baselines.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_io.h"
#include "sourcecontrol/place_check.h"
#include "sourcecontrol/placeholder.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/script_tool_steps.h"

namespace kavrino::sourcecontrol {
namespace {

std::string commitPreStep(mcp::MCPProxy& proxy, mcp::ToolCall& call) {
  auto arg = call.arguments.find("path");
  if (arg == call.arguments.end() || !arg->is_string()) return "";
  std::string path = arg->get<std::string>();
  const std::string& session = proxy.sessionID();

  ScriptMapping m;
  if (!getScriptMapping(session, path, &m)) {
    if (!adoptedScriptMapping(session, path, &m)) return "";
    // The adopted mapping is stored under the same session and path that
    // updateScriptMappingBaseline is given after the commit.
    upsertScriptMapping(session, path, m);
  }
  // Only adopted or restored mappings are checked against the open place. This comes before any
  // argument is changed, so a refused call leaves no commit state for the post-step.
  if (m.Adopted || m.Restored) {
    if (auto err = codexVerifyMirrorPlace(nullptr, proxy.currentAPIKey(), scriptMappingPlaceID(m))) {
      proxy.logf("tools/call sourcecontrol_adopted_place_refused path={} err={}", base::goQuote(path),
                 base::goQuote(err->msg));
      return fmt::format(
          "Error: {} was not saved: {} ({}). Studio was not changed. Call kavrino_sourcecontrol_requestscript with "
          "path={} to load it from the place open in Studio, re-apply your change to the Local file it returns, "
          "then commit again.",
          path, err->reason, err->msg, base::goQuote(path));
    }
  }
  auto text = readLocalScriptNoFollow(m.LocalPath);
  if (!text) return "";

  // This one string goes into the arguments, the call state and the diff, so the baseline recorded
  // later is exactly the text that was sent.
  std::string content = stripNewScriptPlaceholder(*text, m.OriginalContent).first;
  call.arguments["content"] = content;
  call.arguments["oldContent"] = m.OriginalContent;
  call.argumentsChanged = true;
  auto& state = scriptCallState(call);
  state.commitPath = path;
  state.commitContent = content;

  // Nothing is posted for an unchanged script or for a text already posted: with baseline "a" and
  // last diff content "b", a mirror holding "b" posts nothing, while "c" does. A failed post is
  // only logged and does not stop the commit.
  if (content != m.OriginalContent && content != m.LastLocalDiffContent) {
    DiffPost d;
    d.scriptPath = path;
    d.localPath = m.LocalPath;
    d.fileName = base::baseName(m.LocalPath);
    d.scriptType = m.ScriptType;
    d.diff = generateDiffWithContext(m.OriginalContent, content, 4);
    d.originalContent = m.OriginalContent;
    d.editedContent = content;
    auto posted = sendDiffToUIContext(nullptr, session, generateMessageID(), proxy.currentMessageIndex(), d, false);
    if (!posted) {
      proxy.logf("tools/call sourcecontrol_diff_emit_failed path={} err={}", base::goQuote(path),
                 base::goQuote(posted.error().text()));
    }
  }
  return "";
}

void commitPostStep(mcp::MCPProxy& proxy, mcp::ToolCall& call, mcpwire::Response& resp) {
  const ScriptCallState* state = scriptCallStateIf(call);
  // On any error the baseline stays as it was, so a repeated commit sends the same oldContent
  // again.
  if (state == nullptr || state->commitPath.empty() || resp.Error || mcp::hasToolError(&resp)) return;
  ScriptMapping m;
  if (!updateScriptMappingBaseline(proxy.sessionID(), state->commitPath, state->commitContent, &m)) return;
  // Uses the content kept from the pre-step instead of reading the mirror again, since the file
  // may have been edited while the call was running. m was filled by the update above.
  writeScriptBaselineRecord(state->commitPath, m.ScriptType, m.LocalPath, state->commitContent);
  sendSourceControlStateToUIContext(nullptr, proxy.sessionID(), state->commitPath, m);
}

}  // namespace

mcp::ToolSteps commitScriptSteps() { return {.pre = commitPreStep, .post = commitPostStep}; }

}  // namespace kavrino::sourcecontrol
