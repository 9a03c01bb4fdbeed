/*
 * Builds the JSON bodies of this subsystem's events and posts them to the server's routes. Both
 * diff senders go through postDiff and differ in the flags they pass. The source control state
 * events share one route and one type and are told apart by "action"; they send canonical script
 * paths, so that an upsert, a delete and a move of one script name the same entry. The void
 * senders drop the result of the post, so only those returning base::Status let a caller notice a
 * failure.
 */
#include "sourcecontrol/posts.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "internal/localapi/server_post.h"
#include "sourcecontrol/studio_paths.h"
#include "sourcecontrol/wall_clock.h"

namespace kavrino::sourcecontrol {
namespace {

// The last two parameters are both bool, so swapping them at a call still compiles: isFileSync
// comes first, then turnIndexFixed.
base::Status postDiff(const base::ContextPtr& ctx, const std::string& sessionID, const std::string& messageID,
                      int64_t index, const DiffPost& d, bool isFileSync, bool turnIndexFixed) {
  ScriptDiff sd;
  sd.SessionID = sessionID;
  sd.MessageID = messageID;
  sd.ChatMessageIndex = index;
  sd.Path = d.scriptPath;
  sd.LocalPath = d.localPath;
  sd.FileName = d.fileName;
  sd.ScriptType = d.scriptType;
  sd.IsFileSync = isFileSync;
  sd.Diff = d.diff;
  sd.OriginalContent = d.originalContent;
  sd.EditedContent = d.editedContent;
  sd.TurnIndexFixed = turnIndexFixed;
  return localapi::postToServerContext(ctx, "/diff", scriptDiffToJson(sd));
}

}  // namespace

base::Status sendDiffToUIContext(const base::ContextPtr& ctx, const std::string& sessionID,
                                 const std::string& messageID, int64_t chatMessageIndex, const DiffPost& d,
                                 bool isFileSync) {
  return postDiff(ctx, sessionID, messageID, chatMessageIndex, d, isFileSync, false);
}

base::Status sendTurnDiffToUIContext(const base::ContextPtr& ctx, const std::string& sessionID,
                                     const std::string& messageID, int64_t chatMessageIndex, const DiffPost& d) {
  // A turn diff is sent with isFileSync false and turnIndexFixed true; the plain sender leaves the
  // index flag false.
  return postDiff(ctx, sessionID, messageID, chatMessageIndex, d, false, true);
}

void sendPathMappingToUI(const std::string& sessionID, const std::string& localPath, const std::string& gamePath,
                         const std::string& scriptType) {
  base::Json b = base::Json::object();
  b["gamePath"] = gamePath;
  b["localPath"] = localPath;
  b["scriptType"] = scriptType;
  b["session_id"] = sessionID;
  b["type"] = "path_mapping";
  (void)localapi::postToServerContext(nullptr, "/path-mapping", b);
}

void sendSourceControlStateToUIContext(const base::ContextPtr& ctx, const std::string& sessionID,
                                       const std::string& scriptPath, const ScriptMapping& mapping) {
  base::Json b = base::Json::object();
  b["action"] = "upsert";
  // The time is read here, at sending, and is not taken from the mapping; the place ID is derived
  // from the mapping.
  b["mapping"] = sourceControlStateEntryJson(mapping, nowMillis(), scriptMappingPlaceID(mapping));
  b["scriptPath"] = canonicalizeStudioPath(scriptPath);
  b["session_id"] = sessionID;
  b["type"] = "sourcecontrol_state";
  (void)localapi::postToServerContext(ctx, "/sourcecontrol-state", b);
}

void sendSourceControlStateDeleteToUI(const std::string& sessionID, const std::string& scriptPath) {
  // The path is made canonical before the test below, so the test sees the value that would be
  // sent.
  std::string path = canonicalizeStudioPath(scriptPath);
  if (base::trimSpace(sessionID).empty() || path.empty()) return;
  base::Json b = base::Json::object();
  b["action"] = "delete";
  b["scriptPath"] = path;
  b["session_id"] = sessionID;
  b["type"] = "sourcecontrol_state";
  (void)localapi::postToServerContext(nullptr, "/sourcecontrol-state", b);
}

void sendSourceControlStateMoveToUI(const std::string& sessionID, const std::string& oldPath,
                                    const std::string& newPath) {
  // Both ends are needed: if either path comes out empty, no move is posted and the entry stays
  // under its old path.
  std::string from = canonicalizeStudioPath(oldPath);
  std::string to = canonicalizeStudioPath(newPath);
  if (base::trimSpace(sessionID).empty() || from.empty() || to.empty()) return;
  base::Json b = base::Json::object();
  b["action"] = "move";
  b["newPath"] = to;
  // "scriptPath" holds the old path, so it names the existing entry here just as it does in a
  // delete; the new one goes in "newPath".
  b["scriptPath"] = from;
  b["session_id"] = sessionID;
  b["type"] = "sourcecontrol_state";
  (void)localapi::postToServerContext(nullptr, "/sourcecontrol-state", b);
}

base::Status sendStudioCommandOutputToUI(const std::string& sessionID, const std::string& command,
                                         const std::string& output) {
  std::string cmd = base::trimSpaceCopy(command);
  if (base::trimSpace(sessionID).empty() || cmd.empty() || base::trimSpace(output).empty()) return {};
  base::Json b = base::Json::object();
  b["command"] = cmd;
  // The output is not shortened here; a caller that wants the limit runs
  // truncateCommandOutputForUI first.
  b["output"] = output;
  b["session_id"] = sessionID;
  b["type"] = "command_output";
  return localapi::postToServerContext(nullptr, "/command-output", b);
}

std::string truncateCommandOutputForUI(std::string output) {
  // An output of exactly 16384 bytes still passes unchanged.
  if (output.size() <= kCommandOutputLimit) return output;
  output.resize(kCommandOutputLimit);
  // The limit covers the kept text, not the result: 20000 bytes come back as 16384 plus the
  // notice, which is 23 bytes in UTF-8, so 16407 in all.
  output += "\n\u2026 (output truncated)";
  return output;
}

void sendPlaytestScriptToUI(const std::string& sessionID, const std::string& scriptID, const std::string& runContext,
                            const std::string& code) {
  base::Json b = base::Json::object();
  b["type"] = "playtest_script";
  // Without a session the key is left out, not sent as an empty string; sendPlaytestEventToUI, in
  // contrast, sends it in either case.
  if (!sessionID.empty()) b["session_id"] = sessionID;
  // sendPlaytestScriptUpdateToUI must later be given this same ID for its screenshots to belong to
  // this script.
  b["scriptId"] = scriptID;
  b["runContext"] = runContext;
  b["code"] = code;
  b["timestamp"] = nowMillis();
  (void)localapi::postToServerContext(nullptr, "/playtest-script", b);
}

void sendPlaytestScriptUpdateToUI(const std::string& sessionID, const std::string& scriptID,
                                  const std::vector<mcp::PlaytestScreenshot>& screenshots) {
  // An update needs a script to belong to and at least one screenshot to report, otherwise nothing
  // is posted.
  if (scriptID.empty() || screenshots.empty()) return;
  base::Json b = base::Json::object();
  b["type"] = "playtest_script_update";
  if (!sessionID.empty()) b["session_id"] = sessionID;
  b["scriptId"] = scriptID;
  base::Json list = base::Json::array();
  for (const auto& s : screenshots) list.push_back(base::Json{{"filename", s.filename}, {"path", s.path}});
  b["screenshots"] = std::move(list);
  (void)localapi::postToServerContext(nullptr, "/playtest-script-update", b);
}

void sendPlaytestEventToUI(const std::string& sessionID, const std::string& event, const std::string& message) {
  base::Json b = base::Json::object();
  b["event"] = event;
  // The message is optional (empty by default in the declaration), and an empty one is left out of
  // the body.
  if (!message.empty()) b["message"] = message;
  b["session_id"] = sessionID;
  b["timestamp"] = nowMillis();
  b["type"] = "playtest_event";
  (void)localapi::postToServerContext(nullptr, "/playtest-event", b);
}

}  // namespace kavrino::sourcecontrol
