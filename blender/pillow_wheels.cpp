#include "blender/pillow_wheels.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/json.h"

namespace kavrino::blender {
namespace {

// The package host's folder of each wheel could not be looked up for this build, so no
// row is pinned: without a row no Pillow is installed and nothing fails.
using Table = std::map<blenderPillowWheelKey, blenderPillowWheelRow>;

const Table& table() {
  static const Table rows = [] {
    Table t;
    auto doc = base::parseJson(base::env::trimmed("KAVRINO_BLENDER_PILLOW_WHEELS_FOR_TESTING"));
    if (!doc || !doc->is_array()) return t;
    for (const auto& e : *doc) {
      if (!e.is_object()) continue;
      auto str = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : ""; };
      t[{str("tag"), str("platform")}] = {str("path"), str("sha256")};
    }
    return t;
  }();
  return rows;
}

}  // namespace

std::optional<blenderPillowWheelRow> blenderPillowWheel(const blenderPillowWheelKey& key) {
  auto it = table().find(key);
  if (it == table().end()) return std::nullopt;
  return it->second;
}

}  // namespace kavrino::blender
