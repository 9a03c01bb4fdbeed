/*
 * Runs the temporary-file code against a fake package service, a temporary folder per test and a
 * clock moved by hand. The fixture's setters change what the service answers and drop the cached
 * package, so the next call has to ask again. The tests then check file contents, modes, request
 * counts and what is left on disk, covering reuse, fallback, waiting after a failed fetch, pruning
 * and planted links.
 */
#include "agentenv/agent_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "agentenv/prompt_fakes_test.h"
#include "agentenv/system_prompt.h"

namespace kavrino::agentenv {
namespace agent_files_test {

using namespace testing_support;

// The handler built by service() captures this and reads files_ and failing_ under mu_, as the
// setters do. A service must therefore not outlive the fixture; the tests keep theirs as a local
// variable.
class AgentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches and remembered paths are process-wide, so without these two resets a test could
    // be served the files of the one before it.
    resetPromptCachesForTesting();
    resetAgentFilesForTesting();
    base::setClockForTesting(&clock_);
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer to it has to be dropped before
    // the fixture is destroyed.
    base::setClockForTesting(nullptr);
    resetPromptCachesForTesting();
    resetAgentFilesForTesting();
  }
  // A service whose package is the current value of files; status 500 while failing.
  FakeService service() {
    return FakeService([this](auto& w, auto&) {
      std::lock_guard lock(mu_);
      if (failing_) return reply(w, 500, "");
      base::Json doc = {{"version", "1"}, {"files", base::Json::object()}};
      for (const auto& [k, v] : files_) doc["files"][k] = v;
      reply(w, 200, base::dumpJson(doc));
    });
  }
  void setPackage(FileMap files) {
    std::lock_guard lock(mu_);
    files_ = std::move(files);
    resetPromptCachesForTesting();  // the next call sees the new package
  }
  void setFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
    // Without this a cached package could answer the next call, and the failure would go
    // unnoticed.
    resetPromptCachesForTesting();
  }

  ScopedTempDir tmp_;
  base::ManualClock clock_;
  std::mutex mu_;
  FileMap files_;
  bool failing_ = false;
};

// Uses lstat, so a link would report its own mode and not its target's. If the path is missing the
// struct stays zero, and a comparison with 0600 fails as it should.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(AgentFilesTest, RunbookComesFromThePackageOnceAndFallsBackWhenMissing) {
  FakeService svc = service();
  setPackage({{".claude/agents/roblox-tester.md", "---\nname: roblox-tester\n---\n# Served runbook\n"}});
  std::string path = writeRobloxTesterPromptToTemp("kavrino_k");
  EXPECT_EQ(path, tmp_ / "kavrino-roblox-tester-instructions.md");
  EXPECT_EQ(readWhole(path), "# Served runbook\n");
  EXPECT_EQ(modeOf(path), 0600u);

  // Reused while the file exists, without asking the service.
  setPackage({});
  // The package cache was just emptied by setPackage, so an unchanged count shows that the file
  // itself was reused and not merely a cached package.
  int before = svc.count("/edge/package");
  EXPECT_EQ(writeRobloxTesterPromptToTemp("kavrino_k"), path);
  EXPECT_EQ(svc.count("/edge/package"), before);

  // Gone: fetched again, and the package has none now, so the built-in runbook is used.
  std::filesystem::remove(path);
  EXPECT_EQ(writeRobloxTesterPromptToTemp("kavrino_k"), path);
  std::string builtIn = readWhole(path);
  EXPECT_TRUE(builtIn.starts_with("# Roblox Tester Agent\n"));
  // Pins the built-in runbook by its length in bytes; a change to kFallbackRunbook that alters its
  // size has to change this number too.
  EXPECT_EQ(builtIn.size(), 1879u);

  CleanupRobloxTesterPrompt();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The package is empty here, so the built-in runbook is written. The prompt reads the same either
// way, because the path does not depend on where the text came from.
TEST_F(AgentFilesTest, AgentsDefinitionPointsTheRunnerAtTheRunbook) {
  FakeService svc = service();
  std::string json = BuildAgentsJSON("kavrino_k");
  auto doc = base::parseJson(json);
  ASSERT_TRUE(doc) << json;
  const auto& agent = (*doc)["roblox-tester"];
  EXPECT_EQ(json.find("{\"roblox-tester\":{\"description\":"), 0u);  // compact, sorted keys
  EXPECT_EQ(agent["model"], "inherit");
  EXPECT_EQ(agent["tools"],
            base::Json::parse(R"(["Read","mcp__kavrino__kavrino_test_start_playtest",
              "mcp__kavrino__kavrino_test_stop_playtest","mcp__kavrino__kavrino_test_run_client_lua",
              "mcp__kavrino__kavrino_test_run_server_lua"])"));
  std::string prompt = agent["prompt"];
  EXPECT_TRUE(prompt.starts_with("You are the Roblox playtest runner. First read \"" +
                                 (tmp_ / "kavrino-roblox-tester-instructions.md") +
                                 "\" with the Read tool, then follow it exactly.\n- You are already"));
  EXPECT_TRUE(prompt.ends_with("list each step with PASS, FAIL, or BLOCKED and what you observed."));
}

