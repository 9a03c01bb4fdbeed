#include "base/image/image.h"

#include <gtest/gtest.h>

#include <random>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_test {

using namespace kavrino::base::image;

Raster gradient(int w, int h) {
  Raster r(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = r.at(x, y);
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 11);
      p[2] = static_cast<uint8_t>((x + y) * 3);
      p[3] = static_cast<uint8_t>(255 - x);
    }
  }
  return r;
}

// A 16-bit linear RGB PNG (libpng writes it with a gamma of 1.0): decoding must keep the
// stored high bytes and not apply that gamma.
std::string sixteenBitLinearPNG(uint16_t sample) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 2;
  img.height = 1;
  img.format = PNG_FORMAT_LINEAR_RGB;
  std::vector<uint16_t> px(6, sample);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) << img.message;
  out.resize(size);
  return out;
}

TEST(ImageCodec, PNGRoundTripKeepsEveryByteAndHeaderReadsSize) {
  Raster src = gradient(37, 19);
  auto png = encodePNG(src);
  ASSERT_TRUE(png) << png.error().text();
  auto h = readHeader(*png);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, "png");
  EXPECT_EQ(h->width, 37);
  EXPECT_EQ(h->height, 19);
  auto back = decodeBounded(*png, 37);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pixels, src.pixels);
}

TEST(ImageCodec, SixteenBitSamplesKeepTheirHighByteWithoutGamma) {
  auto back = decodeBounded(sixteenBitLinearPNG(0x8040), 16);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->width, 2);
  EXPECT_EQ(back->at(1, 0)[0], 0x80);
  EXPECT_EQ(back->at(1, 0)[3], 0xFF);
}

// The level only trades time for size: every level gives back the same pixels, alpha
// included.
TEST(ImageCodec, PNGAtAnyLevelDecodesToTheSamePixels) {
  Raster src(37, 23);
  std::mt19937 rng(7);
  for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = static_cast<uint8_t>(i % 4 == 3 ? rng() : (i / 4) % 37 * 6);
  for (int level : {1, 6, 9}) {
    auto png = encodePNG(src, level);
    ASSERT_TRUE(png) << level;
    auto back = decodeBounded(*png, 64);
    ASSERT_TRUE(back) << level;
    ASSERT_EQ(back->width, 37);
    ASSERT_EQ(back->height, 23);
    EXPECT_EQ(back->pixels, src.pixels) << level;
  }
  EXPECT_FALSE(encodePNG(Raster(0, 4), 1));
}

// Rows handed over one at a time come back as the same pixels, every filter the encoder
// may pick included (flat runs, gradients, noise); a source that stops fails the encode.
TEST(ImageCodec, PNGFromRowsDecodesToTheSamePixels) {
  Raster src(61, 47);
  std::mt19937 rng(11);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      uint8_t* p = src.at(x, y);
      const bool noisy = y % 3 == 0;
      for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(noisy ? rng() : x < 20 ? 40 * c : x * 5 + y * c);
    }
  }
  int next = 0;
  auto png = encodePNGRows(src.width, src.height, [&](uint8_t* row) {
    std::copy_n(src.at(0, next++), src.stride, row);
    return true;
  });
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(next, src.height);
  auto back = decodeBounded(*png, 64);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->pixels, src.pixels);

  int given = 0;
  auto stopped = encodePNGRows(8, 8, [&](uint8_t*) { return ++given < 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "png: the pixel rows stopped");
  EXPECT_EQ(given, 3);
  EXPECT_FALSE(encodePNGRows(0, 8, [](uint8_t*) { return true; }));
}

// A PNG put together by hand from filtered rows (each row's filter byte first), so that
// every filter and every fault can be set: the zlib stream in stored blocks, the IDAT
// chunks `piece` bytes long.
struct HandMadePNG {
  static uint32_t crc(const std::string& bytes) {
    uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0u - (c & 1)));
    }
    return ~c;
  }
  static std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  static std::string chunk(const std::string& type, const std::string& body) {
    return be32(static_cast<uint32_t>(body.size())) + type + body + be32(crc(type + body));
  }
  static std::string zlibStored(const std::string& raw) {
    std::string z = "\x78\x01";
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
      const size_t n = std::min<size_t>(65535, raw.size() - at);
      z += static_cast<char>(at + n >= raw.size() ? 1 : 0);
      z += {static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff), static_cast<char>((~n >> 8) & 0xff)};
      z += raw.substr(at, n);
      if (raw.empty()) break;
    }
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    return z + be32((b << 16) | a);
  }
  static std::string make(int width, int height, const std::string& zlib, size_t piece) {
    std::string ihdr = be32(static_cast<uint32_t>(width)) + be32(static_cast<uint32_t>(height)) + std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("tEXt", std::string("a\0b", 3));
    for (size_t at = 0; at < zlib.size(); at += piece) png += chunk("IDAT", zlib.substr(at, piece));
    return png + chunk("IEND", "");
  }
};

