/*
 * Converts the user's render look to and from JSON, stores it and merges it into render arguments.
 * A desktop message is decoded, normalised and saved; reading the record decodes and normalises it
 * again, so a value changed in the file is held to the same rules. applyRenderStyleSettings then
 * fills gaps in the arguments and returns the words for what it added. The on/off options are
 * handled through one table, kSwitches, in each of these steps.
 */
#include "blender/render_style.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "blender/launch.h"
#include "agentenv/local_settings.h"
#include "desktop/settings_messages.h"
#include "desktop/ws_conn.h"

namespace kavrino::blender {
namespace {

constexpr std::string_view kStyleAdapterVersion = "1.5.12";

// Ties a JSON key to its member. A new on/off option needs a member and a row in kSwitches;
// decoding, encoding, normalising and applying then pick it up.
struct Switch {
  const char* key;
  std::optional<bool> RenderStyleSettings::*field;
};
constexpr Switch kSwitches[] = {{"outline", &RenderStyleSettings::outline},
                                {"halo", &RenderStyleSettings::halo},
                                {"sparkles", &RenderStyleSettings::sparkles},
                                {"glow", &RenderStyleSettings::glow},
                                {"gloss", &RenderStyleSettings::gloss}};

// Gives " Clean " back as "clean". A value outside the list becomes empty, which the other
// functions read as not set.
std::string allowedOrEmpty(const std::string& value, std::initializer_list<std::string_view> allowed) {
  std::string v = base::toLowerAscii(base::trimSpace(value));
  for (auto a : allowed)
    if (v == a) return v;
  return "";
}

}  // namespace

std::optional<RenderStyleSettings> RenderStyleSettings::normalized() const {
  RenderStyleSettings n = *this;
  n.style = allowedOrEmpty(style, {"standard", "ultrabright", "clean"});
  n.lighting = allowedOrEmpty(lighting, {"bright", "pristine", "studio", "soft", "rim", "flat"});
  bool any = !n.style.empty() || !n.lighting.empty();
  // An explicit false counts as a preference, so {"halo":false} alone is kept.
  for (const auto& s : kSwitches) any = any || (n.*s.field).has_value();
  if (!any) return std::nullopt;
  return n;
}

RenderStyleSettings decodeRenderStyleSettings(const base::Json& doc) {
  RenderStyleSettings s;
  if (!doc.is_object()) return s;
  if (auto it = doc.find("style"); it != doc.end() && it->is_string()) s.style = it->get<std::string>();
  if (auto it = doc.find("lighting"); it != doc.end() && it->is_string()) s.lighting = it->get<std::string>();
  for (const auto& sw : kSwitches) {
    if (auto it = doc.find(sw.key); it != doc.end() && it->is_boolean()) s.*sw.field = it->get<bool>();
  }
  return s;
}

base::Json encodeRenderStyleSettings(const RenderStyleSettings& s) {
  base::Json doc = base::Json::object();
  if (!s.style.empty()) doc["style"] = s.style;
  if (!s.lighting.empty()) doc["lighting"] = s.lighting;
  for (const auto& sw : kSwitches) {
    if (s.*sw.field) doc[sw.key] = *(s.*sw.field);
  }
  return doc;
}

std::optional<RenderStyleSettings> readRenderStyleSettings() {
  auto settings = agentenv::readDesktopLocalSettings();
  if (!settings.renderStyle) return std::nullopt;
  return decodeRenderStyleSettings(*settings.renderStyle).normalized();
}

base::Status setRenderStyleSettings(const std::optional<RenderStyleSettings>& settings) {
  // Held from the read to the write: otherwise a change saved in between by another holder of this
  // lock would be overwritten with the older copy.
  std::lock_guard lock(agentenv::desktopLocalSettingsMu());
  auto stored = agentenv::readDesktopLocalSettings();
  auto normal = settings ? settings->normalized() : std::nullopt;
  if (normal) {
    stored.renderStyle = encodeRenderStyleSettings(*normal);
  } else {
    stored.renderStyle.reset();
  }
  return agentenv::writeDesktopLocalSettings(stored);
}

std::string applyRenderStyleSettings(base::Json& arguments, const std::optional<RenderStyleSettings>& settings,
                                     const std::string& adapterVersion) {
  // A null `style` also counts as given here. buildRenderRequest drops nulls before it calls this,
  // so on that path a null does not block the settings.
  if (!settings || arguments.contains("style")) return "";
  const bool takesStyle = blenderVersionAtLeast(adapterVersion, kStyleAdapterVersion);
  std::vector<std::string> parts;
  if (!settings->style.empty() && takesStyle) {
    arguments["style"] = settings->style;
    parts.push_back(settings->style + " style");
  }
  if (!settings->lighting.empty() && (takesStyle || settings->lighting != "bright") && !arguments.contains("lighting")) {
    arguments["lighting"] = settings->lighting;
    parts.push_back(settings->lighting + " lighting");
  }
  for (const auto& sw : kSwitches) {
    const auto& value = (*settings).*sw.field;
    // Switches are not tied to an adapter version. The agent's own value wins even when it is
    // false.
    if (!value || arguments.contains(sw.key)) continue;
    arguments[sw.key] = *value;
    parts.push_back(std::string(sw.key) + (*value ? " on" : " off"));
  }
  std::string summary;
  for (size_t i = 0; i < parts.size(); ++i) summary += (i ? ", " : "") + parts[i];
  return summary;
}

void registerRenderStyleHandler() {
  desktop::setRequestHandler("set_render_style", [](desktop::wsConn&, desktopwire::InferenceRequest& req) {
    std::optional<RenderStyleSettings> settings;
    // A message without an object leaves the settings unset, and storing that removes the saved
    // look.
    if (req.RenderStyle && req.RenderStyle->is_object()) settings = decodeRenderStyleSettings(*req.RenderStyle);
    if (auto s = setRenderStyleSettings(settings); !s) {
      KLOG("[RENDER] Failed to persist render style setting: {}", s.error().text());
    }
  });
}

}  // namespace kavrino::blender
