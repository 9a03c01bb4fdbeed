/*
 * Names the content type of a byte sequence by comparing its start with fixed signatures.
 * sniffContentType cuts the data to a prefix, then tries HTML tags, masked patterns, exact
 * prefixes and the MP4 box check in a fixed order, and the first match returns. Data that matches
 * nothing is called text or binary by the bytes it holds. The helpers keep no state and the tables
 * are constant, so calls do not affect each other.
 */
#include "base/mime_sniff.h"

#include <cstdint>
#include <vector>

namespace kavrino::base {
namespace {

bool isWhiteSpaceByte(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTagEnd(unsigned char b) { return b == ' ' || b == '>'; }
// Tab, line feed, form feed, carriage return and escape (0x1B) are the bytes below 0x20 left out,
// so text with terminal colour codes still counts as text.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

size_t skipWhiteSpace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && isWhiteSpaceByte(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

// An HTML tag opening, case-insensitive, followed by a space or ">".
bool htmlMatch(std::string_view d, std::string_view tag) {
  d = d.substr(skipWhiteSpace(d));
  // The extra byte is the one after the tag, so data that ends right after "<html" does not match.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This happens only where the tag has an
    // uppercase letter, so tags must be given in uppercase and '<' or '!' must match as they are.
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  return isTagEnd(static_cast<unsigned char>(d[tag.size()]));
}

// mask needs at least as many bytes as pattern, since one index reads both. A mask byte of 0x00
// ignores the data byte there, and the pattern must then hold 0x00 to match.
bool maskedMatch(std::string_view d, std::string_view mask, std::string_view pattern, bool skipWS) {
  if (skipWS) d = d.substr(skipWhiteSpace(d));
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

bool mp4Match(std::string_view d) {
  if (d.size() < 12) return false;
  auto* p = reinterpret_cast<const unsigned char*>(d.data());
  uint32_t box = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  // The whole box must lie within the sniffed prefix, which also keeps each substr in the loop in
  // range. A size of 24 checks offsets 8, 16 and 20; a size of 8 or less leaves nothing to check
  // and ends in false.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Exact {
  std::string_view sig;
  const char* type;
};
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  bool skipWS;
  const char* type;
};

using namespace std::string_view_literals;

}  // namespace

std::string sniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (htmlMatch(d, tag)) return "text/html; charset=utf-8";
  }
  static const Masked kMaskedText[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
  };
  for (const auto& m : kMaskedText) {
    if (maskedMatch(d, m.mask, m.pattern, m.skipWS)) return m.type;
  }
  static const Exact kExactDocs[] = {{"%PDF-"sv, "application/pdf"}, {"%!PS-Adobe-"sv, "application/postscript"}};
  for (const auto& e : kExactDocs) {
    if (d.starts_with(e.sig)) return e.type;
  }
  // These patterns are four bytes long, so shorter data falls through even when it starts with the
  // mark; a lone UTF-8 mark still ends as UTF-8 text by the last check.
  static const Masked kMasked[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
  };
  for (const auto& m : kMasked) {
    if (maskedMatch(d, m.mask, m.pattern, m.skipWS)) return m.type;
  }
  static const Exact kExact[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : kExact) {
    if (d.starts_with(e.sig)) return e.type;
  }
  if (maskedMatch(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false))
    return "image/webp";
  static const Exact kExactImages[] = {{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"}, {"\xFF\xD8\xFF"sv, "image/jpeg"}};
  for (const auto& e : kExactImages) {
    if (d.starts_with(e.sig)) return e.type;
  }
  // Bytes 4 to 7 of FORM and RIFF files hold a length that varies, so they are masked out. Two
  // literals are split because the A after \x00 would be read as another hex digit.
  static const Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
  };
  for (const auto& m : kMedia) {
    if (maskedMatch(d, m.mask, m.pattern, m.skipWS)) return m.type;
  }
  if (mp4Match(d)) return "video/mp4";
  static const Exact kLater[] = {
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
  };
  for (const auto& e : kLater) {
    if (d.starts_with(e.sig)) return e.type;
  }
  // Embedded OpenType: "LP" at byte 34 after 34 ignored bytes.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static const Exact kFontsArchives[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kFontsArchives) {
    if (d.starts_with(e.sig)) return e.type;
  }
  bool binary = false;
  // Empty data has no binary byte and so counts as text, while a single zero byte makes the data
  // binary.
  for (unsigned char b : d) {
    if (isBinaryByte(b)) {
      binary = true;
      break;
    }
  }
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace kavrino::base
