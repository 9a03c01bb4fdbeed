/*
 * Finds Studio's preferences file under the user's configuration folder, parses it and walks down
 * nested objects to one feature's switch. Whatever is absent or of an unexpected type on the way
 * counts as off, while a file that cannot be read or parsed is an error.
 */
#include "platform/studio_prefs.h"

#include <errno.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/user_dirs.h"

namespace kavrino::platform {

std::string robloxLocalDataFolder() {
  std::string config = userConfigDir();
  if (config.empty()) return "";
  return base::joinPath(config, "Roblox");
}

base::Result<bool> readStudioBetaFeature(std::string_view name) {
  std::string folder = robloxLocalDataFolder();
  if (folder.empty()) return base::fail("read Studio preferences: no user configuration folder");
  std::string path = base::joinPath(folder, "com.roblox.RobloxStudio.json");
  // A regular-file read never blocks on a fifo left in the file's place.
  auto data = base::readRegularFile(path, 16 << 20);
  if (!data) {
    // No file means no feature was switched on; other read errors go to the caller.
    if (data.error().sysErrno() == ENOENT) return false;
    return base::fail(base::wrap(data.error(), "read Studio preferences"));
  }
  auto doc = base::parseJson(*data);
  if (!doc) return base::fail(base::wrap(doc.error(), "read Studio preferences"));
  if (!doc->is_object()) return base::fail("read Studio preferences: not a JSON object");
  const base::Json* node = &*doc;
  for (std::string_view key : {"BetaFeatureInformation", "betaFeaturesMap", "allBetaFeatures"}) {
    auto it = node->find(std::string(key));
    // Checking the type here keeps node an object, which the next find relies on.
    if (it == node->end() || !it->is_object()) return false;
    node = &*it;
  }
  auto feature = node->find(std::string(name));
  if (feature == node->end() || !feature->is_object()) return false;
  auto enabled = feature->find("enabled");
  if (enabled == feature->end()) return false;
  if (enabled->is_boolean()) return enabled->get<bool>();
  // The integer 1 counts as on; 0, 2 and the fraction form 1.0 are off.
  if (enabled->is_number_integer()) return enabled->get<int64_t>() == 1;
  if (!enabled->is_string()) return false;
  // Text such as " Yes " therefore counts as on.
  std::string text = base::toLowerAscii(base::trimSpaceCopy(enabled->get<std::string>()));
  return text == "1" || text == "yes" || text == "true";
}

}  // namespace kavrino::platform
