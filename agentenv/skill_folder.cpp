#include "agentenv/skill_folder.h"

#include <cctype>

namespace kavrino::agentenv {

std::string normalizeUserSkillSlug(const std::string& slug) {
  std::string out;
  bool pendingHyphen = false;
  for (size_t i = 0; i < slug.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(slug[i]);
    // The two characters whose lower case is an ASCII letter: the Kelvin sign and the
    // capital I with a dot above.
    if (slug.compare(i, 3, "\xE2\x84\xAA") == 0) {
      c = 'k';
      i += 2;
    } else if (slug.compare(i, 2, "\xC4\xB0") == 0) {
      c = 'i';
      i += 1;
    }
    if (std::isalnum(c)) {
      if (pendingHyphen && !out.empty()) out += '-';
      pendingHyphen = false;
      out += static_cast<char>(std::tolower(c));
    } else {
      pendingHyphen = true;
    }
  }
  if (out.size() > 64) out.resize(64);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace kavrino::agentenv
