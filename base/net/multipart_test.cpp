/*
 * Runs hand-written multipart bodies through MultipartReader and compares the parts that come out.
 * readAll opens a reader over a StringBody, asks for a part, drains it with read until that gives
 * 0, and repeats until nextPart has no more. The tests vary both the bytes the body yields per
 * read and the caller's buffer size, because a boundary can be split at any such point. Failures
 * checked are unsuitable content types, a truncated body and an exceeded limit.
 */
#include "base/net/multipart.h"

#include <gtest/gtest.h>

namespace multipart_test {

using namespace kavrino::base;
using namespace kavrino::base::net;

// A body that hands out at most `step` bytes per read.
class StringBody : public BodyReader {
 public:
  StringBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The smallest of the caller's room, the step and the bytes left. With step 3 and 7 bytes
    // left, large reads give 3, 3, 1 and then 0, which marks the end of the body.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

struct Part {
  std::string name, fileName, type, body;
};

Result<std::vector<Part>> readAll(const std::string& body, size_t step, size_t readSize, int64_t limit = 1 << 20,
                                  bool* limitHit = nullptr) {
  StringBody b(body, step);
  auto r = MultipartReader::open(&b, "multipart/form-data; boundary=\"XyZ\"", limit);
  if (!r) return fail(r.error());
  std::vector<Part> parts;
  // The reader is local to readAll, so its limitHit has to be copied out before the return
  // destroys it. On success the caller's flag is left untouched.
  auto finish = [&](Error e) -> Result<std::vector<Part>> {
    if (limitHit) *limitHit = (*r)->limitHit();
    return fail(e);
  };
  for (;;) {
    auto p = (*r)->nextPart();
    if (!p) return finish(p.error());
    if (!*p) break;
    Part out{(*p)->name, (*p)->fileName, (*p)->contentType(), ""};
    std::string buf(readSize, '\0');
    for (;;) {
      auto n = (*r)->read(buf.data(), buf.size());
      if (!n) return finish(n.error());
      if (*n == 0) break;
      out.body.append(buf.data(), *n);
    }
    parts.push_back(out);
  }
  return parts;
}

const std::string kTricky = "a\r\n--XyAb\r\n--X\r\n-";  // near-delimiters inside the data

// Holds three parts: a plain field, a file whose quoted name contains escaped backslashes and
// quotes, and a field with no data. The preamble and the blanks after the second boundary must not
// leak into any part.
std::string twoParts() {
  return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\nChat 1\r\n"
         "--XyZ  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\clips\\\\a \\\"b\\\".mp4\"\r\n"
         "Content-Type: video/mp4\r\n\r\n" +
         kTricky + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ--\r\n";
}

}  // namespace multipart_test

namespace kavrino::base::net {
using namespace multipart_test;

TEST(Multipart, StreamsPartsWhateverTheChunking) {
  for (size_t step : {1, 3, 7, 64, 4096}) {
    for (size_t readSize : {1, 5, 1 << 16}) {
      auto parts = readAll(twoParts(), step, readSize);
      ASSERT_TRUE(parts) << step << "/" << readSize << ": " << parts.error().text();
      ASSERT_EQ(parts->size(), 3u);
      EXPECT_EQ((*parts)[0].name, "chat_id");
      EXPECT_EQ((*parts)[0].body, "Chat 1");
      EXPECT_EQ((*parts)[1].fileName, "C:\\clips\\a \"b\".mp4");
      EXPECT_EQ((*parts)[1].type, "video/mp4");
      EXPECT_EQ((*parts)[1].body, kTricky);
      EXPECT_EQ((*parts)[2].body, "");
    }
  }
}

TEST(Multipart, Failures) {
  StringBody none("", 1);
  auto plain = MultipartReader::open(&none, "application/json", 10);
  EXPECT_TRUE(plain.error().hasKind("not_multipart"));
  EXPECT_TRUE(MultipartReader::open(&none, "multipart/form-data", 10).error().hasKind("not_multipart"));

  std::string body = twoParts();
  // Cut short: the client went away mid-part.
  auto cut = readAll(body.substr(0, body.size() / 2 + 20), 16, 1024);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().hasKind("eof")) << cut.error().text();

  bool hit = false;
  // One byte under the body's length must fail, while the exact length passes below: the limit is
  // inclusive.
  auto large = readAll(body, 16, 1024, int64_t(body.size()) - 1, &hit);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().hasKind("too_large"));
  EXPECT_TRUE(hit);
  EXPECT_TRUE(readAll(body, 16, 1024, int64_t(body.size())));
}

}  // namespace kavrino::base::net
