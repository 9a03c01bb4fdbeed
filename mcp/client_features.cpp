#include "mcp/client_features.h"

#include <string_view>

#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace {

struct ClientFeature {
  std::string_view name;
  bool (*available)();  // null: always offered
};

// Video frames need ffmpeg and ffprobe; the check runs anew for every list, so a pair
// installed or put on PATH after start-up is offered from then on.
constexpr ClientFeature kClientFeatures[] = {
    {"blender_render_v1", nullptr},
    {"vfx_textures_v1", nullptr},
    {"video_frames_v1", videoToolsAvailable},
    {"skills_v1", nullptr},
    {"chat_images_v1", nullptr},
    {"subagents_v1", nullptr},
    {"many_images_v1", nullptr},
    {"credits_fable52_v1", nullptr},
    {"claude_fable52_xhigh_v1", nullptr},
    {"skills_limits_v2", nullptr},
    {"claude_skills_import_v1", nullptr},
    {"first_output_v1", nullptr},
};

}  // namespace

std::vector<std::string> currentKavrinoClientFeatures() {
  std::vector<std::string> out;
  for (const ClientFeature& f : kClientFeatures) {
    if (f.available != nullptr && !f.available()) continue;
    out.emplace_back(f.name);
  }
  return out;
}

}  // namespace kavrino::mcp
