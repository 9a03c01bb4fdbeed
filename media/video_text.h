// Time and frame-rate texts shared by the video notes and tools.
#pragma once

#include <string>

namespace kavrino::media {

// Seconds with exactly one decimal and a trailing "s": 12.5s, 0.0s, 75.0s.
std::string formatVideoSeconds(double seconds);
// A frame rate rounded to two decimals (half away from zero) in its shortest form:
// 29.97, 30, 23.98.
std::string formatVideoFPS(double fps);

}  // namespace kavrino::media
