/*
 * Checks skill normalisation, front matter parsing, fingerprints and the skill set registry. The
 * first tests call pure functions with tables of inputs and expected results, many of them right
 * at a limit. The SkillRegistryTest cases go through the public entry points and then look at the
 * remembered order, the pin counts and the folders on disk. As the registry is shared by the whole
 * process, that fixture resets it and gives each test its own temporary data folder.
 */
#include "extensions/skill_sets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "agentenv/skill_folder.h"
#include "extensions/skill_folders.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::extensions {
namespace {

namespace fs = std::filesystem;

// Leaves enabled unset and name and description empty, so a test sets only what it is about.
userSkill skill(std::string slug, std::map<std::string, std::string> files, bool builtin = false) {
  userSkill s;
  s.slug = std::move(slug);
  s.files = std::move(files);
  s.builtin = builtin;
  return s;
}

// Comes out in the map's byte order, so expected lists must put SKILL.md before the references and
// uppercase before lowercase.
std::vector<std::string> keys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// In the fifth case a cut to 64 characters would end in the hyphen, so the expected slug has only
// the 63 letters before it.
TEST(SkillSlug, NormalisesToLowerHyphenatedAndCut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  My Skill!! 2  ", "my-skill-2"},
      {"!!!", ""},
      {"\xC3\xA9t\xC3\xA9", "t"},          // non-ASCII letters are separators
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
      {std::string(63, 'a') + "-bcdef", std::string(63, 'a')},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(agentenv::normalizeUserSkillSlug(c.in), c.want) << c.in;
}

// The quoting cases cover both ways out of frontmatterField. 'x' is a complete one-character
// literal, while ''quoted twice'' is not and gets its single quotes stripped. The value with the
// unknown escape \q is no literal either, and it keeps its double quotes because the fallback
// strips only single ones.
TEST(FrontmatterField, ReadsOneValueUnquoted) {
  struct Case {
    std::string text, key, want;
  } cases[] = {
      {"---\nname: Level design\ndescription: maps\n---\nbody", "name", "Level design"},
      {"---\r\nname: crlf\r\n---\r\n", "name", "crlf"},
      {"---\n name: indented\n---\n", "name", ""},
      {"---\nName: case\n---\n", "name", ""},
      {"no block\nname: x\n", "name", ""},
      {"---\nname: unterminated\n", "name", ""},
      {"---\nname: \"a\\tb \\u00e9 \\x41\\101\"\n---\n", "name", "a\tb \xC3\xA9 AA"},
      {"---\nname: `raw \\n`\n---\n", "name", "raw \\n"},
      {"---\nname: 'x'\n---\n", "name", "x"},
      {"---\nname: ''quoted twice''\n---\n", "name", "quoted twice"},
      {"---\nname: \"bad \\q\"\n---\n", "name", "\"bad \\q\""},
      {"---\nname: first\nname: second\n---\n", "name", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatterField(c.text, c.key), c.want) << c.text;
}

// An accepted key comes back trimmed but with its case untouched; every refused key gives an empty
// string.
TEST(UserSkillReferencePath, AcceptsOnlyMarkdownDirectlyInReferences) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"references/a.md", "references/a.md"}, {" references/B.MD ", "references/B.MD"},
      {"references/a/b.md", ""},              {"references/.hidden.md", ""},
      {"docs/x.md", ""},                      {"references/x.txt", ""},
      {"references/../a.md", ""},             {"references//a.md", ""},
      {"references\\a.md", ""},               {"references/c:a.md", ""},
      {"references/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(userSkillReferencePath(c.key), c.want) << c.key;
}

// The limits are tried on both sides: 32768 bytes pass and 32769 do not. References are taken in
// path order whatever the order written here, so of six the one named f is dropped. The 40 and 30
// KiB pair adds up to 71680 bytes, over the 65536 allowed. A key spelled skill.md is dropped
// because the main file's name must match exactly.
TEST(NormalizeSkill, AppliesFileLimits) {
  std::string kib(1024, 'r');
  struct Case {
    const char* what;
    userSkill in;
    bool accepted;
    std::vector<std::string> files;
  } cases[] = {
      {"main file at the limit", skill("a", {{"SKILL.md", std::string(32768, 'x')}}), true, {"SKILL.md"}},
      {"main file over the limit", skill("a", {{"SKILL.md", std::string(32769, 'x')}}), false, {}},
      {"blank user skill", skill("a", {{"SKILL.md", " \n\t"}}), false, {}},
      {"blank built-in skill", skill("a", {{"SKILL.md", " \n"}}, true), true, {}},
      {"no main file", skill("a", {{"references/a.md", "x"}}), false, {}},
      {"six references keep five",
       skill("a", {{"SKILL.md", "m"},
                   {"references/f.md", kib},
                   {"references/b.md", kib},
                   {"references/c.md", kib},
                   {"references/d.md", kib},
                   {"references/e.md", kib},
                   {"references/a.md", kib}}),
       true,
       {"SKILL.md", "references/a.md", "references/b.md", "references/c.md", "references/d.md", "references/e.md"}},
      {"40 KiB then 30 KiB keeps the first",
       skill("a", {{"SKILL.md", "m"},
                   {"references/a.md", std::string(40 << 10, 'a')},
                   {"references/b.md", std::string(30 << 10, 'b')}}),
       true,
       {"SKILL.md", "references/a.md"}},
      {"other keys dropped",
       skill("a", {{"SKILL.md", "m"},
                   {"references/a/b.md", "x"},
                   {"references/.hidden.md", "x"},
                   {"docs/x.md", "x"},
                   {"references/x.txt", "x"},
                   {"skill.md", "x"}}),
       true,
       {"SKILL.md"}},
      {"case variant dropped", skill("a", {{"SKILL.md", "m"}, {"references/x.md", "2"}, {"references/X.md", "1"}}),
       true, {"SKILL.md", "references/X.md"}},
      {"disabled", [] {
         // Built in a lambda because the helper has no parameter for enabled.
         auto s = skill("a", {{"SKILL.md", "m"}});
         s.enabled = false;
         return s;
       }(), false, {}},
      {"empty slug", skill("???", {{"SKILL.md", "m"}}), false, {}},
  };
  for (const auto& c : cases) {
    auto got = c.in.normalized();
    // Stops at the first mismatch, and c.what tells which row it was.
    ASSERT_EQ(got.has_value(), c.accepted) << c.what;
    if (got) {
      EXPECT_EQ(keys(got->files), c.files) << c.what;
    }
  }
  // The table compares only paths, so this checks that the kept text belongs to the kept path: X
  // sorts before x and brings "1" with it.
  auto variant = skill("a", {{"SKILL.md", "m"}, {"references/x.md", "2"}, {"references/X.md", "1"}}).normalized();
  EXPECT_EQ(variant->files.at("references/X.md"), "1");
}

// Lengths count characters, not bytes: 70 accented letters of two bytes each are cut to 64, which
// is 128 bytes. In the row with 63 letters, a space and an x, the cut at 64 leaves a trailing
// space that is trimmed away. The "body" row has no front matter, so the name falls back to the
// slug and the description stays empty.
TEST(NormalizeSkill, NameAndDescriptionFallBackAndAreCutByCharacters) {
  std::string e(70, 'e');
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";
  struct Case {
    std::string name, description, main, wantName, wantDescription;
  } cases[] = {
      {"  Level \n design ", "Use\tfor  maps", "m", "Level design", "Use for maps"},
      {"", "", "---\nname: From header\ndescription: Header text\n---\n", "From header", "Header text"},
      {"", "", "body", "my-skill", ""},
      {accented, "", "m", accented.substr(0, 128), ""},
      {std::string(63, 'n') + " x", "", "m", std::string(63, 'n'), ""},
      {"n", std::string(250, 'd'), "m", "n", std::string(200, 'd')},
  };
  for (const auto& c : cases) {
    auto s = skill("My Skill", {{"SKILL.md", c.main}});
    s.name = c.name;
    s.description = c.description;
    auto got = s.normalized();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->name, c.wantName);
    EXPECT_EQ(got->description, c.wantDescription);
    EXPECT_EQ(got->slug, "my-skill");
  }
}

