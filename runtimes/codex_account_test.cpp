/*
 * Checks which folders are offered as Codex homes, in which order, and when two spellings count as
 * one. The fixture points the three variables at a scratch tree, and one table-driven test
 * compares the whole list for each setting.
 */
#include "runtimes/codex_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace kavrino::runtimes {
namespace codex_account_test {

// A private HOME, CODEX_HOME and USERPROFILE, restored afterwards.
class CodexHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-codex-account-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    home = dir + "/home";
    std::filesystem::create_directories(home + "/.codex");
    // The old values are recorded before the first change. An unset variable is kept as nullopt,
    // so TearDown unsets it again instead of leaving it set but empty.
    for (const char* name : {"HOME", "CODEX_HOME", "USERPROFILE"}) saved.emplace_back(name, base::env::lookup(name));
    base::env::set("HOME", home);
    base::env::unset("CODEX_HOME");
    base::env::unset("USERPROFILE");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(CodexHomes, ListsCodexHomeThenHomeThenProfileOnceEach) {
  // The case-variant folder has to exist beside .codex, and the link has to resolve to .codex, so
  // that the comparison by device and inode is exercised and not just the one by path.
  std::filesystem::create_directories(home + "/.CODEX");
  std::filesystem::create_directories(dir + "/linked");
  std::filesystem::create_symlink(home + "/.codex", dir + "/linked/.codex");
  struct Case {
    const char* name;
    std::optional<std::string> codexHome, profile;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"home only", std::nullopt, std::nullopt, {home + "/.codex"}},
      {"all three, CODEX_HOME trimmed and kept as written", "  " + dir + "/c//x/  ", dir + "/p",
       {dir + "/c//x/", home + "/.codex", dir + "/p/.codex"}},
      {"blank variables add nothing", "  ", " ", {home + "/.codex"}},
      {"same cleaned path", home + "//.codex/", home, {home + "//.codex/"}},
      {"same folder through a link", dir + "/linked/.codex", dir + "/linked", {dir + "/linked/.codex"}},
      // Another folder on this system: skipping it would leave its credentials behind.
      {"other letter case", home + "/.CODEX", std::nullopt, {home + "/.CODEX", home + "/.codex"}},
      {"other letter case, profile", std::nullopt, dir + "/HOME", {home + "/.codex", dir + "/HOME/.codex"}},
  };
  for (const auto& c : cases) {
    // Names the failing row. Both variables are set or unset for every row, so nothing carries
    // over from the previous one.
    SCOPED_TRACE(c.name);
    if (c.codexHome) base::env::set("CODEX_HOME", *c.codexHome);
    else base::env::unset("CODEX_HOME");
    if (c.profile) base::env::set("USERPROFILE", *c.profile);
    else base::env::unset("USERPROFILE");
    EXPECT_EQ(codexHomeCandidates(), c.want);
  }
}

}  // namespace codex_account_test
}  // namespace kavrino::runtimes
