/*
 * Reads tags and links out of note text and keeps wiki links pointing at a note when it moves.
 * Text passes through one of two code filters first: stripCode for tags, where positions do not
 * matter, and blankCode for links, where offsets must still fit the original note. The Vault
 * methods run these readers over every note that eachNote hands them. Move renames the file first
 * and then has rewriteLinks edit the other notes, staging all changed files before any is put in
 * place.
 */
#include "internal/vaultmcp/links.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "internal/vaultmcp/text.h"
#include "internal/vaultmcp/vault.h"

namespace kavrino::vaultmcp {
namespace {

// Group 1 is the target, group 2 a heading or block part, group 3 the alias, the last two with
// their leading sign: "![[Plan#Goals|the plan]]" gives "Plan", "#Goals" and "|the plan". The
// target needs at least one character, so "[[#Goals]]" does not match.
const RE2& wikiLinkRe() {
  static const RE2 re(R"(!?\[\[([^\[\]|#^\n]+)([#^][^\[\]|\n]*)?(\|[^\[\]\n]*)?\]\])");
  return re;
}

// Only targets ending in .md match, and they cannot hold spaces: "[a](b.md#x)" gives "b.md" and
// "#x".
const RE2& markdownLinkRe() {
  static const RE2 re(R"(\[[^\]\n]*\]\(([^)\s]+\.md)(#[^)\s]*)?\))");
  return re;
}

// A tag needs at least one character that is no digit: "#2024" is none, "#2024-plan" is one. It
// must follow the start of the text, whitespace or "(", so the "#" inside "a#b" is ignored.
const RE2& inlineTagRe() {
  static const RE2 re(R"((?:^|[\s(])#([\p{L}\p{N}_/-]*[\p{L}_/-][\p{L}\p{N}_/-]*))");
  return re;
}

// A group that took no part in the match comes out as an empty view.
std::string_view piece(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Every non-overlapping match, leftmost first, as groups[0..n].
template <class F>
void forEachMatch(const RE2& re, std::string_view text, F&& f) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    f(groups);
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match would leave pos where it is and loop forever, so the search then steps on by
    // one byte.
    pos = end > pos ? end : pos + 1;
  }
}

// The wiki links of a text. Every wiki link contains "[[", so the search jumps from one
// to the next instead of running the pattern over the whole note.
template <class F>
void forEachWikiLink(std::string_view text, F&& f) {
  const RE2& re = wikiLinkRe();
  re2::StringPiece groups[4];
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) return;
    // Takes in the "!" of an embed so that the match covers it, but does not reach back before pos
    // into text already handled.
    size_t start = open > pos && text[open - 1] == '!' ? open - 1 : open;
    if (!re.Match(text, start, text.size(), RE2::ANCHOR_START, groups, 4)) {
      // Steps one byte, not two: in "[[[a]]" the try at offset 0 fails on the third bracket, and
      // the one at offset 1 finds "[[a]]".
      pos = open + 1;
      continue;
    }
    f(groups);
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
}

// The fence pattern ^\s*(```|~~~) written out: it runs on every line of every note.
bool isFenceLine(std::string_view line) {
  size_t i = 0;
  // These five characters are what \s means in RE2; a vertical tab is not among them.
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' || line[i] == '\r')) {
    ++i;
  }
  std::string_view rest = line.substr(i);
  return base::startsWith(rest, "```") || base::startsWith(rest, "~~~");
}

// Strips any mix of the cutset's characters from both ends, not a fixed prefix. The result is a
// view into s.
std::string_view trimChars(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string stemOf(std::string_view path) {
  std::string name = base::baseName(path);
  return name.substr(0, name.size() - pathExt(name).size());
}

// The wiki links of a note outside code, read from the text with code blanked in place
// (blankCode), so that offsets into it are offsets into the note. A link that runs into
// code counts as none.
template <class F>
void forEachLinkOutsideCode(std::string_view text, std::string_view blanked, F&& f) {
  forEachWikiLink(blanked, [&](const auto& g) {
    size_t begin = static_cast<size_t>(g[0].data() - blanked.data());
    // In "[[a `b`]]" the code is blanked to spaces and the pattern still matches, but the original
    // differs from the match, so the link is dropped.
    if (text.substr(begin, g[0].size()) != piece(g[0])) return;
    f(g, begin);
  });
}



}  // namespace

