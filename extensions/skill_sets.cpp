/*
 * Turns the skill lists that prompts and "set_skills" carry into shared skill sets, keyed by a
 * SHA-256 fingerprint of the list as received. A list is parsed from JSON, hashed and looked up in
 * the registry, and is normalised only when its fingerprint is not there. Remembering a set moves
 * it to the back of the registry's order; past the limit, the oldest unpinned sets lose their
 * entry and their folder. Pins are plain counts, so every pin needs one matching unpin. Functions
 * ending in Locked expect the caller to hold the registry mutex.
 */
#include "extensions/skill_sets.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "agentenv/skill_folder.h"
#include "extensions/skill_folders.h"
#include "extensions/utf8_text.h"
#include "internal/desktopwire/messages.h"

namespace kavrino::extensions {
namespace {

// userSkillsMu and everything it guards.
struct Registry {
  std::mutex mu;
  // Holds the same fingerprints as order; the two must be changed together.
  std::map<std::string, SkillSetPtr> sets;         // guarded by mu
  std::vector<std::string> order;                  // guarded by mu; least recently remembered first
  // May name a fingerprint that sets lacks: a set without skills can be pinned without being
  // remembered.
  std::map<std::string, int> pins;                 // guarded by mu; only counts of 1 or more
  // A reference of its own, so the hinted set stays alive after trimming drops it from sets.
  SkillSetPtr hinted;                              // guarded by mu
};

// The registry is allocated once and never deleted, so code that runs during static destruction
// can still lock it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Shortens fingerprints for the log; substr clamps the length, so a shorter or empty one comes
// back whole.
std::string first12(std::string_view s) { return std::string(s.substr(0, 12)); }

// Walks from the least recently remembered end, steps over pinned sets and drops others until the
// limit holds. With 9 unpinned sets index 0 goes and the loop ends; with 10 pinned ones nothing
// goes, and the registry stays over its limit until an unpin trims it again.
void trimUserSkillSetsLocked(Registry& r) {
  size_t i = 0;
  // The second condition keeps the last entry out of reach. It is the set remembered most
  // recently, and its caller may not have counted its pin yet.
  while (r.order.size() > kRememberedSkillSets && i + 1 < r.order.size()) {
    // A copy, because the erase below would invalidate a reference into order while fp is still
    // needed.
    const std::string fp = r.order[i];
    if (r.pins.count(fp) != 0) {
      ++i;
      continue;
    }
    // After the erase index i names the next entry, so i must not advance here.
    r.order.erase(r.order.begin() + static_cast<std::ptrdiff_t>(i));
    r.sets.erase(fp);
    if (auto s = removeSkillSetDir(userSkillsRoot(), fp); !s)
      KLOG("[SKILLS] Failed to remove skill set {}: {}", first12(fp), s.error().text());
  }
}

void rememberUserSkillSetLocked(Registry& r, const SkillSetPtr& set) {
  r.sets[set->Fingerprint] = set;
  // Taking out the earlier occurrence first keeps a fingerprint in the order at most once and
  // makes the push a move to the back.
  std::erase(r.order, set->Fingerprint);
  r.order.push_back(set->Fingerprint);
  trimUserSkillSetsLocked(r);
}

SkillSetPtr resolvePromptSkillsLocked(Registry& r, const std::optional<std::vector<userSkill>>& list,
                                      const std::string& fingerprint) {
  // A list decides alone: a fingerprint that contradicts it is only logged. An empty list is still
  // a list and resolves to the set named by the hash of "[]".
  if (list) {
    std::string fp = userSkillsFingerprint(*list);
    if (!fingerprint.empty() && fingerprint != fp)
      KLOG("[SKILLS] Prompt skills_fingerprint {} != its list {}; using the list", first12(fingerprint), first12(fp));
    SkillSetPtr set;
    if (auto it = r.sets.find(fp); it != r.sets.end()) {
      // Reusing the object keeps its failure record and lets callers that hold the same set
      // compare pointers.
      set = it->second;
    } else {
      set = std::make_shared<userSkillSet>();
      set->Fingerprint = fp;
      set->Skills = normalizeUserSkills(*list);
    }
    rememberUserSkillSetLocked(r, set);
    return set;
  }
  // Nothing was named, so the result has no fingerprint and never reaches the registry from here.
  if (fingerprint.empty()) return std::make_shared<userSkillSet>();
  if (auto it = r.sets.find(fingerprint); it != r.sets.end()) {
    SkillSetPtr set = it->second;
    rememberUserSkillSetLocked(r, set);
    return set;
  }
  KLOG("[SKILLS] Prompt names unknown skills_fingerprint {} without a list; no skills index this turn",
       first12(fingerprint));
  // Keeps the requested name but has no skills. It is not entered into the registry here, where a
  // later list with this fingerprint would find the empty set instead of building its own.
  auto set = std::make_shared<userSkillSet>();
  set->Fingerprint = fingerprint;
  return set;
}

// Keeps an absent list apart from an empty one, because resolvePromptSkillsLocked treats the two
// differently.
std::optional<std::vector<userSkill>> skillList(const std::optional<std::vector<base::Json>>& items) {
  if (!items) return std::nullopt;
  std::vector<userSkill> out;
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(userSkillFromJson(item));
  return out;
}

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the typographic spaces U+2000 to U+200A; the zero-width space U+200B lies just
      // outside and counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character or escape of a quoted literal at s[i]; appends it and advances i. False
// when the literal is not well formed.
bool unquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  char c = s[i];
  // The caller has already removed the outer quotes, so a bare quote in here means the literal
  // ended early.
  if (c == quote && quote != '`') return false;
  if (c == '\n') return false;
  if (c != '\\') {
    // A whole UTF-8 sequence is copied at once, so that a multi-byte character counts as one for
    // the single-quote check in unquoteLiteral.
    size_t n = utf8SequenceLength(s, i);
    out.append(s.substr(i, n));
    i += n;
    return true;
  }
  // A backslash at the very end escapes the closing quote, so the literal is incomplete.
  if (++i >= s.size()) return false;
  c = s[i++];
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'': case '"':
      // Only the quote that delimits the literal may be escaped: \' is malformed inside double
      // quotes.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x': case 'u': case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      // At most eight hex digits are read, which fill 32 bits exactly, so v cannot overflow.
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = hexValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (c == 'x') {
        // A byte in a string, a code point in a character literal.
        if (quote == '\'') base::appendUTF8(out, v);
        else out += static_cast<char>(v);
        return true;
      }
      // Surrogates and values above the last code point have no valid UTF-8 form.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      base::appendUTF8(out, v);
      return true;
    }
    default:
      // An octal escape has exactly three digits. The first is already consumed, so two more must
      // remain: \101 gives 1, then 8, then 65, the letter A.
      if (c < '0' || c > '7' || i + 2 > s.size()) return false;
      uint32_t v = static_cast<uint32_t>(c - '0');
      for (size_t k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      // Three octal digits reach 511, but the result must fit one byte: \377 is 255 and passes,
      // \400 is 256 and fails.
      if (v > 255) return false;
      i += 2;
      if (quote == '\'') base::appendUTF8(out, v);
      else out += static_cast<char>(v);
      return true;
  }
}

