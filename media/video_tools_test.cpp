/*
 * Pins the wording of the manifest and the caption by calling the two text builders directly, so
 * no video, session or ffmpeg is needed. Each frame is written as its time in seconds and a flag
 * that marks a scene cut.
 */
#include "media/video_tools.h"

#include <gtest/gtest.h>

#include "media/video_probe.h"

namespace video_tools_test {

using namespace kavrino::media;

TEST(VideoFramesText, ManifestByMode) {
  videoProbe probe;
  probe.Duration = 30;
  probe.Width = 320;
  probe.Height = 240;
  probe.FPS = 25;
  const std::string zoom =
      "Zoom in with mode \"at\" (timestamps, at most 8, full frames) or \"range\" (start, end, count). The user sees "
      "these frames too.";
  // The flags drive the counts: one of three frames is flagged, hence 2 evenly spaced and 1 at a
  // cut. The note gets its own line before the zoom hint.
  EXPECT_EQ(videoFramesManifest("a.mp4", "overview", "Scene detection didn't finish, so this is an overview instead.",
                                {{5, false}, {10, true}, {15, false}}, probe, true),
            "a.mp4: 30.0 s, 320x240, 25 fps.\n"
            "Overview: 3 frames (2 evenly spaced, 1 at scene cuts), as one contact sheet numbered left to right, top to "
            "bottom:\n#1 -> t=5.0s\n#2 -> t=10.0s (scene cut)\n#3 -> t=15.0s\n"
            "Scene detection didn't finish, so this is an overview instead.\n" +
                zoom);
  // An empty note leaves no blank line behind.
  EXPECT_EQ(videoFramesManifest("a.mp4", "at", "", {{65, false}}, probe, false),
            "a.mp4: 30.0 s, 320x240, 25 fps.\nFrames at the requested times, one image each, in this order:\n"
            "#1 -> t=65.0s\n" +
                zoom);
  EXPECT_NE(videoFramesManifest("a.mp4", "range", "", {{2, false}, {4, false}}, probe, true)
                .find("\n2 frames from 2.0s to 4.0s, as one contact sheet numbered left to right, top to bottom:\n"),
            std::string::npos);
  // The unflagged frame at 0 is the opening one, so three frames make 2 cuts.
  EXPECT_NE(videoFramesManifest("a.mp4", "scene", "", {{0, false}, {10, true}, {20, true}}, probe, true)
                .find("\nScenes: the opening frame and 2 scene cut(s), as one"),
            std::string::npos);
}

TEST(VideoFramesText, Captions) {
  struct Case {
    std::string mode;
    std::vector<plannedVideoFrame> frames;
    std::string want;
  };
  // Clock times drop fractions: 125.5 s reads 2:05. The frames at 5 and 5.5 s still give two equal
  // clock times, because it is the times that differ, not their text.
  for (const Case& c : std::vector<Case>{
           {"at", {{65, false}, {125.5, false}}, "clip.mp4 1:05-2:05"},
           {"at", {{5, false}}, "clip.mp4 0:05"},
           {"range", {{5, false}, {5.5, false}}, "clip.mp4 0:05-0:05"},
           {"range", {{3725, false}, {3726, false}}, "clip.mp4 1:02:05-1:02:06"},
           {"overview", {{5, false}, {15, false}}, "clip.mp4"},
           {"scene", {{0, false}, {10, true}}, "clip.mp4"},
       }) {
    EXPECT_EQ(videoFramesCaption("clip.mp4", c.mode, c.frames), c.want) << c.mode;
  }
  // Cut to 200 characters, not bytes.
  std::string e = "\u00e9", longName(180, 'x'), want(180, 'x');
  // The accented letter takes two bytes in UTF-8, so the expected 200 characters are 220 bytes.
  // The extension and the time fall beyond the cut.
  for (int i = 0; i < 30; ++i) longName += e;
  for (int i = 0; i < 20; ++i) want += e;
  EXPECT_EQ(videoFramesCaption(longName + ".mp4", "at", {{1, false}}), want);
}

}  // namespace video_tools_test
