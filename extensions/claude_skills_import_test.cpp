/*
 * Builds real skill trees in a temporary folder, points HOME and CLAUDE_CONFIG_DIR at them, and
 * checks what readClaudeSkills replies for the folders that claudeSkillsImportDirs picks. The
 * fixture sets up that folder and puts both variables back afterwards. Its static helpers turn the
 * reply's JSON lists into maps and vectors, so a test can compare a whole result at once and an
 * unexpected extra line fails it too. The tests cover which files are taken and why others are
 * not, the count limits, and the choice of source folders.
 */
#include "extensions/claude_skills_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/env.h"

namespace kavrino::extensions {
namespace {

namespace fs = std::filesystem;
using base::Json;

class ClaudeSkillsImportTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kavrino-skillimport-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary folder may itself lie behind a link, as /tmp does on macOS. The tests compare
    // path strings, so they start from the resolved path.
    dir_ = fs::canonical(tmpl);
    // Both old values are saved before either variable changes. The optional keeps "was not set"
    // apart from "was set to an empty string".
    oldHome_ = base::env::lookup("HOME");
    oldConfig_ = base::env::lookup("CLAUDE_CONFIG_DIR");
    // With HOME redirected, the results do not depend on the skills of whoever runs the tests.
    base::env::set("HOME", (dir_ / "home").string());
    base::env::unset("CLAUDE_CONFIG_DIR");
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    restore("HOME", oldHome_);
    restore("CLAUDE_CONFIG_DIR", oldConfig_);
    fs::remove_all(dir_);
  }
  // A variable that was unset before the test is removed again instead of being left as an empty
  // string.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) base::env::set(name, *value);
    else base::env::unset(name);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next step reads it.
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path userSkills() const { return dir_ / "home" / ".claude" / "skills"; }

  // The reply's skill and skipped lines by folder name.
  static std::map<std::string, Json> byFolder(const Json& list) {
    // Two lines with the same folder name would collapse into the last one, so this suits replies
    // with a single source. The map also sorts by name, which frees the comparisons from the order
    // of the reply.
    std::map<std::string, Json> out;
    for (const auto& item : list) out[item["folder"].get<std::string>()] = item;
    return out;
  }
  static std::vector<std::string> entryPaths(const Json& candidate) {
    std::vector<std::string> out;
    for (const auto& e : candidate["entries"]) out.push_back(e["path"].get<std::string>());
    return out;
  }
  static std::map<std::string, std::string> leftOut(const Json& candidate) {
    std::map<std::string, std::string> out;
    // The reply omits left_out when nothing was left out; that gives an empty map here.
    if (candidate.contains("left_out")) {
      for (const auto& l : candidate["left_out"]) out[l["path"].get<std::string>()] = l["reason"].get<std::string>();
    }
    return out;
  }

  fs::path dir_;
  std::optional<std::string> oldHome_, oldConfig_;
};

// This header is 31 bytes long; the size tests below subtract it to reach an exact file size.
const std::string kHeader = "---\nname: s\ndescription: d\n---\n";

