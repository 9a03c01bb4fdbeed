#include "feed/shell_scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "feed/local_scripts.h"
#include "feed/regex_util.h"
#include "feed/shell_analysis.h"
#include "feed/shell_analysis_detail.h"
#include "feed/text.h"

namespace kavrino::feed {

const RE2& codexCommandPathPatternForTesting() {
  static const RE2 re(R"((?i)(?:\.\.?[\\/])?(?:src(?:[\\/.][a-z0-9_.-]+)*|(?:server|desktop)(?:[\\/][a-z0-9_.-]+)*))");
  return re;
}

namespace shell_detail {

const RE2& flagValuePattern() {
  static const RE2 re(R"re((?i)(?:^|\s)(-[a-z][a-z0-9-]*)\s+("[^"]+"|'[^']+'|\S+))re");
  return re;
}

std::string_view stripOuterQuotesView(std::string_view s) {
  s = trimView(s);
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) return s.substr(1, s.size() - 2);
  return s;
}

// The last element, as Go's filepath.Base: trailing slashes ignored, "." for empty.
std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace shell_detail

using shell_detail::flagValuePattern;
using shell_detail::lastElement;
using shell_detail::stripOuterQuotesView;

namespace {

struct ByteTable {
  bool set[256] = {};
  constexpr explicit ByteTable(std::string_view bytes) {
    for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  }
  bool operator[](char c) const { return set[static_cast<unsigned char>(c)]; }
};
constexpr ByteTable kSpace(" \t\n\v\f\r");
// The bytes that need a decision when fields are split outside quotes.
constexpr ByteTable kFieldSpecial("\\\"' \t\n\r");

inline char shellLowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline bool pathClassByte(char c) {
  c = shellLowerByte(c);
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}
bool startsWithFoldAt(std::string_view s, size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (shellLowerByte(s[at + k]) != word[k]) return false;
  }
  return true;
}

// The end of a path body ("src" or "server"/"desktop" and their segments) at j, or npos.
size_t pathBodyEnd(std::string_view s, size_t j) {
  bool dotSeparates = false;
  size_t e;
  if (startsWithFoldAt(s, j, "src")) {
    e = j + 3;
    dotSeparates = true;
  } else if (startsWithFoldAt(s, j, "server")) {
    e = j + 6;
  } else if (startsWithFoldAt(s, j, "desktop")) {
    e = j + 7;
  } else {
    return std::string_view::npos;
  }
  auto separator = [&](char c) { return c == '/' || c == '\\' || (dotSeparates && c == '.'); };
  while (e + 1 < s.size() && separator(s[e]) && pathClassByte(s[e + 1])) {
    e += 2;
    while (e < s.size() && pathClassByte(s[e])) ++e;
  }
  return e;
}

// The end of the match of codexCommandPathPattern that begins at i, or npos.
size_t commandPathEndAt(std::string_view s, size_t i) {
  if (s[i] != '.') return pathBodyEnd(s, i);
  // (?:\.\.?[\\/])? then the body; the longer prefix is tried first.
  for (size_t dots : {size_t{2}, size_t{1}}) {
    size_t k = i + dots;
    if (dots == 2 && (k > s.size() || s[i + 1] != '.')) continue;
    if (k < s.size() && (s[k] == '/' || s[k] == '\\')) {
      size_t end = pathBodyEnd(s, k + 1);
      if (end != std::string_view::npos) return end;
    }
  }
  return std::string_view::npos;
}

constexpr ByteTable kCommandPathStart(".sSdD");

// The matches of codexCommandPathPattern, found by a scanner of their own: with
// thousands of paths in a long command the per-match cost of the general engine
// dominated the analysis. The pattern is kept (and tested against) as the definition.
template <class F>
void forEachCommandPath(std::string_view s, F&& onMatch) {
  size_t i = 0;
  while (i < s.size()) {
    size_t end = kCommandPathStart[s[i]] ? commandPathEndAt(s, i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    onMatch(s.substr(i, end - i));
    i = end;
  }
}

// normalizePathToken of a match of the pattern: a match holds no blank, quote or bracket,
// so only its backslashes and a leading "./" can change.
std::string_view normalizeCommandPathMatch(std::string_view m, scan::TextArena& arena) {
  if (m.find('\\') != std::string_view::npos) return scan::normalizePathToken(m, arena);
  return trimPrefix(trimPrefix(m, "./"), ".//");
}

// The distinct paths of a command in their order of first appearance, compared without
// regard to ASCII case: an open-addressing set of views.
class FoldSet {
 public:
  bool insert(std::string_view s) { return insert(s, FoldHash{}(s)); }

 private:
  // Each text keeps its hash: growing does not hash again, and most unequal texts are
  // told apart without comparing them.
  struct Slot {
    std::string_view text;
    size_t hash = 0;
  };
  bool insert(std::string_view s, size_t hash) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.text.data() == nullptr) {
        slot = {s, hash};
        ++count_;
        return true;
      }
      if (slot.hash == hash && FoldEq{}(slot.text, s)) return false;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot());
    count_ = 0;
    for (const Slot& o : old) {
      if (o.text.data() != nullptr) insert(o.text, o.hash);
    }
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

bool endsWithFold(std::string_view s, std::string_view lowerLiteral) {
  return s.size() >= lowerLiteral.size() && scan::equalFold(s.substr(s.size() - lowerLiteral.size()), lowerLiteral);
}

// Whether "src", "server" or "desktop" (exactly so) begins at s[i]: a word without one of
// them cannot normalise to a path under those folders.
bool pathRootAt(std::string_view s, size_t i) {
  auto at = [&](std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (s[i + k] != word[k]) return false;
    }
    return true;
  };
  return s[i] == 's' ? at("src") || at("server") : at("desktop");
}

}  // namespace

