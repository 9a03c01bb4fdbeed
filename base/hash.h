// Digests and secure randomness (OpenSSL libcrypto).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::base {

// Raw 32-byte digest.
std::string sha256(std::string_view data);
// Raw 32-byte HMAC-SHA256 of data under key.
std::string hmacSHA256(std::string_view key, std::string_view data);
// 64-bit FNV-1a: a fast, stable key for de-duplication, not a secure digest.
uint64_t fnv1a64(std::string_view data);
// Lower-case hexadecimal MD5 of a file's whole content, read in pieces.
Result<std::string> md5FileHex(const std::string& path);
// Raw 32-byte SHA-256 of a file's whole content.
Result<std::string> sha256File(const std::string& path);
// SHA-256 of data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view piece);
  // Raw 32-byte digest; the stream is spent.
  std::string finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// n bytes from the system's cryptographically secure source.
Result<std::string> secureRandomBytes(size_t n);
// Standard base64 with padding.
std::string base64Encode(std::string_view raw);
// Appends the same text to out, written in place (no intermediate copy of a large body).
void base64EncodeAppend(std::string& out, std::string_view raw);
// Strict standard base64: padding as padded says, zero trailing bits, line breaks skipped;
// fails with "illegal base64 data at input byte %d".
Result<std::string> base64Decode(std::string_view text, bool padded = true);
// Standard base64 decoded a piece at a time from where the text lies, for a large text
// whose bytes are used as they come (an image's rows) and never held whole. It reads only
// text laid out as encoders write it: no line breaks, "=" signs only at the end. Such a
// text is read as base64Decode reads it with padding or, failing that, without: the same
// bytes, and a fault (a character outside the alphabet, bits left over at the end) makes
// read fail. A text laid out otherwise, or whose padding is right neither way, is not
// ok(); base64Decode then decides and names the fault.
class Base64Reader {
 public:
  explicit Base64Reader(std::string_view text);
  bool ok() const { return ok_; }
  // The bytes the whole text decodes to.
  size_t size() const { return size_; }
  // The next n bytes into out; false when the text is not ok, n goes past the end, or the
  // characters read are no valid base64 (the reader then stays failed).
  bool read(uint8_t* out, size_t n);

 private:
  bool group(uint8_t* out);

  std::string_view text_;
  size_t symbols_ = 0;  // characters before the "=" signs
  size_t pos_ = 0;      // characters read
  size_t size_ = 0;
  size_t produced_ = 0;
  uint8_t pending_[3] = {};  // the decoded bytes of a group not yet taken
  size_t pendingAt_ = 0;
  size_t pendingEnd_ = 0;
  bool ok_ = false;
};
// Compares without stopping at the first difference; false when the lengths differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kavrino::base
