#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kavrino::base {
namespace env_test {

// Names no real environment uses, removed again at the end.
constexpr const char* kA = "KAVRINO_ENV_TEST_A";
constexpr const char* kB = "KAVRINO_ENV_TEST_B";

class EnvTest : public testing::Test {
 protected:
  void TearDown() override {
    env::unset(kA);
    env::unset(kB);
  }
};

TEST_F(EnvTest, SetGetUnset) {
  EXPECT_FALSE(env::lookup(kA).has_value());
  EXPECT_EQ(env::get(kA), "");

  env::set(kA, "");
  ASSERT_TRUE(env::lookup(kA).has_value());  // set but empty differs from unset
  EXPECT_EQ(*env::lookup(kA), "");

  env::set(kA, "  on\t\u00a0");
  EXPECT_EQ(env::get(kA), "  on\t\u00a0");
  EXPECT_EQ(env::trimmed(kA), "on");

  env::unset(kA);
  EXPECT_FALSE(env::lookup(kA).has_value());
  env::unset(kA);  // unsetting twice is fine
}

TEST_F(EnvTest, EnvironmentKeepsFirstSeenOrder) {
  env::set(kA, "1");
  env::set(kB, "2");
  env::set(kA, "3");  // a change keeps the old position
  auto all = env::environment();
  auto a = std::find(all.begin(), all.end(), std::string(kA) + "=3");
  auto b = std::find(all.begin(), all.end(), std::string(kB) + "=2");
  ASSERT_NE(a, all.end());
  ASSERT_NE(b, all.end());
  EXPECT_LT(a, b);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with(std::string(kA) + "="); }), 1);

  env::unset(kA);
  all = env::environment();
  EXPECT_EQ(std::find(all.begin(), all.end(), std::string(kA) + "=3"), all.end());
}

TEST_F(EnvTest, SeesProcessEnvironmentAtStart) {
  // PATH is set for any test run; the overlay starts from environ.
  const char* path = ::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(env::get("PATH"), path);
}

}  // namespace
}  // namespace kavrino::base
