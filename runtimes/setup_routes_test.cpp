/*
 * Calls the setup handlers directly with requests held in memory and compares the recorded status
 * and body. The handlers reach their work through the shared hook table, so the tests steer them
 * by leaving its defaults or by putting in functions that note their calls. The fixture restores
 * that table and one environment variable around each test, which keeps the tests independent of
 * each other and of their order.
 */
#include "runtimes/setup_routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "runtimes/recording_writer_for_testing.h"
#include "runtimes/studio_setup_hooks.h"

namespace kavrino::runtimes {
namespace setup_routes_test {

using route_testing::call;

class StudioSetupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStudioSetupHooksForTesting();
    saved = base::env::lookup("KAVRINO_USERDATA");
    // Points at a folder that should not exist, so the install route finds no saved key, whatever
    // the machine running the test has stored.
    base::env::set("KAVRINO_USERDATA", "/nonexistent/kavrino-userdata");
  }
  void TearDown() override {
    // Hooks set by a test capture its local variables by reference, so they must not outlive the
    // test body.
    resetStudioSetupHooksForTesting();
    // The optional tells a variable that was unset from one that was set to an empty text.
    if (saved) base::env::set("KAVRINO_USERDATA", *saved);
    else base::env::unset("KAVRINO_USERDATA");
  }
  std::optional<std::string> saved;
};

