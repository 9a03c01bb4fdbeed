/*
 * Checks argument parsing and frame planning on plain numbers, so no clip or child process is
 * needed. The args helper sends a JSON literal through the real parser, and the plan tests feed
 * its result to planVideoFrames, so they depend on the parser's defaults too. times and marks
 * reduce a plan to vectors that one expectation can compare. The plans use 25 fps, which puts the
 * last usable time 0.06 s before the end, or at 0 for a shorter clip.
 */
#include "media/video_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/video_args.h"

namespace video_plan_test {

using namespace kavrino;
using namespace kavrino::media;
using base::Json;

videoFramesArgs args(const char* json) {
  auto doc = base::parseJson(json);
  EXPECT_TRUE(doc.has_value()) << json;
  auto a = parseVideoFramesArgs(*doc);
  EXPECT_TRUE(a.has_value()) << json << ": " << (a ? "" : a.error().text());
  // EXPECT_TRUE records a failure but doesn't stop, so after a refused parse the caller gets a
  // default object instead of reading a value that isn't there.
  return a ? *a : videoFramesArgs{};
}

std::vector<double> times(const videoFramePlan& p) {
  std::vector<double> out;
  for (const auto& f : p.frames) out.push_back(f.Time);
  return out;
}

std::vector<bool> marks(const videoFramePlan& p) {
  std::vector<bool> out;
  for (const auto& f : p.frames) out.push_back(f.SceneCut);
  return out;
}

TEST(VideoFramesArgs, ErrorsVerbatim) {
  struct Case {
    const char* json;
    // A null error means that the arguments must be accepted.
    const char* error;
  };
  // The cases keep pointers into this string, so it has to outlive the loop. The limit is written
  // out as 24, so a change to kVideoMaxFrames makes these cases fail.
  const std::string count = "count must be a whole number from 1 to 24";
  // Some rows pin the order of the checks: an unknown mode is reported before a bad count, and a
  // bad start is refused even in mode at, which doesn't use it.
  for (const Case& c : std::vector<Case>{
           {R"({"count":0})", count.c_str()},
           {R"({"count":25})", count.c_str()},
           {R"({"count":2.5})", count.c_str()},
           {R"({"count":true})", count.c_str()},
           {R"({"count":"8 "})", nullptr},
           {R"({"count":null})", nullptr},
           {R"({"mode":"zoom","count":0})", "mode must be overview, scene, at or range"},
           {R"({"start":-1})", "start must be seconds (0 or more)"},
           {R"({"mode":"at","timestamps":[1],"start":-1})", "start must be seconds (0 or more)"},
           {R"({"end":"12 s"})", "end must be seconds (0 or more)"},
           {R"({"fps":0})", "fps must be more than 0 and at most 60"},
           {R"({"fps":61})", "fps must be more than 0 and at most 60"},
           {R"({"timestamps":3})", "timestamps must be a list of seconds"},
           {R"({"timestamps":[1,"x"]})", "timestamps must be seconds (0 or more)"},
           {R"({"mode":"at"})", "mode at needs timestamps: the seconds to look at (at most 8)"},
           {R"({"mode":"at","timestamps":[1,2,3,4,5,6,7,8,9]})", "at most 8 timestamps per call"},
       }) {
    auto doc = base::parseJson(c.json);
    ASSERT_TRUE(doc.has_value());
    auto a = parseVideoFramesArgs(*doc);
    if (c.error == nullptr) {
      EXPECT_TRUE(a.has_value()) << c.json;
    } else {
      ASSERT_FALSE(a.has_value()) << c.json;
      EXPECT_EQ(a.error().text(), c.error) << c.json;
    }
  }
}

TEST(VideoFramesArgs, ReadsModesNumbersAndSheet) {
  auto a = args(R"({"path":"/v/clip.mp4"})");
  EXPECT_EQ(a.Mode, "overview");
  EXPECT_EQ(a.Path, "/v/clip.mp4");
  EXPECT_TRUE(a.Sheet);
  EXPECT_FALSE(a.HasCount);

  // Covers the lenient forms together: mode in other case and with spaces, numbers given as text
  // with or without a unit, and a repeated timestamp that must stay in its place.
  a = args(R"({"mode":"  AT ","timestamps":[5,"1.5s",5],"count":"8"})");
  EXPECT_EQ(a.Mode, "at");
  EXPECT_EQ(a.Timestamps, (std::vector<double>{5, 1.5, 5}));
  EXPECT_EQ(a.Count, 8);
  EXPECT_FALSE(a.Sheet);  // single images by default in mode at

  // An explicit true beats the default of mode at, and a path that isn't a string is ignored
  // instead of refused.
  a = args(R"({"mode":"at","timestamps":[1],"sheet":true,"path":7})");
  EXPECT_TRUE(a.Sheet);
  EXPECT_EQ(a.Path, "");
  a = args(R"({"mode":"range","sheet":"no","fps":2,"start":" 2 ","end":"4s"})");
  EXPECT_TRUE(a.Sheet);  // a non-boolean sheet is ignored
  EXPECT_EQ(a.FPS, 2);
  EXPECT_TRUE(a.HasStart && a.HasEnd);
  EXPECT_EQ(a.Start, 2);
  EXPECT_EQ(a.End, 4);
}

TEST(VideoPlan, LastFrameTime) {
  EXPECT_NEAR(videoLastFrameTime(10, 25), 9.94, 1e-9);
  // A rate of 0 means unknown and falls back to 0.04 s per frame, the same interval as 25 fps.
  EXPECT_NEAR(videoLastFrameTime(10, 0), 9.94, 1e-9);
  EXPECT_NEAR(videoLastFrameTime(2, 30000.0 / 1001), 2 - 1.5 * 1001 / 30000.0, 1e-9);
  // 0.01 - 0.06 is negative, so the result is held at 0.
  EXPECT_EQ(videoLastFrameTime(0.01, 25), 0);
}

TEST(VideoPlan, OverviewDefaultsAndCuts) {
  auto p = planVideoFrames(90, 25, args("{}"), {}, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mode, "overview");
  EXPECT_EQ(times(*p), (std::vector<double>{5, 15, 25, 35, 45, 55, 65, 75, 85}));
  EXPECT_EQ(p->note, "");

  // 1 s is under a quarter of the 10 s spacing: the frame at 35 moves; 4 s is not: a frame is added.
  p = planVideoFrames(90, 25, args("{}"), {31, 36}, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(times(*p), (std::vector<double>{5, 15, 25, 31, 36, 45, 55, 65, 75, 85}));
  // Both the added frame and the moved one carry a mark, and the marks still match their times
  // after sorting.
  EXPECT_EQ(marks(*p), (std::vector<bool>{false, false, false, true, true, false, false, false, false, false}));

  // A second cut 0.05 s after a marked frame is already covered.
  p = planVideoFrames(90, 25, args("{}"), {36, 36.05}, true);
  ASSERT_TRUE(p.has_value());
  // The cut at 36 moves the frame from 35, and 36.05 adds nothing, so the count stays at nine.
  EXPECT_EQ(p->frames.size(), 9u);

  // The three-scene clip: cuts at 10 and 20 are added beside the nine even frames.
  p = planVideoFrames(30, 25, args("{}"), {10, 20}, true);
  ASSERT_TRUE(p.has_value());
  // The spacing is 30 / 9, about 3.33 s, and a quarter of it is 0.83 s. Each cut is about 1.67 s
  // from the nearest even frame, too far to move it.
  EXPECT_EQ(p->frames.size(), 11u);

  // At 24 frames a cut far from every frame is dropped.
  p = planVideoFrames(240, 25, args(R"({"count":24})"), {10}, true);
  ASSERT_TRUE(p.has_value());
  // The even frames stand at 5, 15 and so on, so the cut at 10 is 5 s from its neighbours, beyond
  // the 2.5 s limit for moving one, and the plan is already at its maximum.
  EXPECT_EQ(p->frames.size(), 24u);

  // Frames clamped together merge into one.
  p = planVideoFrames(0.05, 25, args(R"({"count":3})"), {}, true);
  ASSERT_TRUE(p.has_value());
  // The last usable time is 0 here, because 0.05 - 0.06 is negative, so the three frames land on
  // 0.
  EXPECT_EQ(times(*p), (std::vector<double>{0}));
}

TEST(VideoPlan, SceneSpreadsCutsOrFallsBack) {
  std::vector<double> cuts;
  for (int i = 1; i <= 100; ++i) cuts.push_back(i * 1.0);
  // The planner puts 0 before the 100 cuts, so 24 frames are picked from 101 candidates.
  auto p = planVideoFrames(200, 25, args(R"({"mode":"scene"})"), cuts, true);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->frames.size(), 24u);
  EXPECT_EQ(p->mode, "scene");
  EXPECT_EQ(p->frames.front().Time, 0);
  EXPECT_FALSE(p->frames.front().SceneCut);
  EXPECT_EQ(p->frames.back().Time, 100);  // the last cut included
  EXPECT_EQ(p->frames[1].Time, 4);        // round(1 * 100 / 23)
  for (size_t i = 1; i < p->frames.size(); ++i) EXPECT_TRUE(p->frames[i].SceneCut);

  p = planVideoFrames(30, 25, args(R"({"mode":"scene"})"), {10, 20}, true);
  ASSERT_TRUE(p.has_value());
  // Without a count, scene mode allows 24 frames instead of the usual nine, so 0 and both cuts
  // fit.
  EXPECT_EQ(times(*p), (std::vector<double>{0, 10, 20}));

  p = planVideoFrames(30, 25, args(R"({"mode":"scene"})"), {}, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->mode, "overview");
  EXPECT_EQ(p->note, "Scene detection didn't finish, so this is an overview instead.");
  EXPECT_EQ(p->frames.size(), 9u);
  // The cut list is just as empty as before, but detection did finish, so the note must give the
  // other reason.
  p = planVideoFrames(30, 25, args(R"({"mode":"scene"})"), {}, true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->note, "No scene cuts were found, so this is an overview instead.");
}

TEST(VideoPlan, AtAndRange) {
  auto p = planVideoFrames(10, 25, args(R"({"mode":"at","timestamps":[12,3,3]})"), {}, false);
  ASSERT_TRUE(p.has_value());
  // Both 3s stay: mode at doesn't merge, so frames match the timestamps one for one.
  ASSERT_EQ(p->frames.size(), 3u);
  EXPECT_NEAR(p->frames[0].Time, 9.94, 1e-9);
  EXPECT_EQ(p->frames[1].Time, 3);
  EXPECT_EQ(p->frames[2].Time, 3);
  EXPECT_EQ(p->note, "Timestamps past the end were moved to the last frame (9.9s).");

  p = planVideoFrames(10, 25, args(R"({"mode":"range","start":2,"end":4,"fps":2})"), {}, false);
  ASSERT_TRUE(p.has_value());
  // floor(2 * 2) + 1 = 5 frames, with both ends included.
  EXPECT_EQ(times(*p), (std::vector<double>{2, 2.5, 3, 3.5, 4}));
  p = planVideoFrames(10, 25, args(R"({"mode":"range","start":2,"end":4,"fps":60})"), {}, false);
  ASSERT_TRUE(p.has_value());
  // 60 fps over 2 s would be 121 frames, so the limit of 24 applies.
  EXPECT_EQ(p->frames.size(), 24u);
  p = planVideoFrames(10, 25, args(R"({"mode":"range","start":3,"end":3})"), {}, false);
  ASSERT_TRUE(p.has_value());
  // An end equal to start is a valid stretch of one frame; only an earlier end is an error.
  EXPECT_EQ(times(*p), (std::vector<double>{3}));
  // One frame of a stretch is its start, never a division by zero.
  p = planVideoFrames(10, 25, args(R"({"mode":"range","start":2,"end":6,"count":1})"), {}, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(times(*p), (std::vector<double>{2}));
  p = planVideoFrames(10, 25, args(R"({"mode":"range"})"), {}, false);
  ASSERT_TRUE(p.has_value());
  // With no bounds, count or fps, the range is the whole video and the default of nine frames
  // applies, the last of them at 9.94.
  EXPECT_EQ(p->frames.size(), 9u);
  EXPECT_NEAR(p->frames.back().Time, 9.94, 1e-9);

  struct Case {
    const char* json;
    double duration;
    const char* error;
  };
  // A start of 10 has reached the video's length, while 9.97 hasn't but lies after the last usable
  // time of 9.94, so the two give different errors. The zero length is refused before the mode is
  // looked at.
  for (const Case& c : std::vector<Case>{
           {R"({"mode":"range","start":10})", 10, "start 10.0s is past the end of the video (10.0s)"},
           {R"({"mode":"range","start":9.97})", 10, "end must be after start"},
           {R"({"mode":"range","start":4,"end":2})", 10, "end must be after start"},
           {R"({})", 0, "couldn't read the video's length"},
       }) {
    auto r = planVideoFrames(c.duration, 25, args(c.json), {}, false);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace video_plan_test
