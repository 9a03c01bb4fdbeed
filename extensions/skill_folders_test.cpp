/*
 * Runs the skill folder code against a real temporary directory and checks what is on disk
 * afterwards: contents, modes, modification times and which entries are left. The fixture points
 * KAVRINO_USERDATA at that directory, so sets land in userdata/skills under their fingerprint, and
 * it resets the skill set registry around each test. Sets are built by hand with chosen
 * fingerprints, which lets two different contents meet in one folder. The last tests cover the
 * prompt section that lists the skills with their files.
 */
#include "extensions/skill_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "extensions/skills_prompt.h"

namespace kavrino::extensions {
namespace {

namespace fs = std::filesystem;

class SkillFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kavrino-skillfolders-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::env::set("KAVRINO_USERDATA", (dir_ / "userdata").string());
    resetUserSkillSetsForTesting();
  }
  void TearDown() override {
    // The registry and the environment variable belong to the whole process, so both are put back
    // before the folder is deleted; otherwise the next test would see this one's state.
    resetUserSkillSetsForTesting();
    base::env::unset("KAVRINO_USERDATA");
    fs::remove_all(dir_);
  }

  // Only "level-design" gets a name that differs from its slug, so a test can tell which of the
  // two was reported.
  static userSkill skill(const std::string& slug, std::map<std::string, std::string> files, bool builtin = false) {
    userSkill s;
    s.slug = slug;
    s.name = slug == "level-design" ? "Level design" : slug;
    s.description = slug == "level-design" ? "Use for maps" : "";
    s.files = std::move(files);
    s.builtin = builtin;
    return s;
  }
  // The fingerprint is whatever the caller passes and isn't derived from the skills. The default
  // of 64 times "a" has the accepted form.
  static SkillSetPtr makeSet(std::vector<userSkill> skills, std::string fp = std::string(64, 'a')) {
    auto set = std::make_shared<userSkillSet>();
    set->Fingerprint = std::move(fp);
    set->Skills = std::move(skills);
    return set;
  }
  fs::path setDir(const std::string& fp = std::string(64, 'a')) const { return dir_ / "userdata" / "skills" / fp; }
  static struct timespec mtimeOf(const fs::path& p) {
    struct stat st {};
    // Uses lstat so that a link in place of the file would show its own time, not its target's.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
  }
  static constexpr time_t kOld = 1000000000;
  static void ageFile(const fs::path& p) {
    // Sets access and modification time to a fixed second long past, so a later write shows up as
    // a different tv_sec without any waiting.
    struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  fs::path dir_;
};

TEST_F(SkillFoldersTest, WritesEachSkillOnceAndOnlyWhatChanged) {
  auto set = makeSet({skill("level-design", {{"SKILL.md", "main"}, {"references/a.md", "a"}}),
                      skill("lua-style", {{"SKILL.md", "lua"}})});
  auto [written, err] = materializeUserSkillSet(set, std::nullopt);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(written, (WrittenSkills{{"level-design", (setDir() / "level-design" / "SKILL.md").string()},
                                    {"lua-style", (setDir() / "lua-style" / "SKILL.md").string()}}));
  struct stat st {};
  ASSERT_EQ(::stat((setDir() / "level-design" / "references").c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask still applies to the requested modes: with 022 the folder stays 0755, with 077 it
  // becomes 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  ASSERT_EQ(::stat((setDir() / "lua-style" / "SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);

  // Old times on every file: a rewrite would give a file the current time.
  auto level = setDir() / "level-design" / "SKILL.md";
  auto lua = setDir() / "lua-style" / "SKILL.md";
  for (const auto& p : {level, lua, setDir() / "level-design" / "references" / "a.md"}) ageFile(p);
  ASSERT_FALSE(materializeUserSkillSet(set, std::nullopt).second);
  EXPECT_EQ(mtimeOf(level).tv_sec, kOld);
  EXPECT_EQ(mtimeOf(lua).tv_sec, kOld);

  // Same fingerprint, but one reference file of "level-design" differs. The whole skill folder is
  // rebuilt, so its unchanged SKILL.md gets a new time too, while "lua-style" keeps the old one.
  auto changed = makeSet({skill("level-design", {{"SKILL.md", "main"}, {"references/a.md", "a2"}}),
                          skill("lua-style", {{"SKILL.md", "lua"}})});
  ASSERT_FALSE(materializeUserSkillSet(changed, std::nullopt).second);
  EXPECT_NE(mtimeOf(level).tv_sec, kOld);
  EXPECT_EQ(mtimeOf(lua).tv_sec, kOld);
  std::ifstream in(setDir() / "level-design" / "references" / "a.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a2");
}

TEST_F(SkillFoldersTest, StrayEntriesGoPackageServedAndLocalBuiltinsStay) {
  auto set = makeSet({skill("mine", {{"SKILL.md", "m"}}), skill("served", {{"SKILL.md", "s"}}, true),
                      skill("roblox-vfx", {{"SKILL.md", "v"}}, true)});
  // "stray" and "loose.md" belong to no skill and must go. "served" names a skill of the set, so
  // its folder stays although nothing is written into it.
  fs::create_directories(setDir() / "stray");
  fs::create_directories(setDir() / "served");
  std::ofstream(setDir() / "loose.md") << "x";
  std::map<std::string, std::string> package{{"served", "/pkg/served/SKILL.md"}};
  auto [written, err] = materializeUserSkillSet(set, package);
  ASSERT_FALSE(err);
  // Only "mine" is written: "served" has a package path, and the third skill is one of the
  // system's own built-ins.
  EXPECT_EQ(written.size(), 1u);
  EXPECT_FALSE(fs::exists(setDir() / "stray"));
  EXPECT_FALSE(fs::exists(setDir() / "loose.md"));
  EXPECT_TRUE(fs::exists(setDir() / "served"));
  EXPECT_FALSE(fs::exists(setDir() / "roblox-vfx"));

  // Only package-served and the system's own built-ins: no folder at all.
  std::string other(64, 'b');
  auto none = makeSet({skill("served", {{"SKILL.md", "s"}}, true), skill("roblox-playtest", {{"SKILL.md", "p"}}, true)},
                      other);
  // With no skill to write, the call returns before it opens anything, so the set folder is never
  // made.
  EXPECT_TRUE(materializeUserSkillSet(none, package).first.empty());
  EXPECT_FALSE(fs::exists(setDir(other)));
  auto local = makeSet({skill("roblox-vfx", {{"SKILL.md", "v"}}, true)}, other);
  ensureUserSkillSetOnDisk(local);
  EXPECT_FALSE(fs::exists(setDir(other)));
  // Skills that were not due for writing don't count as failures.
  EXPECT_TRUE(failedSkills(local).first.empty());
}

// The skills root is a link to another folder. Opening it must fail before any skill is handled,
// so every skill of the set is recorded as failed and the link's target stays empty.
TEST_F(SkillFoldersTest, LinkedSkillsRootFailsEverySkillAndWritesNothingOutside) {
  fs::create_directories(dir_ / "userdata");
  fs::create_directories(dir_ / "victim");
  fs::create_directory_symlink(dir_ / "victim", dir_ / "userdata" / "skills");
  auto set = makeSet({skill("level-design", {{"SKILL.md", "m"}}), skill("lua-style", {{"SKILL.md", "l"}})});
  ensureUserSkillSetOnDisk(set);
  auto [names, reason] = failedSkills(set);
  // The record lists display names in the order of the set, hence "Level design" and not its slug.
  EXPECT_EQ(names, (std::vector<std::string>{"Level design", "lua-style"}));
  EXPECT_EQ(reason, "skills path \"skills\" is a link or not a folder");
  EXPECT_TRUE(fs::is_empty(dir_ / "victim"));
  // The prompt section leaves out what could not be written.
  EXPECT_EQ(userSkillsPromptAdditions("", set), "");

  // Once the root is sound again, the next write clears the record.
  fs::remove(dir_ / "userdata" / "skills");
  ensureUserSkillSetOnDisk(set);
  EXPECT_TRUE(failedSkills(set).first.empty());
  EXPECT_TRUE(failedSkills(set).second.empty());
}

TEST_F(SkillFoldersTest, MalformedFingerprintsAreNeitherWrittenNorRemoved) {
  // One digit short, one upper-case letter, and a path climbing out of the root. The last is 64
  // characters long as well, so a check of the length alone would let it through.
  for (std::string fp : {std::string(63, 'a'), std::string(63, 'a') + "A", std::string("../") + std::string(61, 'a')}) {
    auto set = makeSet({skill("a", {{"SKILL.md", "m"}})}, fp);
    auto [written, err] = materializeUserSkillSet(set, std::nullopt);
    EXPECT_TRUE(written.empty()) << fp;
    EXPECT_FALSE(err) << fp;
  }
  EXPECT_FALSE(fs::exists(dir_ / "userdata" / "skills"));
  fs::create_directories(dir_ / "userdata" / "skills" / (std::string(63, 'a') + "A"));
  // Refusing reports success, so the folder still being there is what shows that nothing was
  // removed.
  EXPECT_TRUE(removeSkillSetDir((dir_ / "userdata" / "skills").string(), std::string(63, 'a') + "A"));
  EXPECT_TRUE(fs::exists(dir_ / "userdata" / "skills" / (std::string(63, 'a') + "A")));
}

// Two threads write equal sets with the same fingerprint. Each set has 20 skills of 6 files with
// 4000 bytes each, 480,000 bytes in all, which gives the writers time to overlap.
TEST_F(SkillFoldersTest, ConcurrentWritersOfOneSetBothSucceed) {
  std::vector<userSkill> skills;
  for (int i = 0; i < 20; ++i) {
    std::map<std::string, std::string> files{{"SKILL.md", std::string(4000, 'm')}};
    for (int r = 0; r < 5; ++r) files["references/r" + std::to_string(r) + ".md"] = std::string(4000, 'r');
    skills.push_back(skill("s" + std::to_string(i), files));
  }
  for (int round = 0; round < 5; ++round) {
    // Each round uses another digit for the fingerprint, so both threads start with a folder that
    // doesn't exist yet.
    std::string fp(64, static_cast<char>('0' + round));
    auto a = makeSet(skills, fp);
    auto b = makeSet(skills, fp);
    std::thread ta([&] { ensureUserSkillSetOnDisk(a); });
    std::thread tb([&] { ensureUserSkillSetOnDisk(b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(failedSkills(a).first.empty()) << failedSkills(a).second;
    EXPECT_TRUE(failedSkills(b).first.empty()) << failedSkills(b).second;
  }
}

TEST(SkillsPromptSection, ListsEachSkillWithItsFile) {
  const std::string intro =
      "\n\n## Skills\nThe user enabled these skills: instructions for how certain work should be done in their games. "
      "Each line gives a skill's name, when it applies, and its SKILL.md file. Before work a skill's description "
      "covers, read that SKILL.md and follow it; files it links, such as references/, are in the same folder. Don't "
      "read skills that don't apply to the task.";
  EXPECT_EQ(skillsPromptAdditions({}), "");
  // The three lines cover the variants. A name that differs from the slug is followed by the slug
  // in brackets, an equal one stands alone, and an empty one is replaced by the slug. A missing
  // description gets a stock phrase, and quotes in a path are escaped.
  EXPECT_EQ(skillsPromptAdditions({{"level-design", "Level design", "Use for maps", "/u/s/f/level-design/SKILL.md"},
                                   {"lua", "lua", "", "/u/\"q\"/SKILL.md"},
                                   {"x", "", "d", "/x"}}),
            intro + "\n- Level design (level-design): Use for maps File: \"/u/s/f/level-design/SKILL.md\"" +
                "\n- lua: No description. File: \"/u/\\\"q\\\"/SKILL.md\"" + "\n- x: d File: \"/x\"");
}

TEST_F(SkillFoldersTest, PromptSectionOfOnlyTheSystemsBuiltinsIsEmpty) {
  // Built-ins of the system's own kind get no line, and without any line the heading is left out
  // too. A null set gives the same empty text.
  auto set = makeSet({skill("roblox-vfx", {{"SKILL.md", "v"}}, true), skill("roblox-playtest", {}, true)});
  EXPECT_EQ(userSkillsPromptAdditions("", set), "");
  EXPECT_EQ(userSkillsPromptAdditions("", nullptr), "");
  auto mine = makeSet({skill("level-design", {{"SKILL.md", "m"}})});
  // Twelve characters are two line breaks, the nine of the heading and one more line break.
  EXPECT_EQ(userSkillsPromptAdditions("", mine).substr(0, 12), "\n\n## Skills\n");
  EXPECT_NE(userSkillsPromptAdditions("", mine).find((setDir() / "level-design" / "SKILL.md").string()),
            std::string::npos);
}

}  // namespace
}  // namespace kavrino::extensions