TEST_F(StudioSetupRoutes, DefaultsAndFixedRecords) {
  struct Case {
    void (*handler)(base::net::ResponseWriter&, base::net::Request&);
    const char* method;
    int status;
    const char* body;
  };
  // The hook-backed rows follow from the default hooks: "unsupported" is not a success status, and
  // a failed install answers 500. The last two handlers appear twice because they accept both GET
  // and POST.
  const Case cases[] = {
      {handleSetupEnableStudioMCP, "POST", 200,
       R"({"success":false,"status":"unsupported","settings_dir":"","updated_files":null,"unchanged_files":null,"failed_files":null})"},
      {handleSetupStudioMCPStatus, "GET", 200,
       R"({"success":false,"status":"unsupported","settings_dir":"","enabled_files":null,"disabled_files":null,"failed_files":null})"},
      {handleSetupInstallPlugin, "POST", 500, R"({"success":false,"status":"unsupported"})"},
      {handleSetupPluginStatus, "GET", 200, R"({"installed":false,"status":"path_not_found","updateAvailable":false})"},
      {handleSetupCloseRobloxStudio, "POST", 500,
       R"({"success":false,"error":"Closing Roblox Studio is only supported by the Windows build."})"},
      {handleSetupEnsureGitBash, "GET", 200, R"({"supported":false,"available":true,"installing":false})"},
      {handleSetupEnsureGitBash, "POST", 200, R"({"supported":false,"available":true,"installing":false})"},
      {handleSetupPrepareClaudeCode, "GET", 200,
       R"({"success":true,"ready":true,"preparing":false,"error":"","started_at":"","completed_at":""})"},
      {handleSetupPrepareClaudeCode, "POST", 200,
       R"({"success":true,"ready":true,"preparing":false,"error":"","started_at":"","completed_at":""})"},
  };
  for (const auto& c : cases) {
    auto w = call(c.handler, c.method);
    EXPECT_EQ(w.status, c.status) << c.body;
    // The reply ends with a newline after the JSON text, and keys are compared in the order
    // written.
    EXPECT_EQ(w.body, std::string(c.body) + "\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  }
}

TEST_F(StudioSetupRoutes, OtherMethodsGet405AndTouchNothing) {
  std::vector<std::string> effects;
  // A reference to the shared table, so the assignments below take effect in the handlers.
  auto& h = studioSetupHooks();
  h.enableStudioMCPServerSettings = [&](const std::string&) { effects.push_back("enable"); return StudioMCPSettings{}; };
  h.inspectStudioMCPServerSettings = [&] { effects.push_back("inspect"); return StudioMCPSettings{}; };
  h.installPluginNow = [&](const base::ContextPtr&, const std::string&, bool, const std::string&) {
    effects.push_back("install");
    return PluginInstallRecord{};
  };
  h.pluginStatusNow = [&](const base::ContextPtr&) { effects.push_back("status"); return PluginStatusRecord{}; };
  h.ensureStudioAssetUploadBetaQuietly = [&](const std::string& t) { effects.push_back("beta " + t); };
  struct Case {
    void (*handler)(base::net::ResponseWriter&, base::net::Request&);
    const char* method;
  };
  // One refused method for each of the eight handlers. The last two use PUT, since they take both
  // GET and POST.
  const Case cases[] = {
      {handleSetupClaudeAuthCheck, "GET"},   {handleSetupEnableStudioMCP, "GET"},   {handleSetupStudioMCPStatus, "POST"},
      {handleSetupInstallPlugin, "GET"},     {handleSetupPluginStatus, "POST"},     {handleSetupCloseRobloxStudio, "GET"},
      {handleSetupEnsureGitBash, "PUT"},     {handleSetupPrepareClaudeCode, "PUT"},
  };
  for (const auto& c : cases) {
    auto w = call(c.handler, c.method);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, "Method not allowed\n");
  }
  // Holds only while each handler tests the method before its first hook call, the beta hook
  // included.
  EXPECT_TRUE(effects.empty());
}

TEST_F(StudioSetupRoutes, ReplacedHooksMapOntoTheReplies) {
  auto& h = studioSetupHooks();
  std::vector<std::string> effects;
  StudioMCPSettings settings{.status = "already_enabled", .settingsDir = "/s"};
  settings.unchangedFiles = {"/s/a.json"};
  settings.enabledFiles = {"/s/a.json"};
  settings.failedFiles = {"/s/b.json"};
  h.enableStudioMCPServerSettings = [&](const std::string& prefix) {
    effects.push_back("enable " + prefix);
    return settings;
  };
  // Captures settings by reference, as the enable hook does, so later edits to it show in the next
  // reply.
  h.inspectStudioMCPServerSettings = [&] { return settings; };
  h.ensureStudioAssetUploadBetaQuietly = [&](const std::string& t) { effects.push_back("beta " + t); };
  std::string seenKey;
  bool seenWithoutKey = false, hadDeadline = false;
  h.installPluginNow = [&](const base::ContextPtr& ctx, const std::string& key, bool withoutKey, const std::string&) {
    seenKey = key;
    seenWithoutKey = withoutKey;
    hadDeadline = ctx->deadline().has_value();
    // The values follow the field order of PluginInstallRecord, so a field added in the middle
    // would shift them. The last one, error, is empty and therefore missing from the expected
    // body.
    return PluginInstallRecord{true, "installed", "/p/Kavrino.lua", "1.2.3", "abc", "https://kavrino.com", ""};
  };
  h.pluginStatusNow = [&](const base::ContextPtr&) {
    return PluginStatusRecord{true, "installed", "/p", "h1", "1.0", "h2", "1.1", true, ""};
  };

  EXPECT_EQ(call(handleSetupEnableStudioMCP, "POST").body,
            R"({"success":true,"status":"already_enabled","settings_dir":"/s","updated_files":null,)"
            R"("unchanged_files":["/s/a.json"],"failed_files":["/s/b.json"]})" "\n");
  // One file on, one failed: on; a file off makes it off.
  EXPECT_EQ(base::parseJson(call(handleSetupStudioMCPStatus, "GET").body)->at("success"), true);
  // A single file that is off turns success to false, though another is still on.
  settings.disabledFiles = {"/s/c.json"};
  EXPECT_EQ(base::parseJson(call(handleSetupStudioMCPStatus, "GET").body)->at("success"), false);
  // The first two statuses must give true and the other two false. Each round also adds two
  // entries to effects.
  for (const char* status : {"enabled", "partial", "failed", "no_settings"}) {
    settings.status = status;
    bool want = std::string(status) == "enabled" || std::string(status) == "partial";
    EXPECT_EQ(base::parseJson(call(handleSetupEnableStudioMCP, "POST").body)->at("success"), want) << status;
  }

  // A writable array, because mkstemp replaces the X characters in place; the same array then
  // names the file to read and unlink.
  char logPath[] = "/tmp/kavrino-setup-routes-log-XXXXXX";
  int logFd = ::mkstemp(logPath);
  base::log::setStderrForTesting(logFd);
  auto install = call(handleSetupInstallPlugin, "POST");
  // Switched away before the descriptor is closed below, so later log lines do not go to it.
  base::log::setStderrForTesting(-1);
  std::stringstream logged;
  logged << std::ifstream(logPath).rdbuf();
  ::close(logFd);
  ::unlink(logPath);
  // Only the fixed start of the message is compared, as the rest is the error text of the key
  // lookup.
  EXPECT_NE(logged.str().find("[SETUP] Installing plugin without saved bootstrap key: "), std::string::npos);
  EXPECT_EQ(install.status, 200);
  EXPECT_EQ(install.body, R"({"success":true,"status":"installed","path":"/p/Kavrino.lua","version":"1.2.3",)"
                          R"("hash":"abc","source_site_url":"https://kavrino.com"})" "\n");
  EXPECT_EQ(seenKey, "");
  EXPECT_TRUE(seenWithoutKey);
  // call() sets no context on the request, so this checks that the handler's own 30-second limit
  // reaches the hook.
  EXPECT_TRUE(hadDeadline);
  EXPECT_EQ(call(handleSetupPluginStatus, "GET").body,
            R"({"installed":true,"status":"installed","path":"/p","localHash":"h1","localVersion":"1.0",)"
            R"("latestHash":"h2","latestVersion":"1.1","updateAvailable":true})" "\n");
  call(handleSetupCloseRobloxStudio, "POST");
  // Five enable calls leave ten entries, an "enable" and a "beta" each, and the close call adds
  // the eleventh. The first pair shows the order within one request.
  EXPECT_EQ(effects[0], "enable [SETUP]");
  EXPECT_EQ(effects[1], "beta setup_plugin_install");
  EXPECT_EQ(effects.back(), "beta setup_restart_studio");
}

}  // namespace setup_routes_test
}  // namespace kavrino::runtimes
