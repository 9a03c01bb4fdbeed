#include "mcp/client_features.h"

#include <gtest/gtest.h>

#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace client_features_test {

const std::vector<std::string> kAll = {
    "blender_render_v1", "vfx_textures_v1",         "video_frames_v1",  "skills_v1",
    "chat_images_v1",    "subagents_v1",            "many_images_v1",   "credits_fable52_v1",
    "claude_fable52_xhigh_v1", "skills_limits_v2", "claude_skills_import_v1", "first_output_v1"};

// Every feature of the build is offered in the fixed order; only video frames depend on
// the video tools, and their check is asked again for every list.
TEST(ClientFeatures, EveryFeatureInOrderAndVideoFramesOnlyWithTheVideoTools) {
  bool video = false;
  setVideoToolsAvailable([&video] { return video; });
  std::vector<std::string> withoutVideo = kAll;
  std::erase(withoutVideo, "video_frames_v1");
  EXPECT_EQ(currentKavrinoClientFeatures(), withoutVideo);
  video = true;
  EXPECT_EQ(currentKavrinoClientFeatures(), kAll);
  // Nothing registered (a process without the media tools) counts as unavailable.
  setVideoToolsAvailable(nullptr);
  EXPECT_EQ(currentKavrinoClientFeatures(), withoutVideo);
}

}  // namespace client_features_test
}  // namespace kavrino::mcp
