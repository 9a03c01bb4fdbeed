/*
 * Checks scaling, flattening, the JPEG quality ladder and the PNG replacement, using small rasters
 * with values worked out by hand and seeded noise where the data must compress badly. pngOfSize
 * pads a small picture to an exact byte count, so the size threshold can be tested without a large
 * image. The tests share these helpers but no state.
 */
#include "media/image_ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "base/hash.h"
#include "base/json.h"

namespace image_ops_test {

using namespace kavrino;
using namespace kavrino::media;

// Pixels are given row by row as RGBA; px must hold at least w * h entries.
Raster filled(int w, int h, std::vector<std::array<uint8_t, 4>> px) {
  Raster r(w, h);
  for (int i = 0; i < w * h; ++i) std::copy(px[i].begin(), px[i].end(), r.pixels.begin() + i * 4);
  return r;
}

// The fixed seed gives the same bytes on each run. Alpha is random too, so a test that needs an
// opaque image sets it afterwards.
Raster noise(int w, int h, unsigned seed) {
  Raster r(w, h);
  std::mt19937 rng(seed);
  for (auto& b : r.pixels) b = static_cast<uint8_t>(rng());
  return r;
}

// A small PNG made exactly n bytes long by trailing bytes after its end chunk.
std::string pngOfSize(const Raster& r, size_t n) {
  // resize would cut a longer PNG short, hence the check before it.
  std::string png = *base::image::encodePNG(r);
  EXPECT_LE(png.size(), n);
  png.resize(n, '\0');
  return png;
}

TEST(ScaleNRGBA, EdgeCases) {
  Raster one = filled(1, 1, {{10, 20, 30, 40}});
  // Sizes of 0 and -3 both count as 1.
  Raster tiny = scaleNRGBA(one, 0, -3);
  EXPECT_EQ(tiny.width, 1);
  EXPECT_EQ(tiny.height, 1);

  Raster same = noise(4, 3, 1);
  const uint8_t* before = same.pixels.data();
  Raster back = scaleNRGBA(std::move(same), 4, 3);
  // The same pixel address shows that the buffer was moved through and not copied.
  EXPECT_EQ(back.pixels.data(), before) << "the source itself is returned";

  // The sums of the four channels are 401, 301, 302 and 303; divided by 4 they give 100.25, 75.25,
  // 75.5 and 75.75, so the third also checks that halves round up.
  Raster quad = filled(2, 2, {{0, 0, 0, 0}, {100, 100, 100, 100}, {200, 200, 200, 200}, {101, 1, 2, 3}});
  Raster avg = scaleNRGBA(quad, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(avg.pixels.begin(), avg.pixels.end()), (std::vector<uint8_t>{100, 75, 76, 76}));

  // With a single source pixel all four bilinear taps clamp to it, so its blue value of 30 must
  // come back unchanged.
  Raster doubled = scaleNRGBA(one, 2, 2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(doubled.at(i % 2, i / 2)[2], 30);

  // 3 -> 2: weights 1 and 0.5, then 0.5 and 1.
  Raster row = filled(3, 1, {{0, 0, 0, 255}, {90, 0, 0, 255}, {180, 0, 0, 255}});
  Raster two = scaleNRGBA(row, 2, 1);
  EXPECT_EQ(two.at(0, 0)[0], 30);   // (0*1 + 90*0.5) / 1.5
  EXPECT_EQ(two.at(1, 0)[0], 150);  // (90*0.5 + 180*1) / 1.5

  // Enlarged across, shrunk down: area averaging both ways, so each target pixel is the
  // mean of its two source rows and not an interpolation between columns.
  Raster stripes(10, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) stripes.at(x, y)[0] = static_cast<uint8_t>(x * 20 + (y % 2) * 10);
  // Source column 0 holds 0 and 10 in its first two rows, mean 5, and target columns 0 and 1 both
  // lie inside it. Target column 2 lies in source column 1, with 20 and 30, mean 25. Interpolating
  // across would move column 1 away from 5.
  Raster mixed = scaleNRGBA(stripes, 20, 5);
  EXPECT_EQ(mixed.at(0, 0)[0], 5);
  EXPECT_EQ(mixed.at(1, 0)[0], 5);
  EXPECT_EQ(mixed.at(2, 0)[0], 25);
}

TEST(FlattenOnBlack, TransparencyBecomesBlack) {
  // 200 at alpha 128 gives (200 * 128 + 127) / 255 = 100 in integer division; 100 and 50 become 50
  // and 25 the same way.
  Raster r = filled(2, 1, {{255, 255, 255, 0}, {200, 100, 50, 128}});
  Raster flat = flattenOnBlack(r);
  EXPECT_EQ(std::vector<uint8_t>(flat.pixels.begin(), flat.pixels.end()),
            (std::vector<uint8_t>{0, 0, 0, 255, 100, 50, 25, 255}));
}

// No JPEG fits in one byte, so every quality is tried before the error.
TEST(EncodeJPEGWithin, BudgetOfOneByteFails) {
  auto r = encodeJPEGWithin(noise(16, 16, 2), kTranscodeQualities, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the image could not be made smaller than 1 bytes");
}

// Whatever order the encodes finish in, the answer is the first quality in the list that
// fits the budget.
TEST(EncodeJPEGWithin, FirstQualityThatFitsInListOrder) {
  Raster image = noise(48, 48, 5);
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;  // opaque: encoded as it is
  std::vector<size_t> sizes;
  for (int q : kTranscodeQualities) sizes.push_back(base::image::encodeJPEG(image, q)->size());
  // Each measured size serves once as the budget. The search for first always ends, at want at the
  // latest, and also copes with a lower quality that comes out no smaller. Comparing bytes relies
  // on the encoder giving the same output for the same input.
  for (size_t want = 0; want < sizes.size(); ++want) {
    auto r = encodeJPEGWithin(image, kTranscodeQualities, sizes[want]);
    ASSERT_TRUE(r) << want;
    // The first entry at or under this budget.
    size_t first = 0;
    while (sizes[first] > sizes[want]) ++first;
    EXPECT_EQ(*r, *base::image::encodeJPEG(image, kTranscodeQualities[first])) << want;
  }
}

TEST(TranscodeLargePNG, ThresholdsAndLimits) {
  Raster small = noise(64, 64, 3);
  // The limit itself does not count as large; one byte more does.
  EXPECT_FALSE(transcodeLargePNG(pngOfSize(small, 500'000))) << "exactly 500,000 bytes stays";
  auto replaced = transcodeLargePNG(pngOfSize(small, 500'001));
  ASSERT_TRUE(replaced);
  auto h = base::image::readHeader(*replaced);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, "jpeg");
  EXPECT_EQ(h->width, 64) << "fits at quality 85 at its full size";

  // Fully transparent: an all-black JPEG.
  Raster clear(32, 32);
  auto black = transcodeLargePNG(pngOfSize(clear, 500'001));
  ASSERT_TRUE(black);
  auto decoded = base::image::decodeBounded(*black, 64);
  ASSERT_TRUE(decoded);
  // JPEG is lossy, so black may come back slightly off.
  EXPECT_LE(decoded->at(5, 5)[0], 2);
  EXPECT_EQ(decoded->at(5, 5)[3], 255);

  EXPECT_FALSE(transcodeLargePNG(pngOfSize(Raster(4097, 1), 500'001))) << "wider than 4096 stays PNG";
  std::string jpegBytes = *base::image::encodeJPEG(small, 90);
  // Padded past the threshold so that the format, and not the size, is what refuses it.
  jpegBytes.resize(500'001, '\0');
  EXPECT_FALSE(transcodeLargePNG(jpegBytes)) << "JPEG is never touched";
}

TEST(TranscodeLargePNG, NoiseShrinksUntilItFits) {
  // 1024 x 1024 noise does not fit in 500,000 bytes at full size even at quality 62.
  Raster big = noise(1024, 1024, 4);
  for (size_t i = 3; i < big.pixels.size(); i += 4) big.pixels[i] = 255;
  // Not padded: noise hardly compresses, so about 3 MB of colour data is far above the threshold
  // by itself.
  auto jpeg = transcodeLargePNG(*base::image::encodePNG(big));
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), 500'000u);
  auto h = base::image::readHeader(*jpeg);
  ASSERT_TRUE(h);
  // At least one pass of shrinking took place, the first being to 768 x 768; both sides use the
  // same ratio, so the image stays square.
  EXPECT_LT(h->width, 1024);
  EXPECT_EQ(h->width, h->height);
}

// The two replaced items are the first, whose type matches after trimming and ignoring case, and
// the fifth, which names no type. Another declared type is skipped even though its data is a PNG,
// and data without a PNG header stays as it is.
TEST(TranscodeLargeResultImages, ConsidersOnlyPNGItems) {
  std::string large = base::base64Encode(pngOfSize(noise(8, 8, 5), 500'001));
  std::string notPng = base::base64Encode(std::string(500'001, 'x'));
  base::Json content = base::Json::array({
      {{"type", "image"}, {"data", large}, {"mimeType", " IMAGE/PNG "}},
      {{"type", "image"}, {"data", large}, {"mimeType", "image/webp"}},
      {{"type", "image"}, {"data", large}, {"mimeType", "image/jpeg"}},
      {{"type", "image"}, {"data", notPng}},
      {{"type", "image"}, {"data", large}},
      {{"type", "text"}, {"text", "kept"}},
  });
  mcpwire::Response r{"2.0", "1", base::dumpJson(base::Json{{"content", content}, {"other", 1}}), std::nullopt};
  EXPECT_EQ(transcodeLargeResultImages(&r), 2);
  auto doc = *base::parseJson(r.Result);
  const auto& items = doc["content"];
  EXPECT_EQ(items[0]["mimeType"], "image/jpeg");
  EXPECT_EQ(items[1]["mimeType"], "image/webp");
  EXPECT_EQ(items[2]["data"], large);
  EXPECT_EQ(items[3]["data"], notPng);
  EXPECT_EQ(items[4]["mimeType"], "image/jpeg");
  EXPECT_EQ(items[5]["text"], "kept");
  EXPECT_EQ(doc["other"], 1);

  // No content, content that is not an array, an item that is not an object, and text that is not
  // JSON: each must leave Result byte for byte the same.
  for (std::string raw : {R"({"other": 1})", R"({"content": "x"})", R"({"content": [1]})", "not json"}) {
    mcpwire::Response same{"2.0", "1", raw, std::nullopt};
    EXPECT_EQ(transcodeLargeResultImages(&same), 0);
    EXPECT_EQ(same.Result, raw);
  }
}

}  // namespace image_ops_test
