#include "mcp/client_features.h"

#include <gtest/gtest.h>

#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace {

// Only features whose subsystem is built are advertised, in the fixed order; a subsystem
// that lands turns its own name back on by registering a check.
TEST(ClientFeatures, OnlyBuiltFeaturesInOrderAndASubsystemCanAddItsOwn) {
  setVideoToolsAvailable(nullptr);
  EXPECT_EQ(currentKavrinoClientFeatures(),
            (std::vector<std::string>{"subagents_v1", "many_images_v1", "credits_fable52_v1", "claude_fable52_xhigh_v1"}));

  setVideoToolsAvailable([] { return true; });
  setClientFeatureCheck("blender_render_v1", [] { return true; });
  EXPECT_EQ(currentKavrinoClientFeatures(),
            (std::vector<std::string>{"blender_render_v1", "video_frames_v1", "subagents_v1", "many_images_v1",
                                      "credits_fable52_v1", "claude_fable52_xhigh_v1"}));

  setClientFeatureCheck("blender_render_v1", [] { return false; });
  setVideoToolsAvailable(nullptr);
}

}  // namespace
}  // namespace kavrino::mcp
