#include "media/video_text.h"

#include <fmt/format.h>

#include <cmath>

namespace kavrino::media {

std::string formatVideoSeconds(double seconds) {
  return fmt::format("{:.1f}s", seconds);
}

std::string formatVideoFPS(double fps) {
  double r = std::round(fps * 100) / 100;
  if (r == 0) r = 0;
  // {} gives the shortest text that reads back the same; rates are at most 1000, so no
  // exponent appears.
  return fmt::format("{}", r);
}

}  // namespace kavrino::media
