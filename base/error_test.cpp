#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kavrino::base {
namespace error_test {

TEST(Error, WrapChainsTextOuterFirst) {
  Error e = wrap(wrap(Error("c"), "b"), "a");
  EXPECT_EQ(e.text(), "a: b: c");
  EXPECT_EQ(e.message(), "a");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "b: c");
  // A cause without a message adds no empty ": " segment.
  EXPECT_EQ(wrap(Error(), "open").text(), "open");
  EXPECT_EQ(wrap(Error("x"), "").text(), "x");
}

TEST(Error, KindAndErrnoSeenThroughWraps) {
  Error inner = errnoError("read /x", EIO);
  inner.withKind("timeout");
  Error e = wrap(wrap(inner, "fetch"), "sync");
  EXPECT_TRUE(e.hasKind("timeout"));
  EXPECT_FALSE(e.hasKind("io"));
  EXPECT_EQ(e.kind(), "");  // the outer error has no kind of its own
  EXPECT_EQ(e.sysErrno(), EIO);
  EXPECT_EQ(Error("plain").sysErrno(), 0);
  // The nearest errno wins.
  Error outer = wrap(errnoError("inner", EIO), "outer");
  outer.withErrno(ENOENT);
  EXPECT_EQ(outer.sysErrno(), ENOENT);
}

TEST(Error, IsMatchesSentinelAnywhereInChain) {
  const Error sentinel("not found", "not_found");
  EXPECT_TRUE(sentinel.is(sentinel));
  EXPECT_TRUE(wrap(wrap(sentinel, "load"), "start").is(sentinel));
  // Same message with another kind, or same kind with another message, is not the sentinel.
  EXPECT_FALSE(Error("not found").is(sentinel));
  EXPECT_FALSE(Error("missing", "not_found").is(sentinel));
  // The sentinel is compared with each link, not with the whole text.
  EXPECT_FALSE(wrap(Error("found"), "not").is(Error("not: found")));
}

TEST(Error, ErrnoErrorKeepsErrnoAndText) {
  Error e = errnoError("open /nope", ENOENT);
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_EQ(e.text(), std::string("open /nope: ") + std::strerror(ENOENT));
}

TEST(Error, FailBuildsUnexpected) {
  Result<int> r = fail("boom");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "boom");
  Status s = fail(Error("x", "k"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), "k");
}

}  // namespace
}  // namespace kavrino::base