// Drops code and fence lines but keeps the line breaks. Offsets shift, so the result serves only
// to search for tags. A fence that is not closed drops the rest of the text.
std::string stripCode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inFence = false;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (isFenceLine(line)) {
      inFence = !inFence;
    } else if (!inFence) {
      // Pieces outside backtick pairs are kept; an unmatched backtick drops the rest.
      size_t pieceStart = 0;
      for (size_t index = 0;; ++index) {
        size_t tick = line.find('`', pieceStart);
        std::string_view part = line.substr(pieceStart, tick == std::string_view::npos ? std::string_view::npos : tick - pieceStart);
        // Pieces at even indexes lie outside backticks. The space added after each keeps words
        // from joining across removed code, and lets a tag right after it count: "`x`#y" becomes "
        // #y ".
        if (index % 2 == 0) {
          out.append(part);
          out += ' ';
        }
        if (tick == std::string_view::npos) break;
        pieceStart = tick + 1;
      }
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Follows the same code rules as stripCode but overwrites with spaces, so length and line breaks
// stay: "x `y` z" becomes x, five spaces and z. forEachLinkOutsideCode and rewriteLinks rely on
// equal offsets.
std::string blankCode(std::string_view text) {
  std::string out(text);
  bool inFence = false;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // from and to count from the start of the line, with to excluded; start shifts them to the
    // position in the whole text.
    auto blank = [&](size_t from, size_t to) { std::fill(out.begin() + start + from, out.begin() + start + to, ' '); };
    if (isFenceLine(line)) {
      inFence = !inFence;
      blank(0, line.size());
    } else if (inFence) {
      blank(0, line.size());
    } else {
      // Backtick pairs hold code; an unmatched backtick makes the rest of the line code.
      for (size_t tick = line.find('`'); tick != std::string_view::npos;) {
        size_t close = line.find('`', tick + 1);
        if (close == std::string_view::npos) {
          blank(tick, line.size());
          break;
        }
        blank(tick, close + 1);
        tick = line.find('`', close + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Returns the front matter and the body, without the "---" lines: "---\ntags: a\n---\nHi" gives
// "tags: a" and "Hi". Without a closing line the whole text is body. Line ends are normalized
// first, so offsets into the body do not fit the raw note.
std::pair<std::string, std::string> splitFrontmatter(std::string_view raw) {
  std::string text = base::replaceAll(raw, "\r\n", "\n");
  if (text.size() > 3 && base::startsWith(text, "---\n")) {
    size_t end = text.find("\n---", 4);
    if (end != std::string::npos) {
      std::string front = text.substr(4, end - 4);
      std::string body = text.substr(end + 4);
      if (!body.empty() && body[0] == '\n') body.erase(0, 1);
      return {std::move(front), std::move(body)};
    }
  }
  return {std::string(), std::move(text)};
}

// Reads the values of unindented "tag" or "tags" keys in any letter case, written as a block list,
// a bracketed list or plain words. Quotes and "#" around a value are removed; repeats are left for
// NoteTags to drop.
std::vector<std::string> frontmatterTags(std::string_view frontmatter) {
  constexpr std::string_view kQuotes = "\"'#";
  std::vector<std::string> tags;
  auto lines = base::split(frontmatter, '\n');
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || base::startsWith(line, " ")) {
      ++i;
      continue;
    }
    std::string key = base::toLowerAscii(base::trimSpace(line.substr(0, colon)));
    if (key != "tags" && key != "tag") {
      ++i;
      continue;
    }
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    ++i;
    if (value.empty()) {
      // A block list; the first line that is no item is looked at again on its own.
      while (i < lines.size()) {
        std::string_view item = base::trimSpace(lines[i]);
        // Items are trimmed before this test, so indented and unindented lists both work.
        if (!base::startsWith(item, "- ")) break;
        item = trimChars(base::trimSpace(item.substr(2)), kQuotes);
        if (!item.empty()) tags.emplace_back(item);
        ++i;
      }
      continue;
    }
    // For ["#a", b] the brackets go first, then the text is cut at each comma and space into "#a"
    // with its quotes, an empty field and b. The tags are a and b.
    value = trimChars(value, "[]");
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find_first_of(", ", start);
      if (end == std::string_view::npos) end = value.size();
      std::string_view field = trimChars(base::trimSpace(value.substr(start, end - start)), kQuotes);
      if (!field.empty()) tags.emplace_back(field);
      start = end + 1;
    }
  }
  return tags;
}

// Front matter tags come first, then those in the body. Tags that differ only in letter case are
// one, shown in the spelling met first.
std::vector<std::string> NoteTags(std::string_view text) {
  auto [front, body] = splitFrontmatter(text);
  std::vector<std::string> found = frontmatterTags(front);
  if (body.find('#') != std::string::npos) {
    std::string code = stripCode(body);
    forEachMatch(inlineTagRe(), code, [&](const auto& g) { found.emplace_back(piece(g[1])); });
  }
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  for (auto& t : found) {
    if (!seen.insert(lowerText(t)).second) continue;
    tags.push_back(std::move(t));
  }
  return tags;
}

// Wiki targets come first, then Markdown ones, with repeats kept. Headings and aliases are left
// out.
std::vector<std::string> linkTargets(std::string_view text) {
  std::vector<std::string> targets;
  std::string code = blankCode(text);
  forEachLinkOutsideCode(text, code, [&](const auto& g, size_t) { targets.emplace_back(base::trimSpace(piece(g[1]))); });
  if (code.find("](") != std::string::npos) {
    forEachMatch(markdownLinkRe(), code, [&](const auto& g) {
      std::string_view path = piece(g[1]);
      // A web address can also end in .md; it is no note of the vault.
      if (path.find("://") != std::string_view::npos) return;
      targets.push_back(base::replaceAll(path, "%20", " "));
    });
  }
  return targets;
}

// Tries three readings: the full path from the vault's root, the tail of that path, and a path
// relative to the linking note's folder. Letter case, backslashes and a final ".md" make no
// difference; an empty target matches nothing.
bool linkMatches(std::string_view target, std::string_view fromPath, std::string_view notePath) {
  std::string t(base::trimSpace(target));
  std::replace(t.begin(), t.end(), '\\', '/');
  if (base::endsWith(t, ".md")) t.resize(t.size() - 3);
  if (t.empty()) return false;
  std::string k = noteKey(notePath);
  std::string u = lowerText(t);
  if (!u.empty() && u[0] == '/') u.erase(0, 1);
  if (u == k) return true;
  // The tail must start at a folder boundary. For the key "projects/work/plan", "work/plan"
  // matches because a "/" stands before it, while "lan" does not.
  if (k.size() > u.size() && base::endsWith(k, u) && k[k.size() - u.size() - 1] == '/') return true;
  return lowerText(base::joinPath(base::dirName(fromPath), t)) == k;
}

// Counts notes, not occurrences: NoteTags gives each tag once per note, so a tag written five
// times in one note adds 1.
base::Result<std::vector<TagCount>> Vault::Tags(std::vector<std::string>* notScanned) const {
  struct Entry {
    std::string shown;
    int count = 0;
  };
  std::unordered_map<std::string, Entry> byLower;
  auto status = eachNote([&](const std::string&, std::string_view text) {
    for (auto& tag : NoteTags(text)) {
      auto& e = byLower[lowerText(tag)];
      if (e.count == 0) e.shown = tag;
      ++e.count;
    }
    return true;
  }, notScanned);
  std::vector<std::pair<std::string, Entry>> sorted(byLower.begin(), byLower.end());
  // The map has no useful order; its keys are distinct, so falling back to them makes the result
  // the same on each run.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  std::vector<TagCount> out;
  for (auto& [lower, e] : sorted) out.push_back({std::move(e.shown), e.count});
  if (!status) return base::fail(status.error());
  return out;
}

// Outgoing targets are reported as written, without checking that a note exists; "Plan" and
// "Work/Plan" stay two entries even if both lead to one note. Backlinks come from reading the
// other notes of the vault.
base::Result<LinksResult> Vault::Links(std::string_view name) const {
  auto note = Read(name);
  if (!note) return base::fail(note.error());
  LinksResult out;
  out.path = note->path;
  std::unordered_set<std::string> seen;
  for (auto& t : linkTargets(note->text)) {
    if (!seen.insert(lowerText(t)).second) continue;
    out.outgoing.push_back(std::move(t));
  }
  auto status = eachNote([&](const std::string& rel, std::string_view text) {
    if (rel == out.path) return true;
    for (const auto& t : linkTargets(text)) {
      if (linkMatches(t, rel, out.path)) {
        out.backlinks.push_back(rel);
        // One matching link is enough, so a note is listed once however often it links here.
        break;
      }
    }
    return true;
  }, &out.notScanned);
  if (!status) return base::fail(status.error());
  std::sort(out.backlinks.begin(), out.backlinks.end());
  return out;
}

// All checks on names and on the destination come before the first change to the disk, which is
// makeDirs. The links are rewritten only after the rename has succeeded.
base::Result<MoveResult> Vault::Move(std::string_view name, std::string_view newPath, bool updateLinks) const {
  auto source = existingForWrite(name);
  if (!source) return base::fail(source.error());
  const auto& [srcRel, srcAbs] = *source;
  auto dst = cleanRel(newPath);
  if (!dst) return base::fail(dst.error());
  std::string dstRel = *dst;
  // A note renamed to "Ideas" becomes "Ideas.md"; a source that is no note keeps the new name as
  // given.
  if (!dstRel.empty() && pathExt(dstRel).empty() && isNote(srcRel)) dstRel += ".md";
  if (auto s = writable(dstRel); !s) return base::fail(s.error());
  auto dstAbs = abs(dstRel);
  if (!dstAbs) return base::fail(dstAbs.error());

  struct stat dstSt {}, srcSt {};
  // rename would silently replace an existing file, so the destination is tested first. lstat
  // makes even a dangling link count as taken.
  if (::lstat(dstAbs->c_str(), &dstSt) == 0) {
    // A change of letter case alone is a rename of the note itself on a case-insensitive
    // file system; on a case-sensitive one the other spelling is another file, kept.
    bool sameFile = ::lstat(srcAbs.c_str(), &srcSt) == 0 && srcSt.st_dev == dstSt.st_dev && srcSt.st_ino == dstSt.st_ino;
    if (!equalFold(*dstAbs, srcAbs) || !sameFile) return base::fail(base::goQuote(dstRel) + " already exists");
  }
  if (auto s = base::makeDirs(base::dirName(*dstAbs), 0755); !s) return base::fail(s.error());
  if (::rename(srcAbs.c_str(), dstAbs->c_str()) != 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    return base::fail(base::errnoError("rename " + srcAbs + " " + *dstAbs, err));
  }
  MoveResult out{srcRel, dstRel, 0};
  // By now the moved note stands under its new name, so uniqueName counts it and the walk can
  // visit it there.
  if (updateLinks && isNote(srcRel)) out.rewritten = rewriteLinks(srcRel, dstRel, &out.notScanned);
  return out;
}

// Returns how many notes were put in place. Moving "a/Plan.md" to "b/Goals.md" turns
// "![[Plan#X|p]]" into "![[Goals#X|p]]", or into "![[b/Goals#X|p]]" when another note is also
// called Goals.
int Vault::rewriteLinks(std::string_view oldRel, std::string_view newRel, std::vector<std::string>* notScanned) const {
  std::string oldName = stemOf(oldRel);
  std::string newName = stemOf(newRel);
  std::string newTarget(newRel.substr(0, newRel.size() - pathExt(newRel).size()));
  // The vault's names do not change while links are rewritten, so one look is enough.
  std::optional<bool> newNameUnique;
  // Every changed note is first written beside itself; one sync makes them all durable
  // before they are renamed into place, instead of a device flush per note.
  std::vector<StagedFile> staged;
  std::string out;
  eachNote([&](const std::string& rel, std::string_view text) {
    out.clear();
    // The end of the last replaced link in text; what lies between it and the next replaced link
    // is copied unchanged.
    size_t copied = 0;
    bool changed = false;
    // Links are found where the link reader finds them: outside code, which is kept
    // byte for byte.
    std::string blanked = text.find("[[") == std::string_view::npos ? std::string() : blankCode(text);
    // For a note without "[[" blanked is empty and the callback does not run.
    forEachLinkOutsideCode(text, blanked, [&](const auto& g, size_t begin) {
      std::string_view d = base::trimSpace(piece(g[1]));
      if (!linkMatches(d, rel, oldRel)) return;
      std::string_view replacement = newTarget;
      // A link by bare name stays bare while the new name is unique; a link with a folder gets the
      // full path from the vault's root.
      if (d.find('/') == std::string_view::npos) {
        if (!newNameUnique) newNameUnique = uniqueName(newName);
        if (*newNameUnique) replacement = newName;
      }
      // A bare link whose name survives the move still leads to the note, so moving between
      // folders leaves such links alone while the name is unique.
      if (equalFold(d, oldName) && equalFold(replacement, oldName)) return;
      out.append(text.substr(copied, begin - copied));
      if (text[begin] == '!') out += '!';
      out += "[[";
      out.append(replacement);
      out.append(piece(g[2]));
      out.append(piece(g[3]));
      out += "]]";
      copied = begin + g[0].size();
      changed = true;
    });
    if (!changed) return true;
    out.append(text.substr(copied));
    if (out == text) return true;
    // A note that cannot be staged keeps its old text and is not counted.
    if (auto file = stageFile(base::joinPath(Root, rel), out, false)) staged.push_back(std::move(*file));
    return true;
  }, notScanned);
  // Must come before the commits: the new contents have to be durable before they replace the old
  // notes.
  syncStaged(staged);
  int count = 0;
  for (const auto& file : staged) {
    if (commitStaged(file)) ++count;
  }
  return count;
}

// True for no match as well as for one; the walk stops at the second, which already settles the
// answer.
bool Vault::uniqueName(std::string_view name) const {
  int count = 0;
  walk("", true, [&](const std::string& rel, const DirEntry& e) {
    if (isNote(e.name) && equalFold(stemOf(rel), name)) ++count;
    return count < 2;
  });
  return count < 2;
}

}  // namespace kavrino::vaultmcp