// The literal's text when value is one complete quoted literal.
std::optional<std::string> unquoteLiteral(std::string_view v) {
  // A lone quote would otherwise match as both the opening and the closing one.
  if (v.size() < 2) return std::nullopt;
  char quote = v.front();
  if ((quote != '"' && quote != '\'' && quote != '`') || v.back() != quote) return std::nullopt;
  std::string_view body = v.substr(1, v.size() - 2);
  std::string out;
  // Backquoted text is raw: backslashes stay as they are and only carriage returns are dropped.
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  size_t i = 0;
  size_t chars = 0;
  while (i < body.size()) {
    if (!unquoteChar(body, i, quote, out)) return std::nullopt;
    ++chars;
  }
  // Single quotes hold one character, so 'x' is a literal while 'abc' and '' are not;
  // frontmatterField then strips their quotes itself.
  if (quote == '\'' && chars != 1) return std::nullopt;
  return out;
}

}  // namespace

bool isLocalBuiltinSkillSlug(std::string_view slug) { return slug == "roblox-vfx" || slug == "roblox-playtest"; }

userSkill userSkillFromJson(const base::Json& item) {
  userSkill s;
  if (!item.is_object()) return s;
  // Leaves the default in place when the key is missing or its value is not a string.
  auto text = [&](const char* key, std::string& out) {
    if (auto it = item.find(key); it != item.end() && it->is_string()) out = it->get<std::string>();
  };
  text("slug", s.slug);
  text("name", s.name);
  text("description", s.description);
  if (auto it = item.find("enabled"); it != item.end() && it->is_boolean()) s.enabled = it->get<bool>();
  if (auto it = item.find("builtin"); it != item.end() && it->is_boolean()) s.builtin = it->get<bool>();
  if (auto it = item.find("files"); it != item.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) s.files[k] = v.get<std::string>();
    }
  }
  return s;
}

