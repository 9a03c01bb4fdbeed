/*
 * Turns version labels into numbers that can be ordered. Comparison parses both sides and orders
 * the resulting keys, while normalising strips prefixes, takes the first word and uses the parser
 * only to accept or reject it.
 */
#include "base/release_version.h"

#include <tuple>

#include "base/strings.h"

namespace kavrino::base {
namespace {

std::string_view dropPrefix(std::string_view s, std::string_view prefix) {
  return startsWith(s, prefix) ? s.substr(prefix.size()) : s;
}

bool parseDecimal(std::string_view s, int& out) {
  // Nine digits give at most 999999999, which fits an int, so the loop cannot overflow.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<ReleaseVersion> parseCodexReleaseVersion(std::string_view text) {
  // The views below point into this string, so it must outlive them.
  std::string lower = toLowerAscii(trimSpace(text));
  std::string_view t = lower;
  t = dropPrefix(t, "codex-cli ");
  t = dropPrefix(t, "rust-v");
  t = dropPrefix(t, "v");
  ReleaseVersion v;
  if (size_t cut = t.find_first_of("-+"); cut != std::string_view::npos) {
    v.prerelease = t[cut] == '-';
    t = t.substr(0, cut);
  }
  auto parts = split(t, '.');
  if (parts.size() < 2) return std::nullopt;
  if (!parseDecimal(parts[0], v.major) || !parseDecimal(parts[1], v.minor)) return std::nullopt;
  if (parts.size() > 2 && !parseDecimal(parts[2], v.patch)) return std::nullopt;
  return v;
}

std::string normalizeCodexReleaseVersion(std::string_view text) {
  std::string lower = toLowerAscii(trimSpace(text));
  std::string_view t = lower;
  // Unlike the parser, this trims after each prefix, so "v 1.2" becomes "rust-v1.2".
  for (std::string_view prefix : {"codex-cli ", "rust-v", "v"}) t = trimSpace(dropPrefix(t, prefix));
  std::string_view word = t.substr(0, t.find_first_of(" \t\r\n\v\f"));
  if (!parseCodexReleaseVersion(word)) return "";
  return "rust-v" + std::string(word);
}

std::pair<int, bool> compareCodexReleaseVersions(std::string_view a, std::string_view b) {
  auto va = parseCodexReleaseVersion(a), vb = parseCodexReleaseVersion(b);
  if (!va || !vb) return {0, false};
  // The negated flag puts false before true: 1.0.0-beta sorts below 1.0.0.
  auto key = [](const ReleaseVersion& v) { return std::tuple(v.major, v.minor, v.patch, !v.prerelease); };
  auto ka = key(*va), kb = key(*vb);
  return {ka < kb ? -1 : (kb < ka ? 1 : 0), true};
}

}  // namespace kavrino::base
