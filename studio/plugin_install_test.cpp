/*
 * Drives plugin installation against loopback HTTP servers and a temporary folder, then checks the
 * returned status, the bytes on disk, the permission bits and the request counts. The fixture
 * points the environment at two made-up HTTPS hosts, and a URL rewriter sends their requests to
 * two fake origins. A test sets what an origin serves under that origin's mutex, runs an install
 * or fetch, and inspects the result. The last test swaps in a server that stalls, to observe how
 * background runs queue.
 */
#include "studio/plugin_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/env.h"
#include "base/hash.h"
#include "base/net/http_client.h"
#include "base/net/loopback_fakes_test.h"
#include "base/strings.h"

namespace kavrino::studio {
namespace plugin_install_test {

using base::net::testing_support::LoopbackServer;
using namespace std::chrono_literals;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the chmod. The explicit mode is not subject to the umask.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// One origin of the fake site: /plugin/version and /plugin/StudioPlugin.lua with a status
// and a body each, counting requests.
struct FakeOrigin {
  std::mutex mu;
  int versionStatus = 200;
  std::string versionBody;
  int pluginStatus = 200;
  std::string pluginBody;
  std::atomic<int> versionHits{0};
  std::atomic<int> pluginHits{0};
  // Declared last so that the mutex, bodies and counters exist before the server can call the
  // handler, and outlive it on destruction. The handler holds the mutex for the whole reply, so a
  // status and body changed together are never seen halfway.
  LoopbackServer server{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    std::lock_guard lock(mu);
    if (r.path == "/plugin/version") {
      ++versionHits;
      w.writeHeader(versionStatus);
      w.write(versionBody);
    } else if (r.path == "/plugin/StudioPlugin.lua") {
      ++pluginHits;
      w.writeHeader(pluginStatus);
      w.write(pluginBody);
    } else {
      w.writeHeader(404);
    }
  }};
  // Sets both bodies under one lock, so no request sees a new hash beside an old plugin. The
  // version goes into the JSON unescaped and must not contain quotes or backslashes.
  void publish(const std::string& plugin, const std::string& version = "1.2.0") {
    std::lock_guard lock(mu);
    pluginBody = plugin;
    versionBody = R"({"version":")" + version + R"(","hash":")" + computeComparablePluginHash(plugin) + R"("})";
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

const std::string kPlugin = "--[[ Kavrino plugin ]]\n\nlocal x = 1\nprint(\"hello <&>\")\n";

// Each test gets its own folder and its own pair of origins, but the environment and the URL
// rewriter outlive a test, so TearDown has to undo both.
class PluginInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/plugin-install-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    plugins_ = dir_ + "/Plugins";
    path_ = plugins_ + "/KavrinoPlugin.lua";
    base::env::set("KAVRINO_SERVICE_URL", "https://main.test");
    base::env::set("KAVRINO_SERVICE_FALLBACK_HOST", "secondary.test");
    base::env::set("KAVRINO_PLUGINS_DIR", plugins_);
    base::env::set("XDG_CONFIG_HOME", dir_ + "/config");
    base::env::set("KAVRINO_EDGE_URL", "https://main.test/edge");
    std::string mainURL = main_.url(), secondaryURL = secondary_.url();
    base::net::setURLRewriterForTesting([mainURL, secondaryURL](const std::string& url) {
      // The offsets are the lengths of scheme and host: 8 + 9 = 17 for main.test and 8 + 14 = 22
      // for secondary.test, which leaves the path, such as /plugin/version. Other URLs pass
      // through unchanged.
      if (url.starts_with("https://main.test")) return mainURL + url.substr(17);
      if (url.starts_with("https://secondary.test")) return secondaryURL + url.substr(22);
      return url;
    });
    main_.publish(kPlugin);
  }
  void TearDown() override {
    base::net::setURLRewriterForTesting(nullptr);
    for (const char* n : {"KAVRINO_SERVICE_URL", "KAVRINO_SERVICE_FALLBACK_HOST", "KAVRINO_PLUGINS_DIR",
                          "XDG_CONFIG_HOME", "KAVRINO_EDGE_URL"}) {
      base::env::unset(n);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  pluginInstallResult install(const std::string& key, bool withoutKey = false) {
    return installPluginWithOptions(nullptr, pluginHTTPClient{5s}, "https://main.test", path_, key, withoutKey);
  }
  std::string dir_, plugins_, path_;
  FakeOrigin main_, secondary_;
};

TEST(PluginKeyStatement, InjectionPlacesTheStatementAndThePatternFindsIt) {
  struct Case {
    std::string text, key, want;
  };
  const std::string stmt = R"(if not plugin:GetSetting("Kavrino_Identifier") then plugin:SetSetting("Kavrino_Identifier", "k1") end )";
  // The statement goes after a leading closed comment and its line breaks, at the very start when
  // there is no such comment or it never closes, and nowhere for a blank key. A replaced statement
  // takes its trailing whitespace with it, so the line break and tab before "b" disappear.
  std::vector<Case> cases = {
      {"--[[ c ]]\r\n\nbody", " k1 ", "--[[ c ]]\r\n\n" + stmt + "body"},
      {"body", "k1", stmt + "body"},
      {"--[[ never closed\nbody", "k1", stmt + "--[[ never closed\nbody"},
      {"body", "  ", "body"},
      // An existing statement (with any key, condition or none) is replaced in place.
      {"a\nplugin:SetSetting(\"Kavrino_Identifier\", \"old\")\n\tb", "k1", "a\n" + stmt + "b"},
      {"x " + stmt + "y", "k1", "x " + stmt + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(injectInitialPluginKey(c.text, c.key), c.want) << c.text;

  // Keys that look like escapes or regex group references land literally, escaped for Lua.
  for (std::string key : {std::string("a\"b\\c\nd\re"), std::string("\\1$1&"), std::string("k\\\"")}) {
    std::string text = injectInitialPluginKey(kPlugin, key);
    EXPECT_NE(text.find("\"" + escapeLuaString(key) + "\""), std::string::npos) << text;
    EXPECT_TRUE(hasInjectedPluginBootstrap(text));
    // Stripping must give back the published text byte for byte, because the comparable hash is
    // taken over the stripped text; otherwise a key would make a current plugin look outdated.
    EXPECT_EQ(stripInjectedPluginBootstrap(text), kPlugin) << key;
    EXPECT_EQ(computeComparablePluginHash(text), computeComparablePluginHash(kPlugin));
    // A second injection replaces, never stacks.
    EXPECT_EQ(injectInitialPluginKey(text, "other"), injectInitialPluginKey(kPlugin, "other"));
  }
  EXPECT_EQ(escapeLuaString("a\"b\\c\nd\re"), "a\\\"b\\\\c\\nd\\re");
}

TEST(PluginKeyStatement, ComparableHashIsTheShaPrefixOfTheStrippedText) {
  // A SHA-256 digest is 64 hex digits, of which the comparable hash keeps the first 16. kPlugin
  // carries no statement, so stripping changes nothing here.
  std::string full = base::hexEncode(base::sha256(kPlugin));
  EXPECT_EQ(computeComparablePluginHash(kPlugin), full.substr(0, 16));
  EXPECT_FALSE(hasInjectedPluginBootstrap("plugin:SetSetting(\"Other\", \"k\")"));
}

TEST_F(PluginInstallTest, PathSiteAndOrigins) {
  struct Case {
    std::string value, wantPath, wantErrorPart;
  };
  std::string home = base::env::get("HOME");
  // In the second row the spaces are trimmed, the tilde becomes HOME, the double slash collapses,
  // "." disappears and "x/.." cancels out. A relative folder gives an empty path and an error
  // quoting the value.
  std::vector<Case> cases = {
      {"~", home + "/KavrinoPlugin.lua", ""},
      {" ~/Roblox//Plugins/./x/.. ", home + "/Roblox/Plugins/KavrinoPlugin.lua", ""},
      {"relative/Plugins", "", "must be an absolute path to your Roblox Plugins folder (got \"relative/Plugins\")"},
  };
  for (const auto& c : cases) {
    base::env::set("KAVRINO_PLUGINS_DIR", c.value);
    auto got = resolvePluginInstallPath();
    EXPECT_EQ(got.path, c.wantPath) << c.value;
    if (c.wantErrorPart.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_NE(got.error.find(c.wantErrorPart), std::string::npos) << got.error;
    }
  }
  base::env::unset("KAVRINO_PLUGINS_DIR");
  EXPECT_EQ(resolvePluginInstallPath().path, home + "/Documents/Roblox/Plugins/KavrinoPlugin.lua");

  base::env::set("KAVRINO_EDGE_URL", " https://site.example/edge/ ");
  // The site URL loses surrounding spaces but keeps its trailing slash; the download origins drop
  // that slash. The fallback origin is added for the bare service host, but not for another site
  // or for the service host with a path.
  EXPECT_EQ(pluginSiteURL(), "https://site.example/edge/");
  EXPECT_EQ(pluginDownloadOrigins(pluginSiteURL()), std::vector<std::string>{"https://site.example/edge"});
  EXPECT_EQ(pluginDownloadOrigins("https://main.test/"),
            (std::vector<std::string>{"https://main.test", "https://secondary.test"}));
  EXPECT_EQ(pluginDownloadOrigins("https://main.test/x").size(), 1u);
}

TEST_F(PluginInstallTest, FetchMovesOnOnlyAfterGatewayErrorsTransportErrorsAndCaps) {
  secondary_.publish(kPlugin);
  struct Case {
    int status;
    std::string body;
    int wantSecondaryHits;
    bool wantOK;
  };
  std::vector<Case> cases = {
      {503, "", 1, true},
      {502, "", 1, true},
      {404, "", 0, false},
      {500, "", 0, false},
      {200, std::string(kPluginVersionMaxBytes + 1, ' '), 1, true},  // over the cap
  };
  for (const auto& c : cases) {
    {
      // The lock's scope ends before the fetch, because the handler needs the same mutex to
      // answer; holding it longer would stall the request.
      std::lock_guard lock(main_.mu);
      main_.versionStatus = c.status;
      main_.versionBody = c.body;
    }
    // Reset for each row, so the count shows whether this fetch reached the fallback: 1 after a
    // 502, a 503 or an oversized body, 0 after a 404 or 500, which end the search.
    secondary_.versionHits = 0;
    auto info = fetchPluginVersionInfo(nullptr, pluginHTTPClient{5s}, "https://main.test");
    EXPECT_EQ(secondary_.versionHits.load(), c.wantSecondaryHits) << c.status;
    EXPECT_EQ(info.has_value(), c.wantOK) << c.status;
    if (info) {
      EXPECT_EQ(info->origin, "https://secondary.test");
    }
    if (!info && c.status == 404) {
      EXPECT_EQ(info.error().text(), "plugin download from https://main.test: http status Not Found");
    }
  }
  // A remote origin over plain HTTP is never asked.
  auto refused = fetchPluginVersionInfo(nullptr, pluginHTTPClient{5s}, "http://plain.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("only HTTPS origins are allowed"), std::string::npos);
}

TEST_F(PluginInstallTest, InstallWritesOwnerOnlyWithTheKeyThenFindsItUpToDate) {
  auto r = install("kavrino_abc");
  EXPECT_EQ(r.Status, "installed") << r.Error;
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Hash, computeComparablePluginHash(kPlugin));
  EXPECT_EQ(r.Version, "1.2.0");
  EXPECT_EQ(readAll(path_), injectInitialPluginKey(kPlugin, "kavrino_abc"));
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(modeOf(plugins_), 0700u);

  main_.pluginHits = 0;
  r = install("kavrino_other");
  EXPECT_EQ(r.Status, "already_installed");
  // An equal comparable hash is enough to skip the download, even though the second call brings a
  // different key.
  EXPECT_EQ(main_.pluginHits.load(), 0);
  // The statement already there keeps its key.
  EXPECT_EQ(readAll(path_), injectInitialPluginKey(kPlugin, "kavrino_abc"));

  // No temporary file left beside it.
  EXPECT_EQ(std::system(("test $(ls -A '" + plugins_ + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(PluginInstallTest, StartUpPassesWithoutAKey) {
  // Missing plugin: skipped, and the site is not asked.
  auto r = install("");
  EXPECT_EQ(r.Status, "skipped_no_bootstrap_key");
  EXPECT_EQ(main_.versionHits.load(), 0);

  // Outdated plugin: updated to the published text, without a statement, bits kept.
  ::mkdir(plugins_.c_str(), 0755);
  // 0640 differs from both the 0600 of a fresh install and the helper's default 0644, so the check
  // below shows that the mode was carried over from the old file.
  writeFile(path_, "old plugin\n", 0640);
  r = install("");
  EXPECT_EQ(r.Status, "updated") << r.Error;
  EXPECT_EQ(readAll(path_), kPlugin);
  EXPECT_EQ(modeOf(path_), 0640u);

  // Up to date but without a statement: a run with a key adds it and the file loses its
  // group and other bits.
  ::chmod(path_.c_str(), 0644);
  r = install("kavrino_k");
  EXPECT_EQ(r.Status, "bootstrap_updated");
  EXPECT_EQ(readAll(path_), injectInitialPluginKey(kPlugin, "kavrino_k"));
  EXPECT_EQ(modeOf(path_), 0600u);
}

TEST_F(PluginInstallTest, AHashMismatchLeavesTheFileAlone) {
  ::mkdir(plugins_.c_str(), 0755);
  writeFile(path_, "old plugin\n");
  struct stat before {};
  ::stat(path_.c_str(), &before);
  {
    std::lock_guard lock(main_.mu);
    // Set directly rather than through publish(), so the version reply still advertises the hash
    // of kPlugin while another text is served.
    main_.pluginBody = "tampered";
  }
  auto r = install("");
  EXPECT_EQ(r.Status, "download_hash_mismatch");
  EXPECT_NE(r.Error.find("downloaded plugin hash mismatch (expected "), std::string::npos);
  struct stat after {};
  ::stat(path_.c_str(), &after);
  // The same inode shows that the file was not swapped for a renamed copy, which the text check
  // alone would miss if the copy held the same text.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(readAll(path_), "old plugin\n");

  // A blank hash makes the version the expected hash.
  {
    std::lock_guard lock(main_.mu);
    // The hash is a single space, so "not-a-hash" becomes the expected value. Even the real
    // kPlugin text cannot match that, and the install is refused.
    main_.versionBody = R"({"version":"not-a-hash","hash":" "})";
    main_.pluginBody = kPlugin;
  }
  r = install("kavrino_k");
  EXPECT_EQ(r.Status, "download_hash_mismatch");
  EXPECT_EQ(r.Version, "not-a-hash");
}

TEST_F(PluginInstallTest, ALinkedPluginStaysALinkAndItsTargetIsUpdated) {
  ::mkdir(plugins_.c_str(), 0755);
  std::string target = dir_ + "/real.lua";
  writeFile(target, "old plugin\n");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto r = install("");
  EXPECT_EQ(r.Status, "updated") << r.Error;
  struct stat st {};
  // lstat examines the link itself; stat would follow it and report a regular file whether or not
  // the link had been replaced.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readAll(target), kPlugin);
}

// Four starts must collapse into two runs. The first is held inside its version request, the
// second start queues a run without a key, the third gives that waiting run its key, and the
// fourth changes nothing.
TEST_F(PluginInstallTest, AutoUpdateRunsNeverOverlapAndAtMostOneWaits) {
  // The site holds every version request until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int active = 0, maxActive = 0, hits = 0;
  std::vector<std::string> plugins;
  LoopbackServer stalled([&](base::net::ResponseWriter& w, base::net::Request& r) {
    std::unique_lock lock(mu);
    if (r.path == "/plugin/version") {
      ++hits;
      maxActive = std::max(maxActive, ++active);
      cv.notify_all();
      // Waiting releases the mutex, so an overlapping run could enter, raise active to 2 and show
      // up in maxActive. The flag stays true once set, so the second run's request passes straight
      // through.
      cv.wait(lock, [&] { return released; });
      --active;
      w.writeHeader(200);
      w.write(R"({"version":"1","hash":")" + computeComparablePluginHash(kPlugin) + R"("})");
      return;
    }
    w.writeHeader(200);
    w.write(kPlugin);
  });
  base::env::set("KAVRINO_EDGE_URL", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/edge");
  // Runs without a key only ask the site about a plugin that is there.
  ::mkdir(plugins_.c_str(), 0755);
  writeFile(path_, "old plugin\n");

  startPluginAutoUpdateWithAPIKey("", "first");
  {
    std::unique_lock lock(mu);
    // Makes sure the first run is inside the handler before the later starts arrive; otherwise the
    // number of runs would depend on timing.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return hits == 1; }));
  }
  startPluginAutoUpdateWithAPIKey("", "second");
  startPluginAutoUpdateWithAPIKey("kavrino_late", "third");
  startPluginAutoUpdateWithAPIKey("kavrino_ignored", "fourth");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  waitForPluginAutoUpdateIdleForTesting();
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(maxActive, 1);
  // The first run updated the plugin; the waiting one got the key it lacked and added it.
  EXPECT_EQ(readAll(path_), injectInitialPluginKey(kPlugin, "kavrino_late"));
}

}  // namespace plugin_install_test
}  // namespace kavrino::studio