namespace scan {

bool equalFold(std::string_view a, std::string_view lowerLiteral) {
  if (a.size() != lowerLiteral.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerLiteral[i]) return false;
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view lowerLiteral) {
  return s.size() >= lowerLiteral.size() && equalFold(s.substr(0, lowerLiteral.size()), lowerLiteral);
}

bool containsFold(std::string_view s, std::string_view lowerLiteral) {
  return findFoldAscii(s, lowerLiteral) != std::string_view::npos;
}

std::string_view afterFlag(std::string_view s, std::string_view marker) {
  size_t at = findFoldAscii(s, marker);
  if (at == std::string_view::npos) return {};
  return trimView(stripOuterQuotesView(s.substr(at + marker.size())));
}

std::string normalizeCommand(std::string_view cmd) {
  std::string_view c = trimView(cmd);
  if (c.empty()) return "";
  std::string_view after = afterFlag(c, "-lc ");
  if (after.empty()) after = c;
  if (std::string_view ps = afterFlag(after, "-command "); !ps.empty()) after = ps;
  if (size_t bar = after.find('|'); bar != std::string_view::npos) {
    std::string_view head = trimView(after.substr(0, bar));
    if (!head.empty()) after = head;
  }
  std::string_view s = trimView(stripOuterQuotesView(after));
  // The words joined by one blank.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kSpace[s[i]]) ++i;
    size_t start = i;
    while (i < s.size() && !kSpace[s[i]]) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

void shellFields(std::string_view cmd, Fields& out) {
  // A field is a view of the command until a quote or a backslash is dropped from it;
  // from then on it is built at the end of out.rewritten. Rewriting only drops bytes, so
  // one buffer the size of the command holds every such field without growing; the views
  // of those fields are still taken only once all are built.
  constexpr size_t kNone = std::string_view::npos;
  std::string& buf = out.rewritten;
  struct Rewritten {
    size_t index, offset, size;
  };
  std::vector<Rewritten> rewritten;
  bool building = false;
  size_t fieldOffset = 0;
  size_t start = kNone;
  auto endField = [&](size_t end) {
    if (building) {
      if (buf.size() > fieldOffset) {
        rewritten.push_back({out.list.size(), fieldOffset, buf.size() - fieldOffset});
        out.list.emplace_back();
      }
      building = false;
    } else if (start != kNone && end > start) {
      out.list.push_back(cmd.substr(start, end - start));
    }
    start = kNone;
  };
  auto build = [&](size_t at) {
    if (building) return;
    // Past the short-string buffer too, so that moving the Fields keeps the views valid.
    if (buf.capacity() < cmd.size()) buf.reserve(std::max(cmd.size(), size_t{32}));
    fieldOffset = buf.size();
    if (start != kNone) buf.append(cmd.substr(start, at - start));
    building = true;
  };
  // Inside quotes the next stop is the next backslash or closing quote: a quoted
  // here-document runs for many kilobytes. Each position found stays valid until passed.
  const size_t n = cmd.size();
  size_t nextBackslash = kNone, nextDouble = kNone, nextSingle = kNone;  // kNone: not searched yet
  auto nextOf = [&](char c, size_t& at, size_t from) {
    if (at == kNone || at < from) {
      const void* hit = std::memchr(cmd.data() + from, c, n - from);
      at = hit == nullptr ? n : static_cast<size_t>(static_cast<const char*>(hit) - cmd.data());
    }
    return at;
  };
  char quote = 0;
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    if (quote != 0) {
      size_t closing = quote == '"' ? nextOf('"', nextDouble, i) : nextOf('\'', nextSingle, i);
      run = std::min(nextOf('\\', nextBackslash, i), closing);
    } else {
      while (run < n && !kFieldSpecial[cmd[run]]) ++run;
    }
    if (run > i) {
      if (building) {
        buf.append(cmd.substr(i, run - i));
      } else if (start == kNone) {
        start = i;
      }
    }
    i = run;
    if (i >= n) break;
    char c = cmd[i];
    if (c == '\\') {
      build(i);
      if (i + 1 >= n) {
        buf += '\\';
        ++i;
        continue;
      }
      size_t len = utf8SeqLen(cmd, i + 1);
      if (len == 0) len = 1;
      buf.append(cmd.substr(i + 1, len));
      i += 1 + len;
    } else if (quote != 0) {
      quote = 0;
      ++i;
    } else if (c == '"' || c == '\'') {
      build(i);
      quote = c;
      ++i;
    } else {
      endField(i);
      ++i;
    }
  }
  endField(n);
  for (const Rewritten& r : rewritten) out.list[r.index] = std::string_view(buf).substr(r.offset, r.size);
}

std::string_view normalizePathToken(std::string_view token, TextArena& arena) {
  std::string_view v = trimView(token);
  if (v.empty()) return {};
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
  v = trimView(v);
  v = trimRightChars(v, ")]};,");
  v = trimLeftChars(v, "([{");
  v = trimChars(v, "\"'");
  v = trimView(v);
  if (v.find('\\') != std::string_view::npos) {
    std::string r(v);
    for (char& c : r) {
      if (c == '\\') c = '/';
    }
    v = arena.store(std::move(r));
  }
  v = trimPrefix(v, "./");
  v = trimPrefix(v, ".//");
  return trimView(v);
}

namespace {

// The first position from i whose byte has a class in table, else n. Most bytes of a
// command have none; kept apart so that the loop over them stays in registers.
[[gnu::noinline]] size_t nextClassed(const unsigned char* bytes, size_t i, size_t n, const uint8_t* table) {
  const unsigned char* p = bytes + i;
  const unsigned char* end = bytes + n;
  while (p < end && table[*p] == 0) ++p;
  return static_cast<size_t>(p - bytes);
}

}  // namespace

void commandPaths(std::string_view cmd, Paths& out) {
  FoldSet seen;
  auto add = [&](std::string_view p) {
    if (!p.empty() && seen.insert(p)) out.list.push_back(p);
  };
  // One sweep of the command, word by word, finds the pattern's matches (matches never
  // hold white space, so each lies inside one word), notes whether "-path" or
  // "-literalpath" occurs, and keeps the words that name a path under src/, server/ or
  // desktop/. Those words are added after the flag values, as their own step.
  enum : uint8_t { kBlank = 1, kMatchStart = 2, kRootStart = 4, kDash = 8 };
  static constexpr auto kClass = [] {
    std::array<uint8_t, 256> t{};
    for (char c : std::string_view(" \t\n\v\f\r")) t[static_cast<unsigned char>(c)] = kBlank;
    for (char c : std::string_view(".sSdD")) t[static_cast<unsigned char>(c)] |= kMatchStart;
    for (char c : std::string_view("sd")) t[static_cast<unsigned char>(c)] |= kRootStart;
    t[static_cast<unsigned char>('-')] |= kDash;
    return t;
  }();
  std::vector<std::string_view> wordPaths;
  std::vector<std::string_view> wordMatches;  // the normalised matches of the current word
  bool flagNamed = false;
  const size_t n = cmd.size();
  size_t i = 0;
  size_t matchFrom = 0;  // a match resumes the scan at its end
  const auto* bytes = reinterpret_cast<const unsigned char*>(cmd.data());
  while (i < n) {
    while (i < n && kClass[bytes[i]] & kBlank) ++i;
    size_t start = i;
    bool root = false;
    wordMatches.clear();
    size_t firstMatchStart = 0, lastMatchEnd = 0;
    for (;; ++i) {
      i = nextClassed(bytes, i, n, kClass.data());
      if (i >= n) break;
      uint8_t c = kClass[bytes[i]];
      if (c & kBlank) break;
      if ((c & kRootStart) && !root) root = pathRootAt(cmd, i);
      if ((c & kDash) && !flagNamed) {
        flagNamed = startsWithFoldAt(cmd, i, "-path") || startsWithFoldAt(cmd, i, "-literalpath");
      }
      if ((c & kMatchStart) && i >= matchFrom) {
        if (size_t end = commandPathEndAt(cmd, i); end != std::string_view::npos) {
          std::string_view p = normalizeCommandPathMatch(cmd.substr(i, end - i), out.arena);
          if (wordMatches.empty()) firstMatchStart = i;
          wordMatches.push_back(p);
          add(p);
          matchFrom = lastMatchEnd = end;
        }
      }
    }
    if (!root) continue;
    // A word that is one match normalises as that match did.
    if (wordMatches.size() == 1 && firstMatchStart == start && lastMatchEnd == i) continue;
    // Quotes and brackets around the word are dropped by the normalising.
    std::string_view p = normalizePathToken(cmd.substr(start, i - start), out.arena);
    if (contains(p, "/") && (p.starts_with("src/") || p.starts_with("server/") || p.starts_with("desktop/"))) {
      p = normalizePathToken(p, out.arena);
      // A word that normalises to the same text as a match inside it is known already.
      if (std::find(wordMatches.begin(), wordMatches.end(), p) == wordMatches.end()) wordPaths.push_back(p);
    }
  }
  // The values of -path and -literalpath; the pattern cannot find them in a command that
  // does not name them, which spares long commands a pass of the general engine.
  if (flagNamed) {
    forEachMatch(flagValuePattern(), cmd, 2, [&](const re2::StringPiece* g) {
      std::string_view flag = trimView(std::string_view(g[1].data(), g[1].size()));
      if (!equalFold(flag, "-path") && !equalFold(flag, "-literalpath")) return;
      std::string_view v = normalizePathToken(std::string_view(g[2].data(), g[2].size()), out.arena);
      if (!v.empty()) add(normalizePathToken(v, out.arena));
    });
  }
  for (auto p : wordPaths) add(p);
}

std::string formatPathList(Views paths, int n) {
  if (paths.empty()) return "";
  std::vector<std::string_view> names;
  names.reserve(paths.size());
  for (auto p : paths) names.push_back(lastElement(p));
  size_t take = (n <= 0 || static_cast<size_t>(n) >= paths.size()) ? paths.size() : static_cast<size_t>(n);
  // A name is shown alone unless another path of the list has it too.
  std::unordered_map<std::string_view, int, FoldHash, FoldEq> counts;
  if (take > 8) {
    for (auto name : names) counts[name]++;
  }
  auto shared = [&](size_t i) {
    if (take > 8) return counts[names[i]] > 1;
    for (size_t j = 0; j < names.size(); ++j) {
      if (j != i && FoldEq{}(names[j], names[i])) return true;
    }
    return false;
  };
  auto display = [&](size_t i) {
    std::string_view name = names[i];
    bool whole = name.empty() || name == "." || shared(i);
    return whole ? paths[i] : name;
  };
  if (paths.size() == 1) return codexTruncate(display(0), 100);
  std::string out;
  for (size_t i = 0; i < take; ++i) {
    if (i) out += '\n';
    out += "- ";
    out += codexTruncate(display(i), 90);
  }
  return out;
}

std::string_view displayScriptMirrorPath(std::string_view p, TextArena& arena) {
  std::string_view tok = normalizePathToken(p, arena);
  if (tok.empty() || equalFold(tok, "src")) return {};
  if (size_t at = rfindFoldAscii(tok, "/src/"); at != std::string_view::npos) return trimChars(tok.substr(at + 5), "/");
  if (startsWithFold(tok, "src/")) return trimChars(tok.substr(4), "/");
  if (startsWithFold(tok, "src.")) return trimChars(tok.substr(4), ".");
  if (endsWithFold(tok, "/src")) return {};
  // The last "/src/" with dots read as slashes, as in place.src.ServerScriptService.Main.
  auto sep = [](char c) { return c == '/' || c == '.'; };
  for (size_t at = tok.size() >= 5 ? tok.size() - 5 + 1 : 0; at-- > 0;) {
    if (sep(tok[at]) && equalFold(tok.substr(at + 1, 3), "src") && sep(tok[at + 4])) {
      if (at + 5 < tok.size()) return trimChars(tok.substr(at + 5), ".");
      break;
    }
  }
  return trimChars(tok, "/");
}

bool appendGamePath(std::string_view p, std::string& out) {
  std::string_view t = trimView(p);
  std::string slashed;
  if (t.find('\\') != std::string_view::npos) {
    slashed = base::replaceAll(t, "\\", "/");
    t = slashed;
  }
  std::string_view v = trimChars(t, "/");
  if (v.empty()) return false;
  for (std::string_view suffix : {".server.lua", ".client.lua", ".server.luau", ".client.luau", ".lua", ".luau"}) {
    if (endsWithFold(v, suffix)) {
      v.remove_suffix(suffix.size());
      break;
    }
  }
  out += "game";
  size_t start = 0;
  while (true) {
    size_t slash = v.find('/', start);
    std::string_view seg = v.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += '.';
    if (contains(seg, "%")) {
      out += decodeMirrorPathSegment(seg);
    } else {
      out.append(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string formatScriptMirrorPathList(Views paths, int n) {
  TextArena arena;
  std::vector<std::string_view> forms;
  for (auto p : paths) {
    if (!codexIsScriptMirrorPath(p)) continue;
    std::string_view d = displayScriptMirrorPath(p, arena);
    if (!d.empty()) forms.push_back(d);
  }
  return formatPathList(forms, n);
}

std::string formatScriptMirrorGamePathList(Views paths, int n) {
  TextArena arena;
  // The entries are built one after another into one text; views are taken once it no
  // longer grows.
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;
  for (auto p : paths) {
    if (!codexIsScriptMirrorPath(p)) continue;
    std::string_view d = displayScriptMirrorPath(p, arena);
    if (d.empty()) continue;
    bool script = endsWithFold(d, ".lua") || endsWithFold(d, ".luau") || (contains(d, ".") && !contains(d, "/"));
    if (!script) continue;
    size_t start = text.size();
    if (!appendGamePath(d, text)) text.append(d);
    spans.emplace_back(start, text.size() - start);
  }
  std::vector<std::string_view> entries;
  entries.reserve(spans.size());
  for (auto [start, len] : spans) entries.push_back(std::string_view(text).substr(start, len));
  return formatPathList(entries, n);
}

bool writesFiles(std::string_view cmd, std::string_view lowered, Views fields) {
  if (trimView(cmd).empty()) return false;
  for (std::string_view w : {"apply_patch", "set-content", "add-content", "out-file"}) {
    if (contains(lowered, w)) return true;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = trimView(fields[i]);
    if (f == ">" || f == ">>") return true;
    if (equalFold(f, "tee") && i + 1 < fields.size()) return true;
  }
  return false;
}

}  // namespace scan

std::vector<std::string> codexCommandPathMatches(std::string_view cmd) {
  std::vector<std::string> out;
  forEachCommandPath(cmd, [&](std::string_view m) { out.emplace_back(m); });
  return out;
}

}  // namespace kavrino::feed
