#include "server/sourcecontrol_wiring.h"

#include <nlohmann/json.hpp>

#include "claude/write_tracking.h"
#include "codex/supervision/unavailability_reminders.h"
#include "agentenv/session_manager.h"
#include "server/service_hosts.h"
#include "sourcecontrol/diff_routes.h"
#include "sourcecontrol/line_diff.h"
#include "sourcecontrol/mapping_store.h"
#include "sourcecontrol/mirror_places.h"
#include "sourcecontrol/posts.h"
#include "sourcecontrol/request_script.h"
#include "sourcecontrol/state_ingest.h"
#include "sourcecontrol/rojo.h"
#include "sourcecontrol/turn_end_notices.h"
#include "sourcecontrol/turn_end_save.h"

namespace kavrino::server {

void wireSourceControl() {
  agentenv::setRemoveScriptMappingsForSession(sourcecontrol::removeScriptMappingsForSession);
  sourcecontrol::registerSessionScriptClear(sourcecontrol::forgetRequestScriptKeptForSession);
  sourcecontrol::registerSessionScriptClear(sourcecontrol::codexClearMirrorPlacesForSession);
  sourcecontrol::registerSessionScriptClear(sourcecontrol::codexForgetAskedConflictsForSession);
  sourcecontrol::registerSessionScriptClear(codex::supervision::codexClearCommitRemindersForSession);
  sourcecontrol::registerSessionScriptClear(codex::supervision::codexClearLunaShellNudgesForSession);
  sourcecontrol::diffRouteHooks().resolveEdgeURLForAPIKey = [](const std::string& key) {
    return resolveEdgeURLForAPIKey(key);
  };

  claude::ScriptDiffHooks diffs;
  diffs.generateDiffWithContext = [](const std::string& before, const std::string& after, int context) {
    return base::dumpJson(sourcecontrol::diffLinesToJson(sourcecontrol::generateDiffWithContext(before, after, context)));
  };
  diffs.generateMessageID = sourcecontrol::generateMessageID;
  diffs.GetScriptTypeFromRojo = sourcecontrol::GetScriptTypeFromRojo;
  diffs.sendDiffToUIContext = [](const std::string& sessionID, const std::string& messageID, int64_t index,
                                 const claude::ScriptDiffFields& f) -> base::Status {
    sourcecontrol::DiffPost d;
    d.scriptPath = f.path;
    d.localPath = f.localPath;
    d.fileName = f.fileName;
    d.scriptType = f.scriptType;
    if (auto lines = base::parseJson(f.diff); lines && lines->is_array()) {
      for (const auto& l : *lines) {
        d.diff.push_back({l.value("type", ""), l.value("content", ""), l.value("lineNum", int64_t(0))});
      }
    }
    d.originalContent = f.originalContent;
    d.editedContent = f.editedContent;
    return sourcecontrol::sendDiffToUIContext(nullptr, sessionID, messageID, index, d, f.isFileSync);
  };
  claude::setScriptDiffHooks(std::move(diffs));
}

}  // namespace kavrino::server
