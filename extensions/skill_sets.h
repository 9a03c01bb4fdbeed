// User skills and skill sets. The desktop application sends the user's skills (and the
// product's built-in ones, marked builtin) as a list; a list becomes a userSkillSet:
// every skill normalised under fixed limits, named by a fingerprint the desktop computes
// the same way. A small process-wide registry remembers the last sets it has seen,
// counts the pins of running turns and prewarmed Codex threads, and resolves the set
// each prompt runs with.
//
// Threading: every registry operation takes one process-wide lock (userSkillsMu); a
// set's Fingerprint and Skills never change after it is made, its failure record is
// read and written under that lock. Disk writes (skill_folders.h) run after the lock
// is released, except the removal of a set folder when the registry drops a set.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavrino::desktopwire {
struct InferenceRequest;
}

namespace kavrino::extensions {

// One skill as the desktop sends it, or as normalisation leaves it.
struct userSkill {
  std::string slug;
  std::string name;
  std::string description;
  std::optional<bool> enabled;  // absent or true: enabled
  bool builtin = false;
  std::map<std::string, std::string> files;  // relative path to full text; empty when absent

  // The skill under the limits, or none when it is refused.
  std::optional<userSkill> normalized() const;
};

// Reads a list item; fields of the wrong type count as absent, a null item is a skill
// with every field absent.
userSkill userSkillFromJson(const base::Json& item);

class userSkillSet {
 public:
  std::string Fingerprint;  // 64 lowercase hex digits; a named unknown one; or empty
  std::vector<userSkill> Skills;

  // Skills that could not be written to disk and the error that went with them; both
  // guarded by userSkillsMu (read them with failedSkills()).
  std::vector<std::string> failed;
  std::string failedReason;
};
using SkillSetPtr = std::shared_ptr<userSkillSet>;

// Built-in skills whose instructions the system provides itself: never written or listed.
bool isLocalBuiltinSkillSlug(std::string_view slug);

// Limits.
inline constexpr size_t kSkillMainFileMax = 32768;
inline constexpr size_t kSkillReferenceFilesMax = 5;
inline constexpr size_t kSkillReferenceBytesMax = 65536;
inline constexpr size_t kUserSkillsPerSet = 50;
inline constexpr size_t kBuiltinSkillsPerSet = 20;
inline constexpr size_t kSkillSetBytesMax = 1048576;
inline constexpr size_t kRememberedSkillSets = 8;

// Whitespace runs collapsed to one space, trimmed, cut to limit code points.
std::string oneLine(std::string_view text, size_t limit);
// The cleaned reference path ("references/<name>.md"), or empty when the key is not one.
std::string userSkillReferencePath(std::string_view key);
// One value of the text's leading "---" block, unquoted; empty when absent.
std::string frontmatterField(std::string_view text, std::string_view key);

std::vector<userSkill> normalizeUserSkills(const std::vector<userSkill>& list);

// x as a JSON string the way JSON.stringify writes it (no escapes beyond the required).
std::string jsCompatibleJSONString(std::string_view x);
// SHA-256 (lowercase hex) of the list as received, disabled skills left out.
std::string userSkillsFingerprint(const std::vector<userSkill>& list);

// True for exactly 64 characters of 0-9 and a-f.
bool isSkillSetFingerprint(std::string_view fp);

void rememberAndPinUserSkillSet(const SkillSetPtr& set);
void unpinUserSkillSet(const SkillSetPtr& set);

// "set_skills": resolves the list (none counts as empty) as the hinted set and writes its
// folders. Never fails; failures are logged.
void setUserSkills(const std::optional<std::vector<base::Json>>& list);
// The set of the latest "set_skills", or none before the first.
SkillSetPtr hintedUserSkillSet();

// The set a prompt runs with, from its skills and skills_fingerprint and the session's
// current set; with pin, its pin count goes up. Writes the set's folders and failure
// record. Never none.
SkillSetPtr promptSkillSetWith(const SkillSetPtr& current, bool pin, const desktopwire::InferenceRequest& req);

// A copy of the set's failure record (names in set order, reason); none for no set.
std::pair<std::vector<std::string>, std::string> failedSkills(const SkillSetPtr& set);

// Records a set's failure record (under userSkillsMu).
void setFailedSkills(const SkillSetPtr& set, std::vector<std::string> names, std::string reason);

// For tests: forgets every set, pin and the hinted set (folders stay).
void resetUserSkillSetsForTesting();
// For tests: the remembered fingerprints, least recently remembered first, and pins.
std::vector<std::string> rememberedSkillSetsForTesting();
int skillSetPinsForTesting(const std::string& fingerprint);

}  // namespace kavrino::extensions
