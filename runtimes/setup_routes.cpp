/*
 * Answers the set-up screen's HTTP requests with JSON. A handler refuses other methods first, then
 * calls the Claude probe or a function from one process-wide hook table and copies the returned
 * record into the reply; two handlers only return fixed records. The table starts with default
 * answers and can be changed from outside, so handlers fetch it for each call. The install and
 * close routes report failure as status 500, while the others put the outcome in a 200 body.
 */
#include "runtimes/setup_routes.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/net/http.h"
#include "mcp/saved_key.h"
#include "runtimes/claude_account.h"
#include "runtimes/studio_setup_hooks.h"

namespace kavrino::runtimes {

namespace {

constexpr size_t kProbeBodyLimit = 64 << 10;

// Sets all five members, because the handlers call them without a check and calling an empty
// std::function throws.
StudioSetupHooks defaultStudioSetupHooks() {
  StudioSetupHooks h;
  h.enableStudioMCPServerSettings = [](const std::string&) { return StudioMCPSettings{.status = "unsupported"}; };
  h.inspectStudioMCPServerSettings = [] { return StudioMCPSettings{.status = "unsupported"}; };
  h.installPluginNow = [](const base::ContextPtr&, const std::string&, bool, const std::string&) {
    return PluginInstallRecord{.success = false, .status = "unsupported"};
  };
  h.pluginStatusNow = [](const base::ContextPtr&) {
    return PluginStatusRecord{.installed = false, .status = "path_not_found"};
  };
  h.ensureStudioAssetUploadBetaQuietly = [](const std::string&) {};
  return h;
}

// An empty list is written as null.
base::Json fileList(const std::vector<std::string>& files) {
  if (files.empty()) return nullptr;
  base::Json list = base::Json::array();
  for (const auto& f : files) list.push_back(f);
  return list;
}

// The first bytes of the body, at most limit; nothing when it cannot be read.
std::string readBodyPrefix(base::net::Request& r, size_t limit) {
  std::string out;
  if (!r.body) return out;
  char buf[8192];
  while (out.size() < limit) {
    // The smaller of the two sizes keeps the total within limit: full reads reach 65536 bytes
    // after eight rounds. A read error or end of input stops the loop and keeps the bytes already
    // gathered.
    auto n = r.body->read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

StudioSetupHooks& studioSetupHooks() {
  // Built on first use, so code that sets hooks during start-up finds a complete table. Callers
  // get a reference, and what they assign is seen by later requests.
  static StudioSetupHooks hooks = defaultStudioSetupHooks();
  return hooks;
}

// Assigns into the existing table, so references taken earlier stay valid and see the defaults
// again.
void resetStudioSetupHooksForTesting() { studioSetupHooks() = defaultStudioSetupHooks(); }

void handleSetupClaudeAuthCheck(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  std::string key;
  // Stays true when the request leaves the field out or gives it another type.
  bool proxy = true;
  // A body that is not one JSON value within its first 64 KiB counts as an empty request.
  if (auto doc = base::parseJson(readBodyPrefix(r, kProbeBodyLimit)); doc && doc->is_object()) {
    // The type is tested before get, which throws on a mismatch. Each field stands alone: an
    // api_key of 5 with the proxy field false gives an empty key and proxy false.
    if (auto it = doc->find("api_key"); it != doc->end() && it->is_string()) key = it->get<std::string>();
    if (auto it = doc->find("claude_api_proxy_enabled"); it != doc->end() && it->is_boolean()) proxy = it->get<bool>();
  }
  ClaudeAuthProbeResult result = probeClaudeAuthentication(key, proxy, claudeAuthProbeLimit());
  base::net::writeJSON(w, 200, result.toJson());
}

void handleSetupEnableStudioMCP(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  StudioMCPSettings s = studioSetupHooks().enableStudioMCPServerSettings("[SETUP]");
  // Called whatever status the first hook returned, and after it; the routes test checks this
  // order.
  studioSetupHooks().ensureStudioAssetUploadBetaQuietly("setup_plugin_install");
  base::Json j = base::Json::object();
  // "partial" counts as success too, with the files that failed listed in failed_files. Statuses
  // such as "failed" or "unsupported" give false, still with HTTP 200.
  j["success"] = s.status == "enabled" || s.status == "partial" || s.status == "already_enabled";
  j["status"] = s.status;
  j["settings_dir"] = s.settingsDir;
  j["updated_files"] = fileList(s.updatedFiles);
  j["unchanged_files"] = fileList(s.unchangedFiles);
  j["failed_files"] = fileList(s.failedFiles);
  base::net::writeJSON(w, 200, j);
}

void handleSetupStudioMCPStatus(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") return base::net::methodNotAllowed(w, "GET, HEAD");
  StudioMCPSettings s = studioSetupHooks().inspectStudioMCPServerSettings();
  base::Json j = base::Json::object();
  // Needs at least one file on and none off. Failed files do not count: one on and one failed
  // gives true, while no files at all gives false.
  j["success"] = !s.enabledFiles.empty() && s.disabledFiles.empty();
  j["status"] = s.status;
  j["settings_dir"] = s.settingsDir;
  j["enabled_files"] = fileList(s.enabledFiles);
  j["disabled_files"] = fileList(s.disabledFiles);
  j["failed_files"] = fileList(s.failedFiles);
  base::net::writeJSON(w, 200, j);
}

void handleSetupInstallPlugin(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  std::string key;
  if (auto saved = mcp::readSavedKavrinoStudioAPIKey()) {
    key = *saved;
  } else {
    // A missing key does not stop the install: the hook then gets an empty key, and its
    // installWithoutKey argument is true in either case.
    KLOG("[SETUP] Installing plugin without saved bootstrap key: {}", saved.error().text());
  }
  // Made from the request's context, with a limit of 30 seconds for the install.
  auto ctx = base::Context::withTimeout(r.ctx, std::chrono::seconds(30));
  PluginInstallRecord p = studioSetupHooks().installPluginNow(ctx, key, true, "[SETUP]");
  base::Json j = base::Json::object();
  j["success"] = p.success;
  j["status"] = p.status;
  // Empty texts are left out, so a record with only a status becomes
  // {"success":false,"status":"unsupported"}.
  auto put = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  put("path", p.path);
  put("version", p.version);
  put("hash", p.hash);
  put("source_site_url", p.sourceSiteURL);
  put("error", p.error);
  base::net::writeJSON(w, p.success ? 200 : 500, j);
}

void handleSetupPluginStatus(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET") return base::net::methodNotAllowed(w, "GET, HEAD");
  auto ctx = base::Context::withTimeout(r.ctx, std::chrono::seconds(10));
  PluginStatusRecord p = studioSetupHooks().pluginStatusNow(ctx);
  base::Json j = base::Json::object();
  auto put = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  // The routes test compares the body as exact text, so the order of these assignments is part of
  // the reply.
  j["installed"] = p.installed;
  j["status"] = p.status;
  put("path", p.path);
  put("localHash", p.localHash);
  put("localVersion", p.localVersion);
  put("latestHash", p.latestHash);
  put("latestVersion", p.latestVersion);
  // Written even when false, unlike the texts around it, which are left out when empty.
  j["updateAvailable"] = p.updateAvailable;
  put("error", p.error);
  base::net::writeJSON(w, 200, j);
}

void handleSetupCloseRobloxStudio(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  // Runs before the reply is built, so the hook is called although the answer is an error.
  studioSetupHooks().ensureStudioAssetUploadBetaQuietly("setup_restart_studio");
  bool success = false, notRunning = false;
  base::Json j = base::Json::object();
  j["success"] = success;
  j["error"] = "Closing Roblox Studio is only supported by the Windows build.";
  base::net::writeJSON(w, success || notRunning ? 200 : 500, j);
}

// Both methods get the same record, and no hook is called.
void handleSetupEnsureGitBash(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "POST") return base::net::methodNotAllowed(w, "GET, HEAD, POST");
  base::net::writeJSON(w, 200, base::Json{{"supported", false}, {"available", true}, {"installing", false}});
}

// Here the empty texts are written out, not dropped as in the plugin replies.
void handleSetupPrepareClaudeCode(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "GET" && r.method != "POST") return base::net::methodNotAllowed(w, "GET, HEAD, POST");
  base::net::writeJSON(w, 200,
                       base::Json{{"success", true}, {"ready", true}, {"preparing", false}, {"error", ""},
                                  {"started_at", ""}, {"completed_at", ""}});
}

}  // namespace kavrino::runtimes
