/*
 * Turns a JSON argument object into a checked videoFramesArgs, stopping at the first value that
 * breaks a rule. Optional arguments are fetched through given, so an absent one and a null one are
 * treated alike, and numbers pass through feed::videoNumberArg before their range is tested. Mode
 * is settled first; the rules that tie it to timestamps and sheet come last, once the list is
 * filled in.
 */
#include "media/video_args.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "feed/tool_hints.h"

namespace kavrino::media {
namespace {

// The member when present with a value other than null.
const base::Json* given(const base::Json& args, const char* key) {
  // Arguments that aren't an object count as having no members, so the parser returns its defaults
  // instead of failing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<double> nonNegativeSeconds(const base::Json& v) {
  auto n = feed::videoNumberArg(v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<videoFramesArgs> parseVideoFramesArgs(const base::Json& args) {
  videoFramesArgs out;
  if (const auto* p = given(args, "path"); p && p->is_string()) out.Path = p->get<std::string>();
  out.Mode = "overview";
  if (const auto* m = given(args, "mode"); m && m->is_string()) {
    // "  AT " becomes "at", while blank text keeps the default.
    std::string mode = base::toLowerAscii(base::trimSpace(m->get<std::string>()));
    if (!mode.empty()) out.Mode = mode;
  }
  if (out.Mode != "overview" && out.Mode != "scene" && out.Mode != "at" && out.Mode != "range") {
    return base::fail("mode must be overview, scene, at or range");
  }
  if (const auto* c = given(args, "count")) {
    auto n = feed::videoNumberArg(*c);
    // The floor test refuses fractions such as 2.5, and the range is checked before the cast, so
    // the value fits an int.
    if (!n || *n != std::floor(*n) || *n < 1 || *n > kVideoMaxFrames) {
      return base::fail(fmt::format("count must be a whole number from 1 to {}", kVideoMaxFrames));
    }
    out.Count = static_cast<int>(*n);
    out.HasCount = true;
  }
  if (const auto* s = given(args, "start")) {
    auto n = nonNegativeSeconds(*s);
    if (!n) return base::fail("start must be seconds (0 or more)");
    out.Start = *n;
    out.HasStart = true;
  }
  if (const auto* e = given(args, "end")) {
    auto n = nonNegativeSeconds(*e);
    if (!n) return base::fail("end must be seconds (0 or more)");
    out.End = *n;
    out.HasEnd = true;
  }
  if (const auto* f = given(args, "fps")) {
    auto n = feed::videoNumberArg(*f);
    // Written as !(*n > 0) so that a NaN is refused along with 0 and negative rates.
    if (!n || !(*n > 0) || *n > kVideoMaxFPS) return base::fail("fps must be more than 0 and at most 60");
    out.FPS = *n;
  }
  if (const auto* t = given(args, "timestamps")) {
    if (!t->is_array()) return base::fail("timestamps must be a list of seconds");
    for (const auto& e : *t) {
      auto n = nonNegativeSeconds(e);
      if (!n) return base::fail("timestamps must be seconds (0 or more)");
      out.Timestamps.push_back(*n);
    }
  }
  if (out.Mode == "at") {
    if (out.Timestamps.empty()) {
      return base::fail(
          fmt::format("mode at needs timestamps: the seconds to look at (at most {})", kVideoMaxTimestamps));
    }
    if (out.Timestamps.size() > static_cast<size_t>(kVideoMaxTimestamps)) {
      return base::fail(fmt::format("at most {} timestamps per call", kVideoMaxTimestamps));
    }
  }
  // The default depends on the mode, and only a JSON boolean replaces it: "no" is ignored.
  out.Sheet = out.Mode != "at";
  if (const auto* s = given(args, "sheet"); s && s->is_boolean()) out.Sheet = s->get<bool>();
  return out;
}

}  // namespace kavrino::media