// The first list exceeds each count limit by at least one; the second fills the byte limit and
// then tests the slug rule.
TEST(NormalizeSkills, CountAndSizeLimitsAndFirstSlugWins) {
  std::vector<userSkill> list;
  for (int i = 0; i < 51; ++i) list.push_back(skill("u" + std::to_string(i), {{"SKILL.md", "m"}}));
  for (int i = 0; i < 21; ++i) list.push_back(skill("b" + std::to_string(i), {{"SKILL.md", "m"}}, true));
  list.push_back(skill("Foo", {{"SKILL.md", "first"}}, true));
  list.push_back(skill("foo", {{"SKILL.md", "second"}}, true));
  auto got = normalizeUserSkills(list);
  size_t users = 0, builtins = 0;
  for (const auto& s : got) (s.builtin ? builtins : users)++;
  EXPECT_EQ(users, 50u);
  EXPECT_EQ(builtins, 20u);
  // b20, Foo and foo all arrive when the 20 built-in places are taken, so the last one kept is
  // b19. Their slugs play no part here.
  EXPECT_EQ(got.back().slug, "b19");

  std::vector<userSkill> sized;  // 31 x 32 KiB leaves 32 KiB of the 1 MiB
  for (int i = 0; i < 31; ++i) sized.push_back(skill("s" + std::to_string(i), {{"SKILL.md", std::string(32768, 'x')}}));
  // One byte too many: 31 x 32768 leaves exactly 32768 bytes, and this skill needs 32769.
  sized.push_back(skill("big", {{"SKILL.md", std::string(32768, 'x')}, {"references/a.md", "y"}}));
  // Takes 32760 of the remaining 32768 bytes, which leaves 8, enough for the five of "first"
  // below.
  sized.push_back(skill("small", {{"SKILL.md", std::string(32760, 'x')}}));
  sized.push_back(skill("foo", {{"SKILL.md", "first"}}));
  sized.push_back(skill("Foo", {{"SKILL.md", "second"}}));
  got = normalizeUserSkills(sized);
  // The 31 large skills, "small" and the first "foo".
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got[31].slug, "small");  // "big" did not fit; a later, smaller one does
  EXPECT_EQ(got[32].slug, "foo");
  EXPECT_EQ(got[32].files.at("SKILL.md"), "first");
}