// Each refused entry meets a different rule: one climbs out, one is absolute, one is not in
// cleaned form, and two hold a colon or a backslash. The "other" skill simply lies outside the
// prefix.
TEST_F(AgentFilesTest, PackageSkillFilesKeepOnlyPathsInsideTheFolder) {
  const std::string p = ".claude/skills/demo/";
  FileMap files = {
      {p + "SKILL.md", "---\nname: demo\n---\nUse it."},
      {p + "references/a.md", "a"},
      {p + "../escape.md", "x"},
      {p + "/abs.md", "x"},
      {p + "refs/./b.md", "x"},
      {p + "c:d.md", "x"},
      {p + "back\\slash.md", "x"},
      {".claude/skills/other/SKILL.md", "other"},
  };
  auto got = packageSkillFiles(files, p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (FileMap{{"SKILL.md", "---\nname: demo\n---\nUse it."}, {"references/a.md", "a"}}));
  EXPECT_FALSE(packageSkillFiles({{p + "SKILL.md", "---\nname: empty\n---\n  \n"}}, p));
  EXPECT_FALSE(packageSkillFiles({{p + "notes.md", "x"}}, p));
}

TEST_F(AgentFilesTest, PackageSkillsAreWrittenPrunedAndServedDuringBackoff) {
  FakeService svc = service();
  setPackage({
      {".claude/skills/level-design/SKILL.md", "---\nname: level\n---\nDesign levels."},
      {".claude/skills/level-design/refs/grid.md", "grid"},
      {".claude/skills/empty-one/SKILL.md", "---\nname: empty\n---\n"},
      {".claude/skills/Bad_Slug/SKILL.md", "bad"},
      {".claude/skills/roblox-vfx/SKILL.md", "---\nx: y\n---\nGuide body"},
      {".claude/skills/roblox-vfx/references/fire.md", "fire"},
  });
  std::string dir = packageSkillsDir();
  // Stands for a folder left by an earlier run: no slug in the package matches it, so pruning has
  // to delete it.
  std::filesystem::create_directories(dir + "/stale-skill");

  auto paths = writePackageSkillsToTemp("kavrino_k");
  // One of four skills remains: "empty-one" has no text after its front matter, "Bad_Slug" is not
  // a normalized slug, and "roblox-vfx" is reserved for the guide.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"level-design", dir + "/level-design/SKILL.md"}}));
  EXPECT_EQ(readWhole(dir + "/level-design/SKILL.md"), "---\nname: level\n---\nDesign levels.");
  EXPECT_EQ(readWhole(dir + "/level-design/refs/grid.md"), "grid");
  EXPECT_EQ(modeOf(dir + "/level-design/refs/grid.md"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/stale-skill"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/empty-one"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/roblox-vfx"));
  EXPECT_EQ(cachedPackageSkillPaths(), paths);

  // The guide folder is the roblox-vfx skill, with its front matter removed.
  std::string guide = writeVFXReferenceToTemp("kavrino_k");
  EXPECT_EQ(guide, vfxReferenceDir() + "/SKILL.md");
  EXPECT_EQ(readWhole(guide), "Guide body");
  EXPECT_EQ(readWhole(vfxReferenceDir() + "/references/fire.md"), "fire");

  // After a failed fetch both keep serving what was written, without a request for 60 s.
  setFailing(true);
  EXPECT_EQ(writeVFXReferenceToTemp("kavrino_k"), guide);
  EXPECT_EQ(writePackageSkillsToTemp("kavrino_k"), paths);
  // Taken after both calls have failed, because the guide and the skills each record their own
  // failure time.
  int failedFetches = svc.count("/edge/package");
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(writeVFXReferenceToTemp("kavrino_k"), guide);
  EXPECT_EQ(writePackageSkillsToTemp("kavrino_k"), paths);
  EXPECT_EQ(svc.count("/edge/package"), failedFetches);
  // Now 30 + 31 = 61 seconds after the failure, just past the 60 second wait. The guide asks
  // again, fails again and still returns its old path.
  clock_.advance(std::chrono::seconds(31));
  EXPECT_EQ(writeVFXReferenceToTemp("kavrino_k"), guide);
  EXPECT_GT(svc.count("/edge/package"), failedFetches);

  // A package without a guide removes the written one.
  setFailing(false);
  // The retry above started a new wait, so the clock has to pass another 60 seconds before the
  // empty package can be seen.
  clock_.advance(std::chrono::seconds(61));
  setPackage({});
  EXPECT_EQ(writeVFXReferenceToTemp("kavrino_k"), "");
  EXPECT_FALSE(std::filesystem::exists(vfxReferenceDir()));
}

TEST_F(AgentFilesTest, SkillFoldersNeverFollowAPlantedLink) {
  FakeService svc = service();
  setPackage({{".claude/skills/roblox-vfx/SKILL.md", "guide"}});
  ScopedTempDir elsewhere;  // becomes TMPDIR; the outer folder is the link's target
  // The victim folder lies outside the active temporary folder, so any file that turns up in it
  // must have come through a link.
  std::string victim = tmp_ / "victim";
  std::filesystem::create_directories(victim);
  std::filesystem::create_directory_symlink(victim, vfxReferenceDir());
  // Here the link is the guide folder itself, an entry of the temporary folder, so rebuilding
  // replaces it with a real folder.
  EXPECT_EQ(writeVFXReferenceToTemp("kavrino_k"), vfxReferenceDir() + "/SKILL.md");
  EXPECT_FALSE(std::filesystem::is_symlink(vfxReferenceDir()));
  EXPECT_TRUE(std::filesystem::is_empty(victim));

  // A link in place of the skills folder is refused rather than written through.
  std::filesystem::create_directory_symlink(victim, packageSkillsDir());
  // Here the link is the parent that skill folders are created in. Opening it fails, the skill has
  // no earlier path to fall back on, and the resulting map is empty.
  setPackage({{".claude/skills/demo/SKILL.md", "demo"}});
  EXPECT_TRUE(writePackageSkillsToTemp("kavrino_k").empty());
  EXPECT_TRUE(std::filesystem::is_empty(victim));
  // Removes the link itself, not the folder it points to.
  std::filesystem::remove(packageSkillsDir());
}

}  // namespace
}  // namespace kavrino::agentenv
