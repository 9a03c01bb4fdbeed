/*
 * Checks dumpJsonGo on a nested object filled out of name order, on floats at both sides of each
 * notation switch, and on the two Unicode separators.
 */
#include "base/json_go.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace json_go_test {

using kavrino::base::dumpJsonGo;
using kavrino::base::Json;

TEST(DumpJsonGo, WritesLikeGosEncoder) {
  Json info = Json::object();
  info["width"] = 320;
  info["path"] = "/a/<b> & c.mp4";
  info["fps"] = 30000.0 / 1001.0;
  // A float that must come out as 2; width is an integer and goes through dumpJson instead.
  info["duration"] = 2.0;
  info["has_audio"] = false;
  info["codec"] = "h264";
  info["nested"] = Json::array({Json::object({{"z", 0.5}, {"a", nullptr}})});
  EXPECT_EQ(dumpJsonGo(info),
            R"({"codec":"h264","duration":2,"fps":29.97002997002997,"has_audio":false,)"
            R"("nested":[{"a":null,"z":0.5}],"path":"/a/\u003cb\u003e \u0026 c.mp4","width":320})");
  struct Case {
    double in;
    const char* want;
  };
  // 0.000001 is the lower bound itself and stays fixed, while 1e21 is the upper bound itself and
  // takes an exponent.
  for (const Case& c : std::vector<Case>{{0, "0"},
                                          {-1.5, "-1.5"},
                                          {1e20, "100000000000000000000"},
                                          {1e21, "1e+21"},
                                          {0.000001, "0.000001"},
                                          {1e-7, "1e-7"},
                                          {1.25e-10, "1.25e-10"},
                                          {0.1 + 0.2, "0.30000000000000004"}}) {
    EXPECT_EQ(dumpJsonGo(Json(c.in)), c.want) << c.in;
  }
  // The input holds the real characters; the raw string expects literal backslashes.
  EXPECT_EQ(dumpJsonGo(Json("a\u2028b\u2029\n")), R"("a\u2028b\u2029\n")");
}

}  // namespace json_go_test
