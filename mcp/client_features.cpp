#include "mcp/client_features.h"

#include <map>
#include <mutex>

#include "mcp/tool_steps.h"

namespace kavrino::mcp {
namespace {

const char* const kFeatures[] = {
    "blender_render_v1",  "vfx_textures_v1",   "video_frames_v1",    "skills_v1",
    "chat_images_v1",     "subagents_v1",      "many_images_v1",     "credits_fable52_v1",
    "claude_fable52_xhigh_v1", "skills_limits_v2", "claude_skills_import_v1", "first_output_v1",
};

bool notBuilt() { return false; }

std::mutex gMu;
std::map<std::string, std::function<bool()>>& checks() {
  // Offered only where the video tools can run (false until the media tools say so).
  // A feature whose subsystem is not in this build stays off until that subsystem
  // registers its own check: the desktop and the service offer every advertised feature,
  // and each use of a missing one would fail.
  static std::map<std::string, std::function<bool()>> m{
      {"video_frames_v1", [] { return videoToolsAvailable(); }},
      {"blender_render_v1", notBuilt},
      {"vfx_textures_v1", notBuilt},
      {"skills_v1", notBuilt},
      {"chat_images_v1", notBuilt},
      {"skills_limits_v2", notBuilt},
      {"claude_skills_import_v1", notBuilt},
      {"first_output_v1", notBuilt},
  };
  return m;
}

}  // namespace

std::vector<std::string> currentKavrinoClientFeatures() {
  std::map<std::string, std::function<bool()>> snapshot;
  {
    std::lock_guard lock(gMu);
    snapshot = checks();
  }
  std::vector<std::string> out;
  for (const char* name : kFeatures) {
    auto it = snapshot.find(name);
    if (it != snapshot.end() && it->second && !it->second()) continue;
    out.emplace_back(name);
  }
  return out;
}

void setClientFeatureCheck(const std::string& name, std::function<bool()> check) {
  std::lock_guard lock(gMu);
  checks()[name] = std::move(check);
}

}  // namespace kavrino::mcp
