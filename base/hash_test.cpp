#include "base/hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"

namespace kavrino::base {
namespace hash_test {

class HashFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-hash-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST(Hash, Sha256KnownVectors) {
  EXPECT_EQ(hexEncode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hash, HmacAndFnvKnownVectors) {
  // RFC 4231 test case 2 and the published FNV-1a 64 vectors.
  EXPECT_EQ(hexEncode(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST_F(HashFileTest, Md5AndSha256OfFiles) {
  EXPECT_EQ(md5FileHex(writeFile("abc", "abc")).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5FileHex(writeFile("empty", "")).value(), "d41d8cd98f00b204e9800998ecf8427e");

  // Larger than one read, so the digest is fed in pieces.
  std::string big;
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 7));
  auto digest = sha256File(writeFile("big", big));
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, sha256(big));
}

TEST_F(HashFileTest, MissingFileFails) {
  auto r = md5FileHex((dir_ / "nope").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().sysErrno(), ENOENT);
  EXPECT_FALSE(sha256File((dir_ / "nope").string()).has_value());
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("Secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));  // prefix
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

TEST(Hash, SecureRandomBytes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{1000}}) {
    auto r = secureRandomBytes(n);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), n);
  }
  // Two draws of 32 bytes being equal would mean the source is broken.
  EXPECT_NE(secureRandomBytes(32).value(), secureRandomBytes(32).value());
}

TEST(Hash, Base64DecodeIsStrict) {
  EXPECT_EQ(base64Decode("aGk=").value(), "hi");
  EXPECT_EQ(base64Decode("aG\r\nk=").value(), "hi");
  EXPECT_EQ(base64Decode("aGk", false).value(), "hi");
  EXPECT_EQ(base64Decode("").value(), "");
  for (const char* bad : {"aGk", "aGk==", "aGl=", "a", "aG k=", "aGk=aGk=", "-_8="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(base64Decode("aGk=", false));
}

// The reader takes what base64Decode takes with padding or without, with the same bytes,
// however the reads cut the groups; a text with line breaks or inner "=" is left to
// base64Decode.
TEST(Hash, Base64ReaderDecodesAsBase64Decode) {
  std::mt19937 rng(7);
  std::vector<std::string> texts = {"", "aGk=", "aGk", "aGk==", "aGl=", "aGl", "a", "aG k=", "-_8=", "aGk=aGk=",
                                    "aG\r\nk=", "aGVsbG8=", "aGVsbG8", "aGVsbG9v", "aGVsbG9=", "aGVsbG8==", "====",
                                    "aGVs\xff" "bG8="};
  for (size_t n = 0; n < 40; ++n) {
    std::string raw(n, '\0');
    for (auto& c : raw) c = static_cast<char>(rng());
    std::string text = base64Encode(raw);
    texts.push_back(text);
    texts.push_back(text.substr(0, text.find('=')));  // unpadded
    if (!text.empty()) {
      std::string damaged = text;
      damaged[rng() % damaged.size()] = "!A=\n"[rng() % 4];
      texts.push_back(damaged);
    }
  }
  for (const std::string& text : texts) {
    auto padded = base64Decode(text, true);
    auto want = padded ? padded : base64Decode(text, false);
    const bool laidOutPlainly = text.find_first_of("\r\n") == std::string::npos &&
                                text.substr(0, text.find_last_not_of('=') + 1).find('=') == std::string::npos;
    for (size_t piece : {1, 2, 3, 5, 7, 64}) {
      Base64Reader reader(text);
      if (!laidOutPlainly) {
        EXPECT_FALSE(reader.ok()) << text;
        break;
      }
      std::string got(reader.size(), '\0');
      bool read = reader.ok();
      for (size_t at = 0; read && at < got.size(); at += piece) {
        read = reader.read(reinterpret_cast<uint8_t*>(got.data()) + at, std::min(piece, got.size() - at));
      }
      ASSERT_EQ(read, want.has_value()) << text << " in pieces of " << piece;
      if (read) {
        EXPECT_EQ(got, *want) << text;
        EXPECT_FALSE(reader.read(reinterpret_cast<uint8_t*>(got.data()), 1)) << "past the end: " << text;
      }
    }
  }
}

}  // namespace
}  // namespace kavrino::base
