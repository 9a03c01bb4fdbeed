/*
 * Checks the HTTP value types and canned answers in memory, with no socket or server. Headers and
 * Request are filled by hand and read back, and the answer helpers write into a RecordingWriter
 * whose status, fields and body are then compared.
 */
#include "base/net/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kavrino::base::net {
namespace http_test {

// Keeps an answer in public members for the tests to inspect. As in a real reply, the first status
// wins and a write without one implies 200, so a helper that sets its status after writing the
// body would show up as 200.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  void write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  void flush() override {}
  bool headerWritten() const override { return status != 0; }

  Headers headers;
  int status = 0;
  std::string body;
};

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.get("set-cookie"), "a=1");  // the first value
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.has("Content-Type"));
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_TRUE(h.values("missing").empty());

  h.set("Set-cookie", "c=3");  // replaces every earlier value
  EXPECT_EQ(h.values("set-cookie"), std::vector<std::string>{"c=3"});
  h.del("CONTENT-TYPE");
  EXPECT_FALSE(h.has("content-type"));
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries()[0].first, "Set-cookie");  // the name as given
}

TEST(Unescape, PathAndQuery) {
  // Both cases of the hex digits decode, and an escaped slash becomes a plain one: the literal
  // slash plus %2F and %2f give three in a row.
  EXPECT_EQ(unescapePath("/a%20b/%2F%2f+").value(), "/a b///+");  // "+" stays in a path
  EXPECT_EQ(unescapeQuery("a+b%2Bc%3d").value(), "a b+c=");
  EXPECT_EQ(unescapePath("").value(), "");
  // Covers a percent sign with no digits, with one digit, and with a non-hex character in either
  // position. Both decoders must report failure rather than pass the text through.
  for (const char* bad : {"%", "%2", "a%zz", "%g0", "%0g", "x%"}) {
    EXPECT_FALSE(unescapePath(bad).has_value()) << bad;
    EXPECT_FALSE(unescapeQuery(bad).has_value()) << bad;
  }
  EXPECT_FALSE(unescapePath("%41%").has_value());
  EXPECT_EQ(unescapePath("%41a").value(), "Aa");  // an escape right at the end of the text
  EXPECT_EQ(unescapePath("a%41").value(), "aA");
}

TEST(Request, QueryValue) {
  Request r;
  r.rawQuery = "a=1&b=x+y&a=2&empty=&flag&enc%20key=v%26w&bad=%zz";
  EXPECT_EQ(r.queryValue("a"), "1");  // the first
  EXPECT_EQ(r.queryValue("b"), "x y");
  EXPECT_EQ(r.queryValue("empty"), "");
  EXPECT_EQ(r.queryValue("flag"), "");
  EXPECT_EQ(r.queryValue("enc key"), "v&w");
  // A value that cannot be decoded reads as empty, just like a missing key, so queryValue alone
  // cannot tell the two apart.
  EXPECT_EQ(r.queryValue("bad"), "");
  EXPECT_EQ(r.queryValue("missing"), "");
  r.rawQuery = "";
  EXPECT_EQ(r.queryValue("a"), "");
}

TEST(Request, ReadBodyWithoutBodyAndValues) {
  Request r;
  EXPECT_EQ(r.readBody(0).value(), "");

  // Values are looked up by the key's address, not its content: both keys hold 0 yet stay apart.
  // Being static, they keep those addresses for the whole run.
  static const int keyA = 0, keyB = 0;
  EXPECT_EQ(r.value<std::string>(&keyA), nullptr);
  r.setValue<std::string>(&keyA, std::make_shared<const std::string>("first"));
  r.setValue<int>(&keyB, std::make_shared<const int>(7));
  r.setValue<std::string>(&keyA, std::make_shared<const std::string>("second"));
  ASSERT_NE(r.value<std::string>(&keyA), nullptr);
  EXPECT_EQ(*r.value<std::string>(&keyA), "second");  // the latest layer wins
  EXPECT_EQ(*r.value<int>(&keyB), 7);
}

TEST(Request, ReadBodyPropagatesReaderErrors) {
  // Delivers one byte on each of the first two calls and fails on the third, well below the limit
  // of 100. readBody must then return the reader's own error, not the "xx" gathered so far.
  struct Pieces : BodyReader {
    int calls = 0;
    Result<size_t> read(char* buf, size_t) override {
      if (++calls > 2) return fail(Error("reset", "io"));
      buf[0] = 'x';
      return size_t{1};
    }
  } reader;
  Request r;
  r.body = &reader;
  auto got = r.readBody(100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), "io");
}

TEST(Responses, TextJsonAndCanned) {
  RecordingWriter t;
  writeText(t, 418, "short and stout");
  EXPECT_EQ(t.status, 418);
  EXPECT_EQ(t.body, "short and stout\n");
  EXPECT_EQ(t.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.headers.get("X-Content-Type-Options"), "nosniff");

  RecordingWriter j;
  // Set in another case beforehand to show that writeJSON replaces the field instead of adding a
  // second one.
  j.headers.set("content-type", "text/html");
  // The byte 0xff is not valid UTF-8 and must come out as U+FFFD instead of making the dump throw.
  // The keys keep their insertion order, "b" before "a".
  writeJSON(j, 201, Json{{"b", 1}, {"a", "\xff"}});
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.headers.values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(j.body, "{\"b\":1,\"a\":\"\uFFFD\"}\n");

  RecordingWriter nf;
  notFound(nf);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  RecordingWriter mna;
  methodNotAllowed(mna, "GET, HEAD");
  EXPECT_EQ(mna.status, 405);
  EXPECT_EQ(mna.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(mna.body, "Method not allowed\n");

  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace kavrino::base::net
