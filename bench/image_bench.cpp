// The PNG re-encoder on a 4096 x 4096 noise PNG that fits at no size it tries (budget:
// 2.5 s), and one full-size quality-85 JPEG encode against `cjpeg -quality 85` on the
// same raster as PPM, in the same run (budget: 1.3 x).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/image/image.h"
#include "bench/lib/bench_line.h"
#include "media/image_ops.h"

using namespace kavrino;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

int main() {
  const int side = 4096;
  base::image::Raster noise(side, side);
  std::mt19937 rng(42);
  for (auto& b : noise.pixels) b = static_cast<uint8_t>(rng());
  for (int i = 3; i < static_cast<int>(noise.pixels.size()); i += 4) noise.pixels[i] = 255;
  std::string png = *base::image::encodePNG(noise);

  auto start = Clock::now();
  auto jpeg = media::transcodeLargePNG(png);
  double transcode = seconds(start);
  fmt::print("transcodeLargePNG on a {} MB noise PNG: {}\n", png.size() >> 20, jpeg ? "replaced" : "left as PNG");

  // The same raster as PPM for cjpeg; the best of three runs each.
  char dir[] = "/tmp/image-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string ppm = std::string(dir) + "/noise.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << side << " " << side << "\n255\n";
    for (size_t i = 0; i < noise.pixels.size(); i += 4) out.write(reinterpret_cast<const char*>(&noise.pixels[i]), 3);
  }
  double ours = 1e9, theirs = 1e9;
  bool cjpegOk = true;
  for (int run = 0; run < 3; ++run) {
    start = Clock::now();
    auto encoded = base::image::encodeJPEG(noise, 85);
    ours = std::min(ours, seconds(start));
    if (!encoded) return 1;
    start = Clock::now();
    int rc = std::system(fmt::format("cjpeg -quality 85 -outfile {}/noise.jpg {}", dir, ppm).c_str());
    theirs = std::min(theirs, seconds(start));
    if (rc != 0) {
      fmt::print("cjpeg failed (install libjpeg-turbo-progs)\n");
      cjpegOk = false;
      break;
    }
  }
  bench::print({"transcodeLargePNG 4096^2 noise", transcode, "s", "", 0, 2.5});
  // The budget is relative to cjpeg: without it the figure stands alone.
  bench::print(
      {"quality-85 JPEG encode 4096^2", ours, "s", cjpegOk ? "cjpeg -quality 85" : "", theirs, cjpegOk ? 1.3 : 0});
  std::system(fmt::format("rm -rf {}", dir).c_str());
  return 0;
}
