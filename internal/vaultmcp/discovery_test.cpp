/*
 * Checks the vault discovery in three steps: parsing and ordering a registry text, building
 * candidate paths for each system, and the whole search against a registry in a temporary folder.
 * The first two pass their input in directly, while the last steers the search through
 * XDG_CONFIG_HOME. Environment variables belong to the whole process, so the tests that set them
 * affect what runs after them.
 */
#include "internal/vaultmcp/discovery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "internal/vaultmcp/testing_vault.h"
#include "platform/user_dirs.h"

namespace kavrino::vaultmcp {
namespace discovery_test {

using testing::TempVault;

std::vector<std::string> pathsOf(const std::vector<obsidianVault>& vaults) {
  std::vector<std::string> out;
  for (const auto& v : vaults) out.push_back(v.Path);
  return out;
}

TEST(Discovery, RegistryOrderAndRecords) {
  TempVault t;
  std::string registry = R"({"vaults":{
    "c5":{"path":"/v/five","ts":5},
    "o1":{"path":" )" + t.root + R"( ","ts":1,"open":true},
    "c9":{"path":"/v/nine","ts":9},
    "e":{"path":"  "},
    "bad":"not a record",
    "a0":{"path":"/v/a"},
    "b0":{"path":"/v/B"}
  },"other":{"ignored":true}})";
  auto vaults = parseObsidianVaults(registry);
  // The open vault leads despite its ts of 1, then come ts 9 and 5. The two without a ts count as
  // 0 and fall back to byte order, where "B" precedes "a". The blank path and the record that is
  // no object are gone.
  EXPECT_EQ(pathsOf(vaults), (std::vector<std::string>{t.root, "/v/nine", "/v/five", "/v/B", "/v/a"}));
  // The spaces around the path were trimmed, or the folder would not be found and exists would be
  // false.
  EXPECT_EQ(base::dumpJson(obsidianVaultJSON(vaults[0])),
            R"({"id":"o1","name":"vault","path":")" + t.root + R"(","open":true,"exists":true,"ts":1})");
  EXPECT_EQ(base::dumpJson(obsidianVaultJSON(vaults[4])), R"({"id":"a0","name":"a","path":"/v/a","exists":false})");

  // The inputs stop at different checks: text that does not parse, a document that is no object,
  // and a "vaults" member that is an array or null.
  for (const char* broken : {"", "not json", "[]", R"({"vaults":[]})", R"({"vaults":null})"}) {
    EXPECT_TRUE(parseObsidianVaults(broken).empty()) << broken;
  }
}

TEST(Discovery, Candidates) {
  EXPECT_EQ(obsidianConfigCandidates("/c", "/h", "darwin"), std::vector<std::string>{"/c/obsidian/obsidian.json"});
  EXPECT_EQ(obsidianConfigCandidates("", "/h", "linux"),
            (std::vector<std::string>{"/h/.var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json",
                                      "/h/snap/obsidian/current/.config/obsidian/obsidian.json"}));
  EXPECT_TRUE(obsidianConfigCandidates("", "", "linux").empty());
  EXPECT_EQ(obsidianAppCandidates("darwin", "/h"),
            (std::vector<std::string>{"/Applications/Obsidian.app", "/h/Applications/Obsidian.app"}));
  EXPECT_EQ(obsidianAppCandidates("linux", "/h")[3], "/h/.local/share/flatpak/exports/bin/md.obsidian.Obsidian");

  // The literal is two backslashes, which must count as no folder, just like the unset variable
  // below; only ProgramFiles is left to give a path.
  base::env::set("LOCALAPPDATA", "\\\\");
  base::env::set("ProgramFiles", "/pf");
  base::env::unset("ProgramFiles(x86)");
  EXPECT_EQ(obsidianAppCandidates("windows", "/h"), std::vector<std::string>{"/pf/Obsidian/Obsidian.exe"});
  base::env::set("LOCALAPPDATA", "/local");
  EXPECT_EQ(obsidianAppCandidates("windows", "/h"),
            (std::vector<std::string>{"/local/Programs/Obsidian/Obsidian.exe", "/pf/Obsidian/Obsidian.exe"}));

  TempVault home;
  EXPECT_FALSE(obsidianAppInstalled("darwin", home.root));
  // Writing a file inside the bundle creates the Obsidian.app folder, and that folder is what the
  // lookup finds.
  home.put("Applications/Obsidian.app/Contents/Info.plist", "");
  EXPECT_TRUE(obsidianAppInstalled("darwin", home.root));
}

TEST(Discovery, FindsRegisteredVaultsOnce) {
  TempVault config;
  std::string saved = base::env::get("XDG_CONFIG_HOME");
  base::env::set("XDG_CONFIG_HOME", config.root);
  // The machine running the test may have Obsidian installed, so the result is compared with this
  // answer instead of a fixed value.
  bool appInstalled = obsidianAppInstalled(platform::osName(), platform::homeDir());

  auto none = findObsidianVaults();
  EXPECT_EQ(none.installed, appInstalled);
  EXPECT_TRUE(none.vaults.empty());

  config.put("obsidian/obsidian.json", R"({"vaults":{
    "a":{"path":"/Notes/Work/","ts":3},
    "b":{"path":"/notes/work","ts":7},
    "c":{"path":"/Notes/Home","ts":1}
  }})");
  // "a" and "b" name one folder in two spellings. "b" has the newer ts, 7 against 3, so it is
  // sorted first and its spelling is kept.
  auto found = findObsidianVaults();
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(pathsOf(found.vaults), (std::vector<std::string>{"/notes/work", "/Notes/Home"}));

  // The file can still be read, so the application counts as installed although no vault comes out
  // of it.
  config.put("obsidian/obsidian.json", "{broken");
  auto broken = findObsidianVaults();
  EXPECT_TRUE(broken.installed);
  EXPECT_TRUE(broken.vaults.empty());
  // A failed EXPECT does not end the test, so this line is reached after a failed check too.
  base::env::set("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace kavrino::vaultmcp