std::string oneLine(std::string_view text, size_t limit) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SequenceLength(text, i);
    char32_t c = decodeUTF8At(text, i);
    if (isSpaceRune(c)) {
      // A space is owed only once there is text before it, which drops leading whitespace; one
      // still owed at the end is never written, which drops trailing whitespace.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // The limit counts code points while cut is in bytes, so 64 two-byte characters give a cut of
  // 128.
  size_t cut = utf8PrefixBytes(out, limit);
  if (cut < out.size()) {
    out.resize(cut);
    // The cut can fall right after a space: 63 letters, a space and another letter cut to 64 end
    // in that space.
    out = base::trimSpaceCopy(out);
  }
  return out;
}

std::string userSkillReferencePath(std::string_view key) {
  // Backslashes and colons can act as path separators or drive and stream markers on Windows, so a
  // key with either is refused outright.
  if (key.find('\\') != std::string_view::npos || key.find(':') != std::string_view::npos) return "";
  std::string trimmed = base::trimSpaceCopy(key);
  // Comparing with the cleaned path refuses keys with dot-dot or doubled slashes instead of
  // rewriting them.
  if (trimmed.empty() || base::cleanPath(trimmed) != trimmed) return "";
  constexpr std::string_view kPrefix = "references/";
  if (!base::startsWith(trimmed, kPrefix)) return "";
  std::string_view rest = std::string_view(trimmed).substr(kPrefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.front() == '.') return "";
  // The size test comes first because size() - 3 would wrap around on a shorter name. Case is
  // ignored only for the comparison; the path is returned as written.
  if (rest.size() < 3 || base::toLowerAscii(rest.substr(rest.size() - 3)) != ".md") return "";
  return trimmed;
}

std::string frontmatterField(std::string_view raw, std::string_view key) {
  std::string text = base::replaceAll(raw, "\r\n", "\n");
  if (!base::startsWith(text, "---\n")) return "";
  std::string_view rest = std::string_view(text).substr(4);
  // The search starts after the opening line, and an unclosed block yields no value at all.
  size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return "";
  std::string_view block = rest.substr(0, end);
  std::string prefix = std::string(key) + ":";
  for (std::string_view line : base::split(block, '\n')) {
    // The key must start the line and match in case, so indented keys are passed over. The first
    // match decides, even if its value is empty.
    if (!base::startsWith(line, prefix)) continue;
    std::string value = base::trimSpaceCopy(line.substr(prefix.size()));
    if (auto lit = unquoteLiteral(value)) return *lit;
    // The value is not a complete literal, so single quotes are stripped from both ends. Other
    // characters stay, including unmatched double quotes.
    size_t b = value.find_first_not_of('\'');
    if (b == std::string::npos) return "";
    size_t e = value.find_last_not_of('\'');
    return value.substr(b, e - b + 1);
  }
  return "";
}

