/*
 * Pins the lexical helpers to fixed pairs of input and expected text, then checks absPath against
 * the real working folder and evalSymlinks against a temporary one. Table rows use EXPECT_EQ and
 * print their input, so one wrong row does not hide the rest. The symlink test uses ASSERT where a
 * later step would read a missing result.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrino::base {
namespace path_test {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(CleanPath, Table) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"..//../a", "../../a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"//a//b/", "/a/b"},
      {"./a", "a"},
      {"a/./b/../c", "a/c"},
      {"a/b/c/../../d", "a/d"},
      {"abc/", "abc"},
      {"/abc/def/..", "/abc"},
      {"a/...", "a/..."},  // three dots is a name
      {".a/..b", ".a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "in=" << c.in;
}

TEST(JoinPath, Table) {
  // Two empty elements join to "", not to the "." that cleanPath gives for "". Surplus ".."
  // depends on the start: "a" with "../../b" gives "../b", while "/a" stops at the root and gives
  // "/b".
  struct {
    std::string_view a, b, want;
  } cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"", "/b", "/b"},
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"/", "a", "/a"},
      {"a", "../b", "b"},
      {"a", "../../b", "../b"},
      {"/a", "../../b", "/b"},
      {"a/b", "./c/", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(PathParts, BaseDirExt) {
  const Case base[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"a/b", "b"}, {"a/b/", "b"}, {"/a//", "a"}, {"a/.", "."},
  };
  for (const auto& c : base) EXPECT_EQ(baseName(c.in), c.want) << "baseName " << c.in;

  // dirName keeps what precedes the last separator, so "a/b/" gives "a/b", where baseName drops
  // the trailing separator first and gives "b".
  const Case dir[] = {
      {"", "."}, {"a", "."}, {"/", "/"}, {"/a", "/"}, {"//a", "/"}, {"a/b", "a"},
      {"a/b/", "a/b"}, {"a//b", "a"}, {"/a/./b", "/a"}, {"../a", ".."},
  };
  for (const auto& c : dir) EXPECT_EQ(dirName(c.in), c.want) << "dirName " << c.in;

  // Just the last dot of the last element counts: "a.tar.gz" gives ".gz", and the dot in
  // "dir.d/file" is not seen.
  const Case ext[] = {
      {"", ""}, {"a", ""}, {"a.txt", ".txt"}, {"a.tar.gz", ".gz"}, {"a.", "."},
      {".bashrc", ".bashrc"}, {"dir.d/file", ""}, {"dir.d/file.x", ".x"}, {"a/", ""},
  };
  for (const auto& c : ext) EXPECT_EQ(extName(c.in), c.want) << "extName " << c.in;
}

TEST(AbsPath, CleansAgainstWorkingFolder) {
  EXPECT_EQ(absPath("/x/../y/").value(), "/y");
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absPath("a/../b").value(), joinPath(cwd, "b"));
  EXPECT_EQ(absPath("").value(), cleanPath(cwd));
}

TEST(EvalSymlinks, ResolvesAndFailsWhenMissing) {
  char tmpl[] = "/tmp/kavrino-path-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The temporary folder's own path may run through a link, so it is resolved first; otherwise the
  // expected text below could differ from the result.
  std::filesystem::path dir = std::filesystem::canonical(tmpl);
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");

  auto r = evalSymlinks((dir / "link").string());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (dir / "real").string());

  auto missing = evalSymlinks((dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavrino::base
