/*
 * Runs one table through both the parser and the normaliser, then checks comparisons on their own.
 * The two may disagree on a text: "2.1.346 (Claude Code)" fails to parse because its third part
 * holds more than digits, yet normalises because only its first word is examined.
 */
#include "base/release_version.h"

#include <gtest/gtest.h>

namespace kavrino::base {
namespace {

TEST(ReleaseVersion, ParseNormaliseCompare) {
  struct Case {
    std::string text;
    bool ok;
    int major, minor, patch;
    bool pre;
    std::string normalized;
  };
  const Case cases[] = {
      {"rust-v0.153.3", true, 0, 153, 3, false, "rust-v0.153.3"},
      {"codex-cli 0.177.3", true, 0, 177, 3, false, "rust-v0.177.3"},
      {" V1.2 ", true, 1, 2, 0, false, "rust-v1.2"},
      {"1.2.3-alpha.1", true, 1, 2, 3, true, "rust-v1.2.3-alpha.1"},
      {"1.2.3+build-7", true, 1, 2, 3, false, "rust-v1.2.3+build-7"},
      {"1.2.3.x", true, 1, 2, 3, false, "rust-v1.2.3.x"},
      {"2.1.346 (Claude Code)", false, 0, 0, 0, false, "rust-v2.1.346"},
      {"1", false, 0, 0, 0, false, ""},
      {"1.x.3", false, 0, 0, 0, false, ""},
      {"", false, 0, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto v = parseCodexReleaseVersion(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // The numbers in rows that must fail are placeholders and are not compared.
    if (v && c.ok) {
      EXPECT_EQ(std::tie(v->major, v->minor, v->patch, v->prerelease), std::tie(c.major, c.minor, c.patch, c.pre))
          << c.text;
    }
    EXPECT_EQ(normalizeCodexReleaseVersion(c.text), c.normalized) << c.text;
  }
  // Parts compare as numbers, so 3 is below 10, although "3" sorts after "10" as text.
  EXPECT_EQ(compareCodexReleaseVersions("0.177.3", "rust-v0.177.10"), std::pair(-1, true));
  EXPECT_EQ(compareCodexReleaseVersions("1.0.0-beta", "1.0.0"), std::pair(-1, true));
  EXPECT_EQ(compareCodexReleaseVersions("1.0.0-a", "1.0.0-b"), std::pair(0, true));
  EXPECT_EQ(compareCodexReleaseVersions("1.0.0+x", "1.0.0"), std::pair(0, true));
  // The order is 0 here too, so only the flag tells a failed parse from equality.
  EXPECT_EQ(compareCodexReleaseVersions("1.0", "junk"), std::pair(0, false));
}

}  // namespace
}  // namespace kavrino::base