// Builds a fresh copy in stages: slug, main file, references, then name and description. The copy
// leaves enabled unset, which counts as enabled.
std::optional<userSkill> userSkill::normalized() const {
  if (enabled && !*enabled) return std::nullopt;
  userSkill out;
  out.slug = agentenv::normalizeUserSkillSlug(slug);
  if (out.slug.empty()) return std::nullopt;
  std::map<std::string, std::string> kept;
  std::map<std::string, std::string> refs;  // path to text
  std::set<std::string> lowerRefs;
  for (const auto& [key, text] : files) {  // byte-wise sorted
    if (key == "SKILL.md") {
      kept[key] = text;
      continue;
    }
    std::string ref = userSkillReferencePath(key);
    if (ref.empty()) continue;
    // Two such paths would name one file on a file system that ignores case. The map is in byte
    // order, where uppercase sorts first, so references/X.md wins over references/x.md.
    if (!lowerRefs.insert(lowerUnicode(ref)).second) {
      KLOG("[SKILLS] Skill {}: dropped {}, which differs from another reference only by case", base::goQuote(out.slug),
           base::goQuote(ref));
      continue;
    }
    refs.emplace(ref, text);
  }
  if (auto main = kept.find("SKILL.md"); main != kept.end()) {
    // Checked before the blank test, so an oversized file of nothing but spaces refuses the skill,
    // even a built-in one.
    if (main->second.size() > kSkillMainFileMax) return std::nullopt;
    if (base::trimSpace(main->second).empty()) kept.erase(main);
  }
  // A user skill needs a main file with text; a built-in one may go without.
  if (kept.count("SKILL.md") == 0 && !builtin) return std::nullopt;
  size_t position = 0;
  size_t total = 0;
  for (const auto& [path, text] : refs) {
    // The total also grows for references that are not kept, so after the first one over the limit
    // all later ones are dropped too. With 40 KiB and then 30 KiB the total is 70 KiB, over 64
    // KiB, and only the first stays.
    total += text.size();
    if (position < kSkillReferenceFilesMax && total <= kSkillReferenceBytesMax) kept[path] = text;
    ++position;
  }
  out.files = std::move(kept);
  std::string mainText = out.files.count("SKILL.md") ? out.files.at("SKILL.md") : "";
  out.name = oneLine(name, 64);
  // The front matter is consulted only when the field is blank after cleaning. A name finally
  // falls back to the slug, whereas a description may stay empty.
  if (out.name.empty()) out.name = oneLine(frontmatterField(mainText, "name"), 64);
  if (out.name.empty()) out.name = out.slug;
  out.description = oneLine(description, 200);
  if (out.description.empty()) out.description = oneLine(frontmatterField(mainText, "description"), 200);
  out.builtin = builtin;
  return out;
}

std::vector<userSkill> normalizeUserSkills(const std::vector<userSkill>& list) {
  std::vector<userSkill> out;
  std::set<std::string> slugs;
  size_t users = 0, builtins = 0, bytes = 0;
  for (const auto& raw : list) {
    auto skill = raw.normalized();
    // Slugs are compared after normalisation, so "Foo" and "foo" collide and the earlier one
    // stays.
    if (!skill || slugs.count(skill->slug) != 0) continue;
    if (skill->builtin ? builtins >= kBuiltinSkillsPerSet : users >= kUserSkillsPerSet) continue;
    size_t size = 0;
    for (const auto& [path, text] : skill->files) size += text.size();
    // Skips only this skill, since a later, smaller one may still fit. A skill refused here or by
    // the count limits has not claimed its slug.
    if (bytes + size > kSkillSetBytesMax) continue;
    bytes += size;
    (skill->builtin ? builtins : users)++;
    slugs.insert(skill->slug);
    out.push_back(std::move(*skill));
  }
  return out;
}

std::string jsCompatibleJSONString(std::string_view x) {
  // Invalid bytes are replaced first, so the escaping works on valid UTF-8.
  return base::backslashEscape(base::toValidUTF8(x), {.quoted = true,
                                                      .named = "\b\t\n\f\r",
                                                      .controls = base::BackslashEscape::Controls::kUnicode});
}

// Hashes the raw list, before any limit applies, as JSON text built by hand. Field order, escapes
// and the byte order of file paths all feed the hash, so a change to any of them gives every list
// a new name.
std::string userSkillsFingerprint(const std::vector<userSkill>& list) {
  std::string text = "[";
  bool first = true;
  for (const auto& s : list) {
    // Skipped before the comma logic, so a disabled skill leaves no trace in the text.
    if (s.enabled && !*s.enabled) continue;
    if (!first) text += ',';
    first = false;
    text += "{\"slug\":" + jsCompatibleJSONString(s.slug) + ",\"name\":" + jsCompatibleJSONString(s.name) +
            ",\"description\":" + jsCompatibleJSONString(s.description) +
            ",\"builtin\":" + (s.builtin ? "true" : "false") + ",\"files\":{";
    bool firstFile = true;
    for (const auto& [path, content] : s.files) {
      if (!firstFile) text += ',';
      firstFile = false;
      text += jsCompatibleJSONString(path) + ":" + jsCompatibleJSONString(content);
    }
    text += "}}";
  }
  text += "]";
  return base::hexEncode(base::sha256(text));
}

