/*
 * Checks that parsed URLs are written back unchanged apart from the scheme's case, that malformed
 * text is refused, and that query pairs survive decoding and sorted encoding.
 */
#include "base/net/url.h"

#include <gtest/gtest.h>

namespace kavrino::base::net {
namespace url_test {

TEST(URL, ParsesAndWritesBack) {
  const char* const same[] = {
      "wss://kavrino.com/edge/ws/k?context=a&source=b#frag",
      "https://user:pw@kavrino.com:8443/a%20b",
      "ws://[::1]:9/x",
      "/relative?q",
      "mailto:someone@example.com",
  };
  for (const char* text : same) {
    auto u = parseURL(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->string(), text);
  }
  auto u = parseURL("HTTPS://user@Kavrino.com:8443/p?x=1").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.hasUserinfo);
  EXPECT_EQ(u.hostPort(), "Kavrino.com:8443");
  EXPECT_EQ(parseURL("ws://[::1]:9/").value().hostName(), "::1");
  EXPECT_FALSE(parseURL("http://a b/").has_value());
  // A relative reference may not have a colon in its first segment, and an empty scheme is not
  // allowed either.
  EXPECT_FALSE(parseURL("::").has_value());
}

TEST(URL, QueryRoundTrip) {
  auto q = parseQuery("source=x&context=a+b&z=%2F&empty");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "a b");
  EXPECT_EQ(q[2].second, "/");
  // The pairs come back sorted, and the bare "empty" gains a "=", so the round trip keeps the
  // pairs but not the exact text.
  EXPECT_EQ(encodeQuerySorted(q), "context=a+b&empty=&source=x&z=%2F");
}

}  // namespace
}  // namespace kavrino::base::net
