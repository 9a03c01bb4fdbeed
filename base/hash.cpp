/*
 * Computes hashes and message authentication codes with OpenSSL, draws random bytes, compares
 * secrets and converts base64. File digests run through one helper that feeds the file piece by
 * piece into a digest context, so a large file isn't held in memory. Digests come back as raw
 * bytes unless the function's name says hex. Base64 text is decoded either whole, with line breaks
 * allowed, or in caller-sized reads from a view that carries undelivered bytes from one read to
 * the next; both decoders share one lookup table.
 */
#include "base/hash.h"

#include <algorithm>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "base/strings.h"

namespace kavrino::base {
namespace {

// Returns the raw digest, not hex. The descriptor stays ours, since readPieces leaves it open, so
// it is closed before the read's result is looked at and both outcomes release it.
Result<std::string> digestFile(const std::string& path, const EVP_MD* md) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  auto read = readPieces(fd, path, [&](std::string_view piece) -> Status {
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    return {};
  });
  ::close(fd);
  if (!read) return fail(read.error());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  // The digest is binary and may hold zero bytes, so the length has to be passed.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

// Gives 32 raw bytes; an empty result means the computation failed, so callers must not take it
// for a code.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

uint64_t fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  // The unsigned type matters: a signed char of 0x80 or more would be sign-extended and flip the
  // upper bits of h. Empty data returns the starting value.
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> md5FileHex(const std::string& path) {
  auto d = digestFile(path, EVP_md5());
  if (!d) return fail(d.error());
  return hexEncode(*d);
}

Result<std::string> sha256File(const std::string& path) { return digestFile(path, EVP_sha256()); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

// Ends the digest: call it once, after the last update(), because the context takes no more data
// once finalised.
std::string Sha256Stream::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> secureRandomBytes(size_t n) {
  std::string out(n, '\0');
  // A failure must reach the caller, as out was filled with zeros and would otherwise pass for
  // random bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail(Error("secure random source failed"));
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length shows at once.
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Differences are gathered without leaving early, so the time doesn't tell where the first
  // mismatch lies.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::string base64Encode(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four raw bytes need 4 * 2 + 1 = 9; the resize below then drops the NUL
  // and leaves 8.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// raw must not point into out, whose buffer may move when it grows.
void base64EncodeAppend(std::string& out, std::string_view raw) {
  const size_t at = out.size();
  const size_t room = 4 * ((raw.size() + 2) / 3) + 1;
  out.resize_and_overwrite(at + room, [&](char* buf, size_t) {
    // EVP_EncodeBlock takes an int length: encode in pieces of whole 3-byte groups.
    constexpr size_t kPiece = size_t{3} << 28;
    size_t written = at;
    for (size_t off = 0; off < raw.size(); off += kPiece) {
      const size_t len = std::min(kPiece, raw.size() - off);
      // A full piece is a multiple of three bytes, so "=" can appear only at the very end. Each
      // piece's closing NUL is overwritten by the next piece, and the last one is cut off by the
      // returned length.
      written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf + written),
                                                     reinterpret_cast<const unsigned char*>(raw.data() + off),
                                                     static_cast<int>(len)));
    }
    return written;
  });
}

namespace {

// Each character's 6 bits; -1 outside the standard alphabet.
const std::array<int8_t, 256>& base64Values() {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

Result<std::string> base64Decode(std::string_view text, bool padded) {
  const auto& table = base64Values();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  size_t symbols = 0;
  size_t pads = 0;
  for (; pos < text.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int8_t v = table[c];
    if (v < 0) return fail(fmt::format("illegal base64 data at input byte {}", pos));
    // Old bits run off the top of acc harmlessly; only its lowest `bits` bits are still waiting to
    // be output.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // After the first "=", only more "=" signs and line breaks may follow.
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || !padded) return fail(fmt::format("illegal base64 data at input byte {}", pos));
    ++pads;
  }
  size_t rest = symbols % 4;
  // One leftover character holds 6 bits, too few for a byte.
  if (rest == 1) return fail(fmt::format("illegal base64 data at input byte {}", text.size()));
  if (padded) {
    // Padding must fill the last group exactly: "TWE=" has three symbols, so rest is 3 and one "="
    // is required.
    if ((rest == 0 && pads != 0) || (rest != 0 && pads != 4 - rest)) {
      return fail(fmt::format("illegal base64 data at input byte {}", text.size()));
    }
  } else if (pads != 0) {
    return fail(fmt::format("illegal base64 data at input byte {}", text.size()));
  }
  // Trailing bits past the last whole byte must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail(fmt::format("illegal base64 data at input byte {}", text.size()));
  }
  return out;
}

Base64Reader::Base64Reader(std::string_view text) : text_(text) {
  size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  symbols_ = text.size() - pads;
  // Line breaks and inner "=" signs are for base64Decode; memchr finds them at memory speed.
  const std::string_view symbols = text.substr(0, symbols_);
  for (char c : {'\r', '\n', '='}) {
    // Returning before ok_ is set makes every read() fail, which leaves such text to base64Decode.
    if (std::memchr(symbols.data(), c, symbols.size()) != nullptr) return;
  }
  const size_t rest = symbols_ % 4;
  // Unlike base64Decode, this takes text with full padding or none at all, without being told
  // which.
  if (rest == 1 || (pads != 0 && (rest == 0 || pads != 4 - rest))) return;
  // A short group of two or three characters yields one or two bytes: "TWFuTQ==" has 6 symbols,
  // giving 3 + 1 = 4 bytes. Illegal characters aren't looked for here; they surface in read().
  size_ = symbols_ / 4 * 3 + (rest == 0 ? 0 : rest - 1);
  ok_ = true;
}

// The next group of up to four characters into out; the last, short group must leave no
// bits set beyond its bytes.
bool Base64Reader::group(uint8_t* out) {
  const auto& table = base64Values();
  const size_t n = std::min<size_t>(4, symbols_ - pos_);
  uint32_t acc = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t v = table[static_cast<unsigned char>(text_[pos_ + i])];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
  }
  pos_ += n;
  if (n == 4) {
    out[0] = static_cast<uint8_t>(acc >> 16), out[1] = static_cast<uint8_t>(acc >> 8), out[2] = static_cast<uint8_t>(acc);
    return true;
  }
  // Two characters carry one byte and four spare bits, three carry two bytes and two.
  const int spare = n == 2 ? 4 : 2;
  if ((acc & ((1u << spare) - 1)) != 0) return false;
  acc >>= spare;
  if (n == 3) {
    out[0] = static_cast<uint8_t>(acc >> 8), out[1] = static_cast<uint8_t>(acc);
  } else {
    out[0] = static_cast<uint8_t>(acc);
  }
  return true;
}

