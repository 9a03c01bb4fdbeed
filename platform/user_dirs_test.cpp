#include "platform/user_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "base/env.h"

namespace kavrino::platform {
namespace {

// Restores HOME after the test changes it.
struct HomeGuard {
  std::optional<std::string> saved = base::env::lookup("HOME");
  ~HomeGuard() {
    if (saved) {
      base::env::set("HOME", *saved);
    } else {
      base::env::unset("HOME");
    }
  }
};

std::string accountHome() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// The agent CLIs follow HOME, so the folders derived from it must as well, whatever the
// account database says; only a blank HOME falls back to the account's entry.
TEST(UserDirs, HomeFollowsHomeVariableThenAccount) {
  HomeGuard guard;
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/elsewhere", "/srv/elsewhere"},
      {"  /srv/padded \t", "/srv/padded"},
      {"   ", accountHome()},
      {"", accountHome()},
      {std::nullopt, accountHome()},
  };
  for (const auto& c : cases) {
    if (c.home) {
      base::env::set("HOME", *c.home);
    } else {
      base::env::unset("HOME");
    }
    SCOPED_TRACE(c.home.value_or("<unset>"));
    EXPECT_EQ(homeDir(), c.want);
    EXPECT_EQ(documentsDir(), c.want.empty() ? "" : c.want + "/Documents");
  }
}

TEST(UserDirs, ConfigDirPrefersXdgThenHome) {
  HomeGuard guard;
  std::optional<std::string> savedXdg = base::env::lookup("XDG_CONFIG_HOME");
  base::env::set("HOME", "/srv/elsewhere");
  base::env::set("XDG_CONFIG_HOME", "/srv/xdg");
  EXPECT_EQ(userConfigDir(), "/srv/xdg");
  base::env::unset("XDG_CONFIG_HOME");
  EXPECT_EQ(userConfigDir(), "/srv/elsewhere/.config");
  if (savedXdg) base::env::set("XDG_CONFIG_HOME", *savedXdg);
}

}  // namespace
}  // namespace kavrino::platform
