/*
 * Runs the MCP auto-configuration against a throwaway home, config folder and executable, then
 * checks what it leaves in the hosts' files and in the log. The fixture builds the folders and two
 * dummy executables, points the process-wide hooks and the log output at them, and undoes both
 * afterwards. A test makes a host present by creating its folder, starts a run or calls one step
 * directly, and reads the results back from disk. Whole runs are judged by the counters in the
 * summary, which is the last line of the captured log.
 */
#include "extensions/mcp_autoconfig.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "agentenv/local_settings.h"
#include "extensions/claude_extension.h"
#include "extensions/host_files.h"
#include "extensions/test_home_for_testing.h"

namespace kavrino::extensions {
namespace mcp_autoconfig_test {

// home_, config_ and exe_ play the user's home, the user config folder and the running executable.
// They all lie below root(), so they are empty until SetUp has run.
class AutoConfig : public testing_support::TestHome {
 protected:
  // The base SetUp has to come first, because the paths built here start from root().
  void SetUp() override {
    TestHome::SetUp();
    home_ = root() + "/home";
    config_ = root() + "/config";
    exe_ = root() + "/bin/kavrino-ruroz";
    ASSERT_TRUE(base::makeDirs(root() + "/bin", 0755));
    ASSERT_TRUE(base::atomicWriteFile(exe_, "exe", {.mode = 0755}));
    // With a helper copy beside exe_, the entries written to the hosts name the helper and not
    // exe_ itself.
    ASSERT_TRUE(base::atomicWriteFile(root() + "/bin/kavrino-ruroz-helper", "exe", {.mode = 0755}));
    // A value inherited from the calling shell could take the place of config_/kavrino, the data
    // folder the tests expect in the entries.
    base::env::unset("KAVRINO_USERDATA");
    // The copy must be taken before the two assignments below. The executablePath lambda captures
    // this fixture, so the old hooks have to be back before the fixture is destroyed.
    saved_ = mcpAutoConfigHooks();
    mcpAutoConfigHooks().executablePath = [this]() -> base::Result<std::string> { return exe_; };
    mcpAutoConfigHooks().primaryWebBaseURL = [] { return std::string("https://site.test"); };
    logFd_ = ::open((root() + "/test.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(logFd_);
  }
  void TearDown() override {
    // The log lets go of the descriptor before it is closed; otherwise a later log line could go
    // to a closed descriptor, or to another file that was given the same number.
    base::log::setStderrForTesting(-1);
    ::close(logFd_);
    mcpAutoConfigHooks() = saved_;
    TestHome::TearDown();
  }
  void mkdir(const std::string& p) { ASSERT_TRUE(base::makeDirs(p, 0755)); }
  std::string read(const std::string& p) { return base::readFile(p).value_or("<missing>"); }
  // A missing or unparsable file gives a null Json, so a comparison with the expected object fails
  // instead of ending the test with an exception.
  base::Json readJSON(const std::string& p) { return base::parseJson(read(p)).value_or(base::Json()); }
  // Modification time in nanoseconds, fine enough to notice a rewrite within the same second; -1
  // when the file cannot be examined.
  int64_t mtimeNs(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  std::string logText() { return read(root() + "/test.log"); }
  // Searches from the end and passes over empty pieces, because text ending in a newline splits
  // into a last empty piece: "a\nb\n" gives "b".
  std::string lastLine() {
    std::string text = logText();
    auto lines = base::split(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!it->empty()) return std::string(*it);
    return "";
  }

  std::string home_, config_, exe_;
  int logFd_ = -1;
  MCPAutoConfigHooks saved_;
};

TEST_F(AutoConfig, FindsTheHostsPresentInTableOrder) {
  mcpAutoConfigEnv env{"linux", home_, "", "", config_};
  // Without a home folder no host is reported, even though a config folder is given.
  EXPECT_TRUE(discoverMCPAutoConfigTargets(mcpAutoConfigEnv{"linux", "", "", "", config_}).empty());
  mkdir(home_ + "/.gemini/config");
  mkdir(home_ + "/.cursor");
  mkdir(config_ + "/Claude-3p");
  auto targets = discoverMCPAutoConfigTargets(env);
  // ~/.codex exists in the test home.
  std::vector<std::string> got;
  // Each target is flattened to one string so that a single comparison covers order, path, kind
  // and the type flag; only the Cursor entry carries the flag.
  for (const auto& t : targets) got.push_back(t.Name + " " + t.Path + " " + t.Kind + (t.IncludeType ? " type" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Claude Desktop " + config_ + "/Claude-3p claude-extension",
                     "Codex " + home_ + "/.codex/config.toml codex-toml",
                     "Cursor " + home_ + "/.cursor/mcp.json json type",
                     "Antigravity " + home_ + "/.gemini/config/mcp_config.json json",
                 }));
  // Three cases: a helper beside the executable is chosen, the helper given as input resolves to
  // itself, and a folder without a helper gives the input back, although that path does not exist
  // either.
  EXPECT_EQ(resolveKavrinoMCPExecutable(exe_), root() + "/bin/kavrino-ruroz-helper");
  EXPECT_EQ(resolveKavrinoMCPExecutable(root() + "/bin/kavrino-ruroz-helper"), root() + "/bin/kavrino-ruroz-helper");
  EXPECT_EQ(resolveKavrinoMCPExecutable(root() + "/nohelper/kavrino-ruroz"), root() + "/nohelper/kavrino-ruroz");
  // The helper's name is built in lower case from the file name alone, and an ".EXE" ending is
  // kept as ".exe".
  EXPECT_EQ(kavrinoMCPHelperExeName("C:/x/Kavrino-Ruroz.EXE"), "kavrino-ruroz-helper.exe");
  EXPECT_EQ(resolveKavrinoUserDataDirForMCPAutoConfig(env), config_ + "/kavrino");
  EXPECT_EQ(resolveKavrinoUserDataDirForMCPAutoConfig(mcpAutoConfigEnv{"linux", "", "", "", ""}), "");
}

TEST_F(AutoConfig, StartupRunWritesEveryHostOnceAndThenNothing) {
  mkdir(home_ + "/.cursor");
  mkdir(home_ + "/.gemini/config");
  mkdir(home_ + "/.codeium/windsurf");
  mkdir(config_ + "/Claude");
  // The foreign server, the fractional number and the characters <&> are there to show that a
  // merge carries over what it does not own.
  ASSERT_TRUE(base::atomicWriteFile(home_ + "/.codeium/windsurf/mcp_config.json",
                                    R"({"zeta": 1.5, "mcpServers": {"other": {"command": "x", "note": "<&>"}}})"));
  // This file holds an outdated kavrino entry beside a foreign one. The run is expected to take
  // the first out, since this host gets an extension instead, and to leave "keep" alone.
  ASSERT_TRUE(base::atomicWriteFile(config_ + "/Claude/claude_desktop_config.json",
                                    R"({"mcpServers": {"kavrino": {"command": "old"}, "keep": {"command": "k"}}})"));
  syncKavrinoMCPAutoConfig("startup");
  // Five hosts count: the four whose folders were made above, plus Codex, whose folder the test
  // home already has.
  EXPECT_EQ(lastLine().substr(lastLine().find("[MCP AUTO]")),
            "[MCP AUTO] Completed MCP auto-add (startup): updated=5 unchanged=0 skipped=0 failed=0");

  std::string helper = root() + "/bin/kavrino-ruroz-helper";
  base::Json entry = {{"args", {"mcp", "--kavrino-external-mcp"}},
                      {"command", helper},
                      {"env", {{"KAVRINO_USERDATA", config_ + "/kavrino"}}}};
  base::Json cursor = entry;
  cursor["type"] = "stdio";
  EXPECT_EQ(readJSON(home_ + "/.cursor/mcp.json"), base::Json({{"mcpServers", {{"kavrino", cursor}}}}));
  EXPECT_EQ(readJSON(home_ + "/.gemini/config/mcp_config.json")["mcpServers"]["kavrino"], entry);
  EXPECT_EQ(read(home_ + "/.codeium/windsurf/mcp_config.json"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"kavrino\": {\n"
            "      \"args\": [\n        \"mcp\",\n        \"--kavrino-external-mcp\"\n      ],\n"
            "      \"command\": \"" + helper + "\",\n"
            "      \"env\": {\n        \"KAVRINO_USERDATA\": \"" + config_ + "/kavrino\"\n      }\n"
            "    },\n"
            "    \"other\": {\n      \"command\": \"x\",\n      \"note\": \"\\u003c\\u0026\\u003e\"\n    }\n"
            "  },\n"
            "  \"zeta\": 1.5\n"
            "}\n");
  EXPECT_NE(read(home_ + "/.codex/config.toml").find("command = \"" + helper + "\""), std::string::npos);
  EXPECT_EQ(readJSON(config_ + "/Claude/claude_desktop_config.json"),
            base::Json({{"mcpServers", {{"keep", {{"command", "k"}}}}}}));

  // An "unchanged" result must mean that nothing was written, not that equal bytes were written
  // again. The modification times taken here and compared after the second run show the
  // difference.
  std::vector<std::string> files = {home_ + "/.cursor/mcp.json", home_ + "/.codex/config.toml",
                                    config_ + "/Claude/extensions-installations.json",
                                    config_ + "/Claude/Claude Extensions/local.kavrino/manifest.json"};
  std::vector<int64_t> before;
  for (const auto& f : files) before.push_back(mtimeNs(f));
  syncKavrinoMCPAutoConfig("api-key handshake");
  EXPECT_NE(lastLine().find("updated=0 unchanged=5 skipped=0 failed=0"), std::string::npos) << lastLine();
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(mtimeNs(files[i]), before[i]) << files[i];

  // With the setting off, the Cursor file is deleted first, so a run that wrote anyway would show
  // itself by creating it again.
  ASSERT_TRUE(agentenv::setAddKavrinoMCPServerEnabled(false));
  ::unlink((home_ + "/.cursor/mcp.json").c_str());
  syncKavrinoMCPAutoConfig("startup");
  EXPECT_NE(lastLine().find("[MCP AUTO] Skipping MCP auto-add (startup): disabled"), std::string::npos);
  EXPECT_EQ(read(home_ + "/.cursor/mcp.json"), "<missing>");
}

// Three hosts are present and each is stopped for its own reason: the Cursor file has an array at
// its top level (failed), the Windsurf file holds the number 1e3 (skipped), and the Codex file has
// a kavrino entry with a url (skipped). That gives skipped=2 failed=1, and the Cursor and Windsurf
// files must keep their exact bytes.
TEST_F(AutoConfig, HostsThatCannotBeWrittenAreReportedOneByOne) {
  mkdir(home_ + "/.cursor");
  mkdir(home_ + "/.codeium/windsurf");
  ASSERT_TRUE(base::atomicWriteFile(home_ + "/.cursor/mcp.json", "[1, 2]"));
  ASSERT_TRUE(base::atomicWriteFile(home_ + "/.codeium/windsurf/mcp_config.json", R"({"n": 1e3})"));
  ASSERT_TRUE(base::atomicWriteFile(home_ + "/.codex/config.toml", "[mcp_servers.kavrino]\nurl = \"https://x\"\n"));
  syncKavrinoMCPAutoConfig("startup");
  EXPECT_NE(logText().find("[MCP AUTO] Skipped Codex config \"" + home_ +
                      "/.codex/config.toml\": existing kavrino MCP entry is user-configured"),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find("[MCP AUTO] Failed Cursor config \"" + home_ + "/.cursor/mcp.json\""), std::string::npos);
  EXPECT_NE(logText().find("[MCP AUTO] Skipped Windsurf config"), std::string::npos);
  EXPECT_NE(lastLine().find("updated=0 unchanged=0 skipped=2 failed=1"), std::string::npos) << lastLine();
  EXPECT_EQ(read(home_ + "/.cursor/mcp.json"), "[1, 2]");
  EXPECT_EQ(read(home_ + "/.codeium/windsurf/mcp_config.json"), R"({"n": 1e3})");
}

TEST_F(AutoConfig, ClaudeExtensionFiles) {
  std::string data = config_ + "/Claude";
  std::string cmd = root() + "/bin/kavrino-ruroz-helper";
  std::map<std::string, std::string> env = {{"KAVRINO_USERDATA", "/u"}};
  mkdir(data);
  // The old record for local.kavrino has an install time, which must survive, and a member
  // "extra", which must not, because the record is built anew. The record of other.ext has to
  // stay.
  ASSERT_TRUE(base::atomicWriteFile(data + "/extensions-installations.json",
                                    R"({"extensions": {"other.ext": {"id": "other.ext"},
                                        "local.kavrino": {"installedAt": "2026-01-31T09:05:00Z", "extra": 1}}})"));
  auto r = upsertClaudeMCPBExtension(data, cmd, {"mcp", "--kavrino-external-mcp"}, env);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  std::string manifestBytes = read(data + "/Claude Extensions/local.kavrino/manifest.json");
  base::Json manifest = base::parseJson(manifestBytes).value();
  // No icon anywhere: the web address stands in and the hash covers the manifest alone.
  EXPECT_EQ(manifest["icon"], "https://site.test/kavrino_favicon.png");
  EXPECT_EQ(manifest["server"]["entry_point"], "kavrino-ruroz-helper");
  EXPECT_EQ(manifest["server"]["mcp_config"]["command"], cmd);
  EXPECT_EQ(manifest["privacy_policies"][0], "https://site.test/privacy");
  // Keys in sorted order would put "icon" before "manifest_version", so this also shows that the
  // manifest is written in an order of its own.
  EXPECT_EQ(manifest.begin().key(), "manifest_version");
  EXPECT_EQ(readJSON(data + "/Claude Extensions Settings/local.kavrino.json"), base::Json({{"isEnabled", true}}));
  base::Json reg = readJSON(data + "/extensions-installations.json");
  base::Json rec = reg["extensions"]["local.kavrino"];
  EXPECT_EQ(rec["hash"], "sha256:" + base::hexEncode(base::sha256(manifestBytes)));
  EXPECT_EQ(rec["installedAt"], "2026-01-31T09:05:00Z");
  EXPECT_FALSE(rec.contains("extra"));
  EXPECT_EQ(rec["signatureInfo"]["status"], "unsigned");
  EXPECT_TRUE(reg["extensions"].contains("other.ext"));
  EXPECT_FALSE(std::filesystem::exists(data + "/Claude Extensions/local.kavrino/icon.png"));
  // The desktop config file did not exist, and cleaning an old entry out of it must not create it.
  EXPECT_FALSE(std::filesystem::exists(data + "/claude_desktop_config.json"));

  // With the same input and nothing changed on disk, the result is false, which means no update.
  auto again = upsertClaudeMCPBExtension(data, cmd, {"mcp", "--kavrino-external-mcp"}, env);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // An icon beside the executable (a folder of that name is passed over) is installed and hashed.
  mkdir(root() + "/bin/kavrino_favicon.png");
  mkdir(root() + "/bin/assets");
  ASSERT_TRUE(base::atomicWriteFile(root() + "/bin/assets/kavrino_favicon.png", "PNG"));
  ASSERT_TRUE(upsertClaudeMCPBExtension(data, cmd, {"mcp", "--kavrino-external-mcp"}, env));
  EXPECT_EQ(read(data + "/Claude Extensions/local.kavrino/icon.png"), "PNG");
  manifestBytes = read(data + "/Claude Extensions/local.kavrino/manifest.json");
  rec = readJSON(data + "/extensions-installations.json")["extensions"]["local.kavrino"];
  // The record carries its own copy of the manifest, which now names the installed file instead of
  // the web address.
  EXPECT_EQ(rec["manifest"]["icon"], "icon.png");
  // Once an icon is installed, the hash covers the manifest bytes followed directly by the icon
  // bytes, so a change in either one changes it.
  EXPECT_EQ(rec["hash"], "sha256:" + base::hexEncode(base::sha256(manifestBytes + "PNG")));
  EXPECT_EQ(rec["installedAt"], "2026-01-31T09:05:00Z");

  // A path of blanks counts as missing, and the call fails with this exact text.
  EXPECT_EQ(upsertClaudeMCPBExtension(" ", cmd, {}, {}).error().text(), "missing Claude user data directory");
}

}  // namespace mcp_autoconfig_test
}  // namespace kavrino::extensions
