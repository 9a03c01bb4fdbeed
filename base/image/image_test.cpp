#include "base/image/image.h"

#include <gtest/gtest.h>

#include <random>
#include <png.h>

#include <algorithm>
#include <cstdint>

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