TEST(SkillsFingerprint, MatchesTheDesktopsJSONStringify) {
  // sha256(JSON.stringify(list)) as Node computes it for the same list.
  auto a = skill("a\xE2\x80\xA8<&>", {{"references/b.md", "z"}, {"SKILL.md", "x\ty"}});
  a.name = "\xC3\xA9\x01";
  a.description = "d\"\\/";
  // Has no files, so its text must contain an empty files object.
  auto b = skill("b", {}, true);
  auto disabled = skill("off", {{"SKILL.md", "m"}});
  disabled.enabled = false;
  auto enabled = a;
  enabled.enabled = true;
  const std::string want = "4b8f11295e69b130b093ec3028ed820ea4cffc197b52777dbcc0cf40cb25c14e";
  EXPECT_EQ(userSkillsFingerprint({a, b}), want);
  // Disabled skills at the front and in the middle must not leave a stray comma, and enabled set
  // to true must hash like enabled left out.
  EXPECT_EQ(userSkillsFingerprint({disabled, enabled, disabled, b}), want);
  // The SHA-256 of the two characters "[]".
  EXPECT_EQ(userSkillsFingerprint({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(userSkillsFingerprint({disabled}), userSkillsFingerprint({}));
  EXPECT_EQ(jsCompatibleJSONString("\x7f\x1f\b\xff"), "\"\x7f\\u001f\\b\xEF\xBF\xBD\"");
}

// Gives each test an empty registry and a data folder of its own, under which the sets appear as
// skills/<fingerprint>/<slug>.
class SkillRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kavrino-skillsets-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base::env::set("KAVRINO_USERDATA", dir_.string());
    resetUserSkillSetsForTesting();
  }
  void TearDown() override {
    // Also drops the pins and the hinted set, so nothing carries over into a later test in the
    // same process.
    resetUserSkillSetsForTesting();
    base::env::unset("KAVRINO_USERDATA");
    fs::remove_all(dir_);
  }
  // Passing nullopt means the prompt carries no list, whereas an empty vector is a list without
  // skills; the two resolve differently.
  static desktopwire::InferenceRequest request(std::optional<std::vector<base::Json>> skills, std::string fp = "") {
    desktopwire::InferenceRequest req;
    req.Skills = std::move(skills);
    req.SkillsFingerprint = std::move(fp);
    return req;
  }
  // The same slug gives the same JSON and so the same fingerprint; different slugs give different
  // sets.
  static std::vector<base::Json> list(const std::string& slug) {
    return {base::Json{{"slug", slug}, {"name", slug}, {"description", ""}, {"files", {{"SKILL.md", "m"}}}}};
  }

  fs::path dir_;
};

// Comparing the returned pointers checks that the very same object comes back, not an equal copy.
TEST_F(SkillRegistryTest, PromptResolvesListFingerprintOrCurrentSet) {
  auto empty = promptSkillSetWith(nullptr, false, request(std::vector<base::Json>{}));
  EXPECT_EQ(empty->Fingerprint, userSkillsFingerprint({}));
  EXPECT_TRUE(empty->Skills.empty());
  // Even the set for an empty list is remembered, because a list was sent.
  EXPECT_EQ(rememberedSkillSetsForTesting(), std::vector<std::string>{empty->Fingerprint});

  auto one = promptSkillSetWith(nullptr, false, request(list("one")));
  ASSERT_EQ(one->Skills.size(), 1u);
  // The fingerprint alone finds the remembered set; nothing named keeps the current set.
  EXPECT_EQ(promptSkillSetWith(nullptr, false, request(std::nullopt, " " + one->Fingerprint + " ")), one);
  EXPECT_EQ(promptSkillSetWith(one, false, request(std::nullopt)), one);
  // No list, no fingerprint and no current set: the result is a new set without a name.
  auto fresh = promptSkillSetWith(nullptr, false, request(std::nullopt));
  EXPECT_TRUE(fresh->Fingerprint.empty());
  // A list wins over a fingerprint that contradicts it.
  EXPECT_EQ(promptSkillSetWith(nullptr, false, request(list("one"), empty->Fingerprint)), one);

  std::string unknown(64, 'a');
  // The current set has another fingerprint, so the lookup goes to the registry and misses there
  // as well. The result must not fall back to the current set's skills.
  auto missing = promptSkillSetWith(one, false, request(std::nullopt, unknown));
  EXPECT_EQ(missing->Fingerprint, unknown);
  EXPECT_TRUE(missing->Skills.empty());
  // The unknown set was not entered into the order, so the set resolved just before it is still
  // last.
  EXPECT_EQ(rememberedSkillSetsForTesting().back(), one->Fingerprint);
}

TEST_F(SkillRegistryTest, TrimDropsOldestUnpinnedSetAndItsFolder) {
  std::vector<SkillSetPtr> sets;
  // The ninth set brings the order to 9, one over the limit, so s0 loses both its entry and its
  // folder.
  for (int i = 0; i < 9; ++i) sets.push_back(promptSkillSetWith(nullptr, false, request(list("s" + std::to_string(i)))));
  auto order = rememberedSkillSetsForTesting();
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order.front(), sets[1]->Fingerprint);
  EXPECT_FALSE(fs::exists(dir_ / "skills" / sets[0]->Fingerprint));
  EXPECT_TRUE(fs::exists(dir_ / "skills" / sets[1]->Fingerprint / "s1" / "SKILL.md"));

  // Pinned sets stay past the limit.
  resetUserSkillSetsForTesting();
  std::vector<SkillSetPtr> pinned;
  // With pin set, trimming finds only pinned sets before the newest one, so the order grows to 10.
  for (int i = 0; i < 10; ++i) pinned.push_back(promptSkillSetWith(nullptr, true, request(list("p" + std::to_string(i)))));
  EXPECT_EQ(rememberedSkillSetsForTesting().size(), 10u);
  // p0 is now the only unpinned set, so the trim drops it and stops at 9, still over the limit
  // because the rest are pinned.
  unpinUserSkillSet(pinned[0]);
  EXPECT_EQ(rememberedSkillSetsForTesting().size(), 9u);
  EXPECT_FALSE(fs::exists(dir_ / "skills" / pinned[0]->Fingerprint));
}

