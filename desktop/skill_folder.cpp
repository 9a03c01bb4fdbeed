/*
 * Builds a slug from a skill's name in one pass over its bytes.
 */
#include "desktop/skill_folder.h"

#include <cctype>

namespace kavrino::desktop {

std::string normalizeUserSkillSlug(const std::string& slug) {
  std::string out;
  bool pendingHyphen = false;
  for (unsigned char c : slug) {
    if (std::isalnum(c)) {
      if (pendingHyphen && !out.empty()) out += '-';
      pendingHyphen = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      pendingHyphen = true;
    }
  }
  // The cut comes before the trim because it can leave a hyphen last.
  if (out.size() > 64) out.resize(64);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace kavrino::desktop