bool Base64Reader::read(uint8_t* out, size_t n) {
  // Asking for more than is left is an error, not a short read. Any failure clears ok_, so later
  // reads fail too, and out may already be partly written.
  if (!ok_ || n > size_ - produced_) return (ok_ = false);
  produced_ += n;
  // Bytes left from a group split by the previous read go first. If n is still above zero
  // afterwards, nothing is pending and pos_ stands at the start of a group.
  for (; n > 0 && pendingAt_ < pendingEnd_; --n) *out++ = pending_[pendingAt_++];
  const auto& table = base64Values();
  const auto* in = reinterpret_cast<const unsigned char*>(text_.data());
  for (; n >= 3 && symbols_ - pos_ >= 4; n -= 3, out += 3, pos_ += 4) {
    const int a = table[in[pos_]], b = table[in[pos_ + 1]], c = table[in[pos_ + 2]], d = table[in[pos_ + 3]];
    // An illegal character is -1 in the table, and its sign bit survives the OR, so one test
    // covers all four.
    if ((a | b | c | d) < 0) return (ok_ = false);
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    out[0] = static_cast<uint8_t>(v >> 16), out[1] = static_cast<uint8_t>(v >> 8), out[2] = static_cast<uint8_t>(v);
  }
  if (n == 0) return true;
  // A group cut by the end of this read, or the text's last, short group.
  const size_t bytes = std::min<size_t>(4, symbols_ - pos_) - 1;
  // The byte count had to be taken before this call, which moves pos_ on. The size check at the
  // top guarantees that n is no larger than that count.
  if (!group(pending_)) return (ok_ = false);
  pendingAt_ = 0;
  pendingEnd_ = bytes;
  // Whatever isn't copied stays in pending_ for the next call: reading 1 byte of "TWFu" keeps 2.
  for (; n > 0; --n) *out++ = pending_[pendingAt_++];
  return true;
}

}  // namespace kavrino::base