bool isSkillSetFingerprint(std::string_view fp) {
  return fp.size() == 64 &&
         std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void rememberAndPinUserSkillSet(const SkillSetPtr& set) {
  if (!set || set->Fingerprint.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Trimming runs in here before the pin is counted; the set survives it as the last entry in the
  // order.
  if (!set->Skills.empty()) rememberUserSkillSetLocked(r, set);
  r.pins[set->Fingerprint]++;
}

void unpinUserSkillSet(const SkillSetPtr& set) {
  if (!set || set->Fingerprint.empty()) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The last pin removes the entry instead of leaving a zero, so that a lookup in pins is enough
  // to tell whether a set is pinned.
  if (auto it = r.pins.find(set->Fingerprint); it != r.pins.end() && it->second > 1) {
    it->second--;
  } else {
    r.pins.erase(set->Fingerprint);
  }
  // The released set may have been holding the registry over its limit.
  trimUserSkillSetsLocked(r);
}

void setUserSkills(const std::optional<std::vector<base::Json>>& items) {
  std::vector<userSkill> list;
  if (auto parsed = skillList(items)) list = std::move(*parsed);
  SkillSetPtr set;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // The list is passed as present even when items was absent, so the result is the set for an
    // empty list and has a fingerprint.
    set = resolvePromptSkillsLocked(r, list, "");
    r.hinted = set;
  }
  // Runs outside the block above, so other threads do not wait for the lock during the writes.
  if (auto [written, err] = materializeUserSkillSet(set, std::nullopt); err)
    KLOG("[SKILLS] Failed to write skill set {}: {}", first12(set->Fingerprint), err->text());
}

SkillSetPtr hintedUserSkillSet() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.hinted;
}

SkillSetPtr promptSkillSetWith(const SkillSetPtr& current, bool pin, const desktopwire::InferenceRequest& req) {
  std::string fingerprint = base::trimSpaceCopy(req.SkillsFingerprint);
  auto list = skillList(req.Skills);
  SkillSetPtr set;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (list) {
      set = resolvePromptSkillsLocked(r, list, fingerprint);
    } else if (!fingerprint.empty()) {
      // The caller may still hold a set that the registry has dropped; checking it first finds
      // that set and enters it again.
      if (current && current->Fingerprint == fingerprint) {
        set = current;
        rememberUserSkillSetLocked(r, set);
      } else {
        set = resolvePromptSkillsLocked(r, std::nullopt, fingerprint);
      }
    } else if (!current) {
      set = std::make_shared<userSkillSet>();
    } else {
      set = current;
      if (pin && !set->Skills.empty()) rememberUserSkillSetLocked(r, set);
    }
    // Counted under the same lock as the resolution, so no other thread can trim the set in
    // between. Sets without a fingerprint are not counted, and unpinUserSkillSet ignores them
    // likewise.
    if (pin && !set->Fingerprint.empty()) r.pins[set->Fingerprint]++;
  }
  // Skipped when the prompt names nothing and takes no pin, because the set is then unchanged.
  if (list || !fingerprint.empty() || pin) ensureUserSkillSetOnDisk(set);
  return set;
}

std::pair<std::vector<std::string>, std::string> failedSkills(const SkillSetPtr& set) {
  if (!set) return {};
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return {set->failed, set->failedReason};
}

// The set must not be null, unlike in failedSkills, which accepts null.
void setFailedSkills(const SkillSetPtr& set, std::vector<std::string> names, std::string reason) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  set->failed = std::move(names);
  set->failedReason = std::move(reason);
}

void resetUserSkillSetsForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sets.clear();
  r.order.clear();
  r.pins.clear();
  r.hinted.reset();
}

std::vector<std::string> rememberedSkillSetsForTesting() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.order;
}

int skillSetPinsForTesting(const std::string& fingerprint) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.pins.find(fingerprint);
  return it == r.pins.end() ? 0 : it->second;
}

}  // namespace kavrino::extensions
