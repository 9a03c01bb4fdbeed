#include "base/mime_sniff.h"

#include <gtest/gtest.h>

namespace mime_sniff_test {

using kavrino::base::sniffContentType;
using namespace std::string_literals;

TEST(MimeSniff, StandardTable) {
  struct Case {
    std::string data;
    std::string want;
  };
  std::vector<Case> cases = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      // A WebP whose first chunk is not VP8*: no image type by the table.
      {"RIFF\x10\0\0\0WEBPALPH\x02\0\0\0"s, "application/octet-stream"},
      {"BM\0\0"s, "image/bmp"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"hello world\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\0\x01\x02"s, "application/octet-stream"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
      {"OggS\0"s, "application/ogg"},
      {"RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes count: a binary byte after them leaves text as text.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace mime_sniff_test