TEST_F(SkillRegistryTest, PinsCount) {
  // The first pin is taken by the prompt itself, the second by the explicit call below.
  auto set = promptSkillSetWith(nullptr, true, request(list("a")));
  rememberAndPinUserSkillSet(set);
  EXPECT_EQ(skillSetPinsForTesting(set->Fingerprint), 2);
  unpinUserSkillSet(set);
  EXPECT_EQ(skillSetPinsForTesting(set->Fingerprint), 1);
  unpinUserSkillSet(set);
  unpinUserSkillSet(set);  // harmless without pins
  EXPECT_EQ(skillSetPinsForTesting(set->Fingerprint), 0);
  // Losing its last pin does not remove a set while the registry is within its limit.
  EXPECT_EQ(rememberedSkillSetsForTesting(), std::vector<std::string>{set->Fingerprint});
}

TEST_F(SkillRegistryTest, SetSkillsHintsAndWritesWithoutPinning) {
  // The fixture's reset clears the hinted set, so this holds whatever ran before.
  EXPECT_EQ(hintedUserSkillSet(), nullptr);
  setUserSkills(list("hinted"));
  auto hinted = hintedUserSkillSet();
  ASSERT_TRUE(hinted);
  // The folder must exist as soon as setUserSkills returns, since the write happens within the
  // call.
  EXPECT_TRUE(fs::exists(dir_ / "skills" / hinted->Fingerprint / "hinted" / "SKILL.md"));
  EXPECT_EQ(skillSetPinsForTesting(hinted->Fingerprint), 0);
  // An absent list replaces the hinted set with the one for an empty list; it does not clear it
  // back to null.
  setUserSkills(std::nullopt);
  EXPECT_EQ(hintedUserSkillSet()->Fingerprint, userSkillsFingerprint({}));
}

}  // namespace
}  // namespace kavrino::extensions
