// The pinned Pillow 12.3.0 wheels for Blender's Python, keyed by CPython tag and platform
// ("linux-x86_64", "darwin-arm64", …): each row is the wheel's folder on the package host
// and its SHA-256. Fixed at build time; KAVRINO_BLENDER_PILLOW_WHEELS_FOR_TESTING (a JSON
// array of {"tag","platform","path","sha256"}) replaces it once per process in tests.
#pragma once

#include <optional>
#include <string>

namespace kavrino::blender {

struct blenderPillowWheelKey {
  std::string tag;
  std::string platform;
  auto operator<=>(const blenderPillowWheelKey&) const = default;
};

struct blenderPillowWheelRow {
  std::string path;    // "xx/yy/<60 hex>/"
  std::string sha256;  // 64 lower-case hex digits
};

std::optional<blenderPillowWheelRow> blenderPillowWheel(const blenderPillowWheelKey& key);

}  // namespace kavrino::blender
