// The user's look for Blender renders: stored by the server in the desktop settings file
// ("render_style"), read afresh by every render call of every session, and filled into
// the render arguments the agent left out.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::blender {

struct RenderStyleSettings {
  std::string style;     // "standard", "ultrabright", "clean"
  std::string lighting;  // "bright", "pristine", "studio", "soft", "rim", "flat"
  std::optional<bool> outline, halo, sparkles, glow, gloss;  // unset: no preference

  // Style and lighting trimmed, lower-cased and emptied when unknown; nullopt when nothing
  // is set then.
  std::optional<RenderStyleSettings> normalized() const;
};

// Members of the wrong type are ignored.
RenderStyleSettings decodeRenderStyleSettings(const base::Json& doc);
base::Json encodeRenderStyleSettings(const RenderStyleSettings& settings);

// The normalised record of the desktop settings file, or nullopt.
std::optional<RenderStyleSettings> readRenderStyleSettings();
// Under the desktop settings lock: replaces (or removes) "render_style", keeping the rest.
base::Status setRenderStyleSettings(const std::optional<RenderStyleSettings>& settings);
// Fills what the agent did not give (nothing at all when it gave `style`); answers a
// summary such as "clean style, studio lighting, outline on", empty when nothing applied.
std::string applyRenderStyleSettings(base::Json& arguments, const std::optional<RenderStyleSettings>& settings,
                                     const std::string& adapterVersion);

// Stores the desktop's "set_render_style" message.
void registerRenderStyleHandler();

}  // namespace kavrino::blender
