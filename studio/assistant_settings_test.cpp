/*
 * Checks the settings code at two levels: the document functions on strings, and the folder passes
 * on real files in a temporary directory. The directory test is one sequence in which each step
 * relies on the files left by the one before, so its steps cannot be reordered freely. It moves
 * through the statuses by adding, breaking and removing files, and compares contents to show which
 * files were touched.
 */
#include "studio/assistant_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kavrino::studio {
namespace assistant_settings_test {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is written and closed before chmod runs. The explicit
// chmod makes the mode exact whatever the umask.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(AssistantSettingsDocument, RewritesByteExactlyAndLeavesSwitchedOnFilesAlone) {
  struct Case {
    std::string in, want;
    bool changed;
  };
  std::vector<Case> cases = {
      // Sorted keys, two-space indent, numbers as written, the three escapes, a final LF.
      {R"({"z":1.50,"a":[1e3,-0.0,{}],"big":123456789012345678901234567890,"s":"<a&b>\u2028é\n"})",
       "{\n  \"a\": [\n    1e3,\n    -0.0,\n    {}\n  ],\n  \"big\": 123456789012345678901234567890,\n"
       "  \"mcp-server\": {\n    \"enabled\": true\n  },\n  \"s\": \"\\u003ca\\u0026b\\u003e\\u2028é\\n\",\n"
       "  \"z\": 1.50\n}\n",
       true},
      {R"({"mcp-server":true})", "{\n  \"mcp-server\": {\n    \"enabled\": true\n  }\n}\n", true},
      {R"({"mcp-server":{"enabled":"true","port":7,"e":[]}})",
       "{\n  \"mcp-server\": {\n    \"e\": [],\n    \"enabled\": true,\n    \"port\": 7\n  }\n}\n", true},
      {"{ \"mcp-server\" : {\"enabled\": true}, \"b\":1.0 }", "{ \"mcp-server\" : {\"enabled\": true}, \"b\":1.0 }", false},
  };
  for (const auto& c : cases) {
    auto got = patchAssistantSettingsDocument(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->document, c.want) << c.in;
    EXPECT_EQ(got->changed, c.changed) << c.in;
  }
  // The empty text and the lone brace fail in the parser; the other three are valid JSON and fail
  // only because their root is not an object.
  for (std::string bad : {"", "[1]", "null", "{", "\"x\""}) {
    EXPECT_FALSE(patchAssistantSettingsDocument(bad).has_value()) << bad;
    EXPECT_FALSE(assistantSettingsMCPServerEnabled(bad).has_value()) << bad;
  }
  EXPECT_EQ(patchAssistantSettingsDocument("null").error().text(), "assistant settings root must be a JSON object");
}

class AssistantSettingsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/assistant-settings-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string p(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(AssistantSettingsDirTest, PassesCountOnlySettingsFilesAndReportStatuses) {
  EXPECT_EQ(inspectStudioMCPServerSettingsAtDir(dir_ + "/missing").status, "no_settings");
  EXPECT_EQ(enableStudioMCPServerSettingsAtDir(dir_).status, "no_settings");
  EXPECT_EQ(inspectStudioMCPServerSettingsAtDir("  ").status, "unsupported");

  // One entry for each outcome: switched on with an upper-case extension, switched off with its
  // own mode, valid JSON with the wrong root, a name with another last extension, and a directory
  // named like a settings file.
  put(p("on.JSON"), R"({"mcp-server":{"enabled":true}})");
  put(p("off.json"), R"({"x":1})", 0640);
  put(p("broken.json"), "[1,2]");
  put(p("notes.json.bak"), "{}");
  ::mkdir(p("sub.json").c_str(), 0755);
  put(p("sub.json/inner.json"), "{}");

  auto inspected = inspectStudioMCPServerSettingsAtDir(dir_);
  // One enabled, one disabled and one failed file add up to "partial".
  EXPECT_EQ(inspected.status, "partial");
  EXPECT_EQ(inspected.enabledFiles, std::vector<std::string>{p("on.JSON")});
  EXPECT_EQ(inspected.disabledFiles, std::vector<std::string>{p("off.json")});
  EXPECT_EQ(inspected.failedFiles, std::vector<std::string>{p("broken.json")});

  std::string onBefore = slurp(p("on.JSON"));
  auto enabled = enableStudioMCPServerSettingsAtDir(dir_);
  EXPECT_EQ(enabled.status, "partial");
  EXPECT_EQ(enabled.updatedFiles, std::vector<std::string>{p("off.json")});
  EXPECT_EQ(enabled.unchangedFiles, std::vector<std::string>{p("on.JSON")});
  EXPECT_EQ(enabled.failedFiles, std::vector<std::string>{p("broken.json")});
  EXPECT_EQ(slurp(p("on.JSON")), onBefore);
  EXPECT_EQ(slurp(p("off.json")), "{\n  \"mcp-server\": {\n    \"enabled\": true\n  },\n  \"x\": 1\n}\n");
  EXPECT_EQ(slurp(p("broken.json")), "[1,2]");
  struct stat st {};
  ::stat(p("off.json").c_str(), &st);
  // The rewrite replaces the file with a new one, so 0640 survives only if the mode was copied
  // over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(slurp(p("sub.json/inner.json")), "{}");

  ::unlink(p("broken.json").c_str());
  // off.json was switched on by the earlier pass, so once the broken file is gone there is nothing
  // left to change or to fail.
  EXPECT_EQ(enableStudioMCPServerSettingsAtDir(dir_).status, "already_enabled");
  EXPECT_EQ(inspectStudioMCPServerSettingsAtDir(dir_).status, "already_enabled");

  // An array root makes the only remaining settings file unreadable as settings, so both passes
  // have a failure and no success.
  put(p("only.json"), "[]");
  ::unlink(p("on.JSON").c_str());
  ::unlink(p("off.json").c_str());
  EXPECT_EQ(inspectStudioMCPServerSettingsAtDir(dir_).status, "failed");
  EXPECT_EQ(enableStudioMCPServerSettingsAtDir(dir_).status, "failed");
  // An empty object is valid and merely off: inspecting reports that, and enabling then updates
  // it.
  put(p("only.json"), "{}");
  EXPECT_EQ(inspectStudioMCPServerSettingsAtDir(dir_).status, "not_enabled");
  EXPECT_EQ(enableStudioMCPServerSettingsAtDir(dir_).status, "enabled");
}

}  // namespace assistant_settings_test
}  // namespace kavrino::studio
