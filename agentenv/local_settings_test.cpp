/*
 * Checks the desktop settings file on a real disk: what a missing or malformed one reads as, and
 * the exact text, member order, modes and folder contents after a write. The fixture points
 * XDG_CONFIG_HOME at a fresh temporary folder before it asks for the path, so each case starts
 * without a settings file and leaves the user's own alone.
 */
#include "agentenv/local_settings.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"

namespace kavrino::agentenv {
namespace local_settings_test {

class DesktopSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-settings-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Kept as an optional so that TearDown can tell a variable that was unset from one that was
    // set, and restore either state.
    saved_ = base::env::lookup("XDG_CONFIG_HOME");
    base::env::set("XDG_CONFIG_HOME", root_ + "/config");
    // Asked for only after the variable is changed; asked for earlier, the path would lie in the
    // real configuration folder.
    path_ = kavrinoLocalSettingsPath();
  }
  void TearDown() override {
    if (saved_) base::env::set("XDG_CONFIG_HOME", *saved_);
    else base::env::unset("XDG_CONFIG_HOME");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> out;
    DIR* d = ::opendir((root_ + "/config/kavrino").c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) out.push_back(e->d_name);
    ::closedir(d);
    // readdir promises no order. Sorted, "desktop-settings.json" comes before its longer
    // ".corrupt-" copy, so a test can rely on entries[1] being the copy.
    std::sort(out.begin(), out.end());
    return out;
  }
  mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file-type bits so that the result compares directly with a value such as 0600.
    return st.st_mode & 0777;
  }
  std::string root_, path_;
  std::optional<std::string> saved_;
};

TEST_F(DesktopSettingsFile, MissingFileReadsEmptyAndFirstWriteMakesAPrivateFolder) {
  EXPECT_EQ(path_, root_ + "/config/kavrino/desktop-settings.json");
  auto none = readDesktopLocalSettings();
  // Tests whether the optional holds a value: the member is absent, which differs from a stored
  // false.
  EXPECT_FALSE(none.addKavrinoMCPServer);
  ASSERT_TRUE(setAddKavrinoMCPServerEnabled(false));
  EXPECT_EQ(mode(root_ + "/config/kavrino"), 0700u);
  EXPECT_EQ(*base::readFile(path_), "{\n  \"add_kavrino_mcp_server\": false\n}");
}

TEST_F(DesktopSettingsFile, SettersKeepTheKnownMembersInOrderAndDropOthers) {
  ASSERT_TRUE(base::makeDirs(root_ + "/config/kavrino", 0755));
  // The seed has an unknown member, another member order and mode 0644, so the rewrite must
  // visibly change all three.
  ASSERT_TRUE(base::atomicWriteFile(path_, R"({"extra":1,"mcp_servers":[{"name":"a<b>&c"}],"render_style":{"style":"toon"}})",
                                    {.mode = 0644}));
  ASSERT_TRUE(setAddKavrinoMCPServerEnabled(true));
  EXPECT_EQ(*base::readFile(path_),
            "{\n  \"add_kavrino_mcp_server\": true,\n  \"render_style\": {\n    \"style\": \"toon\"\n  },\n"
            "  \"mcp_servers\": [\n    {\n      \"name\": \"a\\u003cb\\u003e\\u0026c\"\n    }\n  ]\n}");
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"desktop-settings.json"});  // no temporary file left
  auto back = readDesktopLocalSettings();
  EXPECT_EQ(back.mcpServers.at(0)["name"], "a<b>&c");
}

TEST_F(DesktopSettingsFile, MalformedFileIsKeptAsideBeforeTheNextWrite) {
  ASSERT_TRUE(base::makeDirs(root_ + "/config/kavrino", 0700));
  // The trailing comma and missing brace make this invalid JSON, yet the server's name is still
  // legible, which is why the copy must match it byte for byte.
  ASSERT_TRUE(base::atomicWriteFile(path_, R"({"mcp_servers":[{"name":"mine"}],)"));
  EXPECT_TRUE(readDesktopLocalSettings().mcpServers.empty());
  ASSERT_TRUE(setAddKavrinoMCPServerEnabled(true));
  auto entries = folderEntries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[1].starts_with("desktop-settings.json.corrupt-")) << entries[1];
  std::string copy = root_ + "/config/kavrino/" + entries[1];
  EXPECT_EQ(*base::readFile(copy), R"({"mcp_servers":[{"name":"mine"}],)");
  EXPECT_EQ(mode(copy), 0600u);
  EXPECT_EQ(readDesktopLocalSettings().addKavrinoMCPServer, std::optional<bool>(true));
}

TEST_F(DesktopSettingsFile, WriteFailureLeavesNoTemporaryFile) {
  ASSERT_TRUE(base::makeDirs(path_, 0700));  // a folder where the file belongs: the rename fails
  EXPECT_FALSE(setAddKavrinoMCPServerEnabled(true));
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"desktop-settings.json"});
}

}  // namespace local_settings_test
}  // namespace kavrino::agentenv