TEST_F(ClaudeSkillsImportTest, OffersSkillsAndSaysWhyTheRestIsLeftOut) {
  fs::path s = userSkills();
  write(s / "plain" / "SKILL.md", kHeader + "body");
  write(s / "plain" / "run.py", "print(1)");
  write(s / "plain" / "references" / "b.md", "b");
  write(s / "plain" / "a.md", "a");
  write(s / "plain" / "docs" / "c.md", "c");
  write(s / "plain" / "docs" / "SKILL.md", "nested");
  // Folders a, b and c are three levels, the deepest that is read. The fourth level, d, is
  // reported as a folder, so deeper.md never shows up by name.
  write(s / "plain" / "a" / "b" / "c" / "deep.md", "ok at depth 3");
  write(s / "plain" / "a" / "b" / "c" / "d" / "deeper.md", "never examined");
  write(dir_ / "outside.md", "secret");
  // One link leaves the skills folder and is refused; the next stays inside it and is offered like
  // an ordinary file.
  fs::create_symlink(dir_ / "outside.md", s / "plain" / "leak.md");
  fs::create_symlink(s / "plain" / "a.md", s / "plain" / "inside.md");
  write(s / "lower" / "skill.md", kHeader);
  // A byte order mark before the header is accepted, and a description without a name is enough.
  write(s / "bom" / "SKILL.md", "\xEF\xBB\xBF---\ndescription: only\n---\n");
  // 31 header bytes plus 32737 fill bytes make 32768, the largest size accepted; the next file has
  // one byte more and is refused.
  write(s / "exact" / "SKILL.md", kHeader + std::string(32768 - kHeader.size(), 'x'));
  write(s / "over" / "SKILL.md", kHeader + std::string(32769 - kHeader.size(), 'x'));
  // The NUL is added as a counted string, because a plain literal would end at it and append
  // nothing.
  write(s / "nul" / "SKILL.md", kHeader + std::string(1, '\0'));
  write(s / "blank" / "SKILL.md", " \n");
  write(s / "noheader" / "SKILL.md", "# just text");
  fs::create_directories(s / "empty");
  write(s / "loose.md", "x");
  // This file and the .hidden folder are expected in neither list, unlike loose.md, which gets a
  // reason.
  write(s / "notes.txt", "x");
  write(s / ".hidden" / "SKILL.md", kHeader);
  fs::create_directories(dir_ / "elsewhere");
  write(dir_ / "elsewhere" / "SKILL.md", kHeader);
  fs::create_directory_symlink(dir_ / "elsewhere", s / "linked-out");
  fs::create_directory_symlink(s / "plain", s / "linked-in");
  write(s / "refs" / "SKILL.md", kHeader);
  // Seven references, a to g: the first five are taken, and f and g are left out.
  for (char c = 'a'; c <= 'g'; ++c) write(s / "refs" / "references" / (std::string(1, c) + ".md"), std::string(1, c));
  write(s / "big" / "SKILL.md", kHeader);
  // 70000 bytes exceed the 65536 allowed for references, but the small file after it must still be
  // taken.
  write(s / "big" / "references" / "a.md", std::string(70000, 'a'));
  write(s / "big" / "references" / "b.md", "small");
  write(s / "fifo" / "SKILL.md", kHeader);
  fs::create_directories(s / "fifo" / "references");
  // Opening a FIFO for reading blocks until a writer appears, so a mistake here would show as a
  // hanging test.
  ASSERT_EQ(::mkfifo((s / "fifo" / "references" / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((s / "fifo-main").c_str(), 0600), 0);
  fs::create_directories(s / "fifo-skill");
  ASSERT_EQ(::mkfifo((s / "fifo-skill" / "SKILL.md").c_str(), 0600), 0);

  Json got = readClaudeSkills(claudeSkillsImportDirs(""));
  EXPECT_EQ(got["success"], true);
  // Without CLAUDE_CONFIG_DIR both user paths are the same folder: one source.
  ASSERT_EQ(got["sources"].size(), 1u) << got["sources"].dump();
  EXPECT_EQ(got["sources"][0], (Json{{"scope", "user"}, {"path", s.string()}, {"found", true}}));

  auto skills = byFolder(got["skills"]);
  auto skipped = byFolder(got["skipped"]);
  std::vector<std::string> offered;
  for (const auto& [name, c] : skills) offered.push_back(name);
  EXPECT_EQ(offered, (std::vector<std::string>{"big", "bom", "exact", "fifo", "linked-in", "lower", "plain", "refs"}));

  // The expected order is the main file, then the references folder, then shallower files before
  // deeper ones. The five references just fill the limit, and the refused leak.md does not use up
  // a place.
  EXPECT_EQ(entryPaths(skills["plain"]),
            (std::vector<std::string>{"plain/SKILL.md", "plain/references/b.md", "plain/a.md", "plain/inside.md",
                                      "plain/docs/c.md", "plain/a/b/c/deep.md"}));
  EXPECT_EQ(leftOut(skills["plain"]), (std::map<std::string, std::string>{
                                          {"run.py", "not Markdown"},
                                          {"docs/SKILL.md", "another skill's SKILL.md"},
                                          {"a/b/c/d/", "folder too deep"},
                                          {"leak.md", "link outside the skills folder"},
                                      }));
  EXPECT_EQ(entryPaths(skills["lower"]), std::vector<std::string>{"lower/SKILL.md"});
  EXPECT_EQ(skills["exact"]["entries"][0]["text"].get<std::string>().size(), 32768u);
  // The mark is tolerated when the header is read, yet stays in the returned text.
  EXPECT_EQ(skills["bom"]["entries"][0]["text"].get<std::string>().substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_FALSE(skills["lower"].contains("left_out"));

  EXPECT_EQ(entryPaths(skills["refs"]).size(), 6u);
  EXPECT_EQ(leftOut(skills["refs"]), (std::map<std::string, std::string>{
                                         {"references/f.md", "over the 5 reference files a skill can have"},
                                         {"references/g.md", "over the 5 reference files a skill can have"},
                                     }));
  EXPECT_EQ(entryPaths(skills["big"]), (std::vector<std::string>{"big/SKILL.md", "big/references/b.md"}));
  EXPECT_EQ(leftOut(skills["big"]),
            (std::map<std::string, std::string>{
                {"references/a.md", "over the 64 KB of reference files a skill can have"}}));
  // A FIFO is never opened for reading: the walk passes it over, and as the main file it
  // is named.
  EXPECT_EQ(entryPaths(skills["fifo"]), std::vector<std::string>{"fifo/SKILL.md"});
  EXPECT_FALSE(skills["fifo"].contains("left_out"));

  std::map<std::string, std::string> reasons;
  for (const auto& [name, line] : skipped) reasons[name] = line["reason"].get<std::string>();
  // Comparing the whole map also proves that notes.txt, .hidden and fifo-main are passed over
  // without a line.
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"over", "Its SKILL.md is over 32 KB."},
                         {"nul", "Its SKILL.md is not text."},
                         {"blank", "Its SKILL.md is empty."},
                         {"noheader", "Its SKILL.md has no name or description header, so it isn't a Claude skill."},
                         {"empty", "It has no SKILL.md, so it isn't a skill."},
                         {"loose.md", "It is a loose file, not a skill folder with a SKILL.md."},
                         {"linked-out", "It is a link to a folder outside the skills folder."},
                         {"fifo-skill", "Its SKILL.md is not a regular file."},
                     }));
}