// libpng's own simplified reader, as the reference for every file below.
std::optional<std::vector<uint8_t>> libpngPixels(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Plain RGBA files have their pixel data inflated apart from libpng: every filter, rows
// spread over many IDAT chunks, and every fault give what libpng gives, pixels or refusal.
TEST(ImageCodec, PlainRGBAFilesDecodeAsLibpngDecodesThem) {
  const int width = 23, height = 40;
  std::mt19937 rng(3);
  std::string rows;
  for (int y = 0; y < height; ++y) {
    rows += static_cast<char>(y % 5);  // none, sub, up, average, Paeth in turn
    for (int i = 0; i < width * 4; ++i) rows += static_cast<char>(y % 4 < 2 ? rng() % 7 * 40 : (i * 13 + y) & 0x3f);
  }
  std::string badFilter = rows;
  badFilter[static_cast<size_t>(width * 4 + 1) * 7] = 5;
  const std::string stream = HandMadePNG::zlibStored(rows);
  std::string badAdler = stream;
  badAdler.back() ^= 1;
  std::string corrupt = HandMadePNG::make(width, height, stream, 97);
  corrupt[corrupt.size() / 2] ^= 0x40;  // inside an IDAT chunk: its CRC no longer holds
  const struct {
    const char* name;
    std::string png;
    bool decodes;
  } cases[] = {
      {"one chunk", HandMadePNG::make(width, height, stream, 1 << 20), true},
      {"many chunks", HandMadePNG::make(width, height, stream, 97), true},
      {"more data after the stream", HandMadePNG::make(width, height, stream + "\x03\x00", 97), true},
      {"bad CRC", corrupt, false},
      {"unknown filter", HandMadePNG::make(width, height, HandMadePNG::zlibStored(badFilter), 97), false},
      {"bad Adler-32", HandMadePNG::make(width, height, badAdler, 97), false},
      {"a row short", HandMadePNG::make(width, height, HandMadePNG::zlibStored(rows.substr(0, rows.size() - width * 4 - 1)), 97), false},
      {"cut in the pixel data", HandMadePNG::make(width, height, stream, 97).substr(0, 1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = libpngPixels(c.png);
    ASSERT_EQ(want.has_value(), c.decodes);
    auto got = decodeBounded(c.png, 64);
    ASSERT_EQ(got.has_value(), c.decodes) << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(got->pixels, *want);
    } else {
      EXPECT_EQ(got.error().text().rfind("png: ", 0), 0u) << got.error().text();
    }
  }
}

TEST(ImageCodec, JPEGRoundTripIsCloseAndBaseline) {
  Raster src(64, 48);
  for (size_t i = 0; i < src.pixels.size(); i += 4) {
    src.pixels[i] = 200;
    src.pixels[i + 1] = 40;
    src.pixels[i + 2] = 90;
    src.pixels[i + 3] = 255;
  }
  auto jpg = encodeJPEG(src, 85);
  ASSERT_TRUE(jpg);
  // SOF0 (baseline) marker, not SOF2 (progressive).
  EXPECT_NE(jpg->find("\xFF\xC0"), std::string::npos);
  auto h = readHeader(*jpg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, "jpeg");
  EXPECT_EQ(h->width, 64);
  auto back = decodeBounded(*jpg, 64);
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->at(10, 10)[0], 200, 4);
  EXPECT_NEAR(back->at(10, 10)[1], 40, 4);
  EXPECT_EQ(back->at(10, 10)[3], 255);
}

TEST(ImageCodec, BadInputFailsWithoutAllocatingOrCrashing) {
  std::string png = *encodePNG(gradient(8, 8));
  // A header announcing 100000 x 5 pixels over a few bytes is refused by its header.
  std::string huge = png;
  huge[16] = 0; huge[17] = 1; huge[18] = static_cast<char>(0x86); huge[19] = static_cast<char>(0xA0);
  struct Case {
    std::string name;
    std::string data;
    int64_t largest;
    std::string error;
  };
  std::vector<Case> cases = {
      {"unknown", "GIF89a......", 100, "image: unknown format"},
      {"empty", "", 100, "image: unknown format"},
      {"too wide", huge, 4096, "the image is 100000x8 pixels, more than 4096 on a side"},
      {"over the bound", png, 7, "the image is 8x8 pixels, more than 7 on a side"},
      {"truncated png", png.substr(0, png.size() / 2), 100, "png: "},
      {"truncated header", png.substr(0, 20), 100, "png: "},
      {"garbage jpeg", std::string("\xFF\xD8\xFF\xE0garbage", 11), 100, "jpeg: "},
  };
  for (const auto& c : cases) {
    auto r = decodeBounded(c.data, c.largest);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
  }
}

}  // namespace image_test