TEST_F(ClaudeSkillsImportTest, ReadsTwoHundredSkillFoldersAndTwoHundredEntriesEach) {
  fs::path s = userSkills();
  // Zero-padded names sort in number order, so the folder past the limit of 200 is s200.
  for (int i = 0; i < 201; ++i) write(s / fmt::format("s{:03}", i) / "SKILL.md", kHeader);
  for (int i = 0; i < 210; ++i) write(s / "s000" / fmt::format("f{:03}.txt", i), "x");
  Json got = readClaudeSkills(claudeSkillsImportDirs(""));
  EXPECT_EQ(got["skills"].size(), 200u);
  ASSERT_EQ(got["skipped"].size(), 1u);
  EXPECT_EQ(got["skipped"][0], (Json{{"scope", "user"}, {"folder", "s200"},
                                     {"reason", "Only the first 200 skill folders are read."}}));
  // This reference points into got and must not be used once got is assigned again below.
  const Json& first = got["skills"][0];
  ASSERT_EQ(first["left_out"].size(), 40u);  // 199 "not Markdown" lines, cut to 40
  EXPECT_EQ(first["left_out"][39]["reason"], "not Markdown");

  // Fewer than 40 left out: the cut is named.
  fs::remove_all(s);
  write(s / "one" / "SKILL.md", kHeader);
  for (int i = 0; i < 210; ++i) write(s / "one" / fmt::format("f{:03}.md", i), "x");
  got = readClaudeSkills(claudeSkillsImportDirs(""));
  const Json& one = got["skills"][0];
  // The main file plus five references.
  EXPECT_EQ(one["entries"].size(), 6u);
  auto left = leftOut(one);
  // This line speaks for the folder as a whole, so its path is a placeholder. If it were missing,
  // the lookup would give an empty string and the comparison would fail.
  EXPECT_EQ(left["\xE2\x80\xA6"], "the folder has too many files; only the first 200 were looked at");
}

TEST_F(ClaudeSkillsImportTest, SourcesFollowConfigHomeAndProjectRules) {
  fs::path config = dir_ / "config";
  write(config / "skills" / "c" / "SKILL.md", kHeader);
  // The spaces around the value must be trimmed before it is used as a path.
  base::env::set("CLAUDE_CONFIG_DIR", " " + config.string() + " ");
  fs::path project = dir_ / "project";
  fs::create_directories(project / ".claude");
  // A project skills folder that links to the user's is listed but read once; one that
  // links to the settings folder itself is refused.
  fs::create_directories(userSkills());
  fs::create_directory_symlink(userSkills(), project / ".claude" / "skills");
  fs::path other = dir_ / "other";
  fs::create_directories(other / ".claude");
  fs::create_directory_symlink(config, other / ".claude" / "skills");

  struct Case {
    std::string projectDir;
    std::vector<std::string> sources;
    // How many skipped lines must carry the settings folder reason.
    size_t settingsRefusals;
  } cases[] = {
      {"", {config.string() + "/skills", userSkills().string()}, 0},
      {"relative/path", {config.string() + "/skills", userSkills().string()}, 0},
      {project.string() + "/", {config.string() + "/skills", userSkills().string(), (project / ".claude/skills").string()}, 0},
      {other.string(), {config.string() + "/skills", userSkills().string(), (other / ".claude/skills").string()}, 1},
  };
  // The config home comes first, then the home folder's skills, then the project's. An empty or
  // relative project adds no source, and a trailing slash leaves no trace in the path. A refused
  // folder is still listed as a source. The one skill found each time is c from the config home.
  for (const auto& c : cases) {
    Json got = readClaudeSkills(claudeSkillsImportDirs(c.projectDir));
    std::vector<std::string> sources;
    for (const auto& src : got["sources"]) sources.push_back(src["path"].get<std::string>());
    EXPECT_EQ(sources, c.sources) << c.projectDir;
    EXPECT_EQ(got["skills"].size(), 1u) << c.projectDir;
    size_t refusals = 0;
    for (const auto& line : got["skipped"]) {
      if (line["reason"] == "The skills folder links into the Claude settings folder, so it was not read.") ++refusals;
    }
    EXPECT_EQ(refusals, c.settingsRefusals) << c.projectDir;
  }
}

}  // namespace
}  // namespace kavrino::extensions
