/*
 * Turns patch text into a list of file operations, and rewrites a file's text by an update's
 * hunks. The parser walks the lines once and feeds a Reader, which holds the operation and hunk
 * still being filled and moves each into its parent when the next one starts. Applying splits the
 * content into line views, finds each hunk's old lines with a three-pass search, and swaps in the
 * new ones while a cursor carries the position from hunk to hunk.
 */
#include "sourcecontrol/patch_grammar.h"

#include <unordered_map>

#include "base/quote.h"
#include "base/strings.h"
#include "feed/shell_analysis.h"

namespace kavrino::sourcecontrol {
namespace {

// The prefixes end in a space and are tested against trimmed lines. A directive without a path
// loses that space, matches none of them and ends as an unrecognized directive, which keeps Path
// from being empty.
constexpr std::string_view kUpdate = "*** Update File: ";
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kDelete = "*** Delete File: ";
constexpr std::string_view kMove = "*** Move to: ";

// A final line break yields one more empty element: "a\nb\n" gives "a", "b" and "". Joining with
// "\n" therefore restores the text exactly. The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

struct Reader {
  std::vector<codexPatchFileOp> ops;
  codexPatchFileOp op;
  codexPatchHunk hunk;
  bool opOpen = false;
  bool hunkOpen = false;

  // A header with no body lines is dropped, so after "@@ a" directly followed by "@@ b" only the
  // second anchor remains.
  void closeHunk() {
    if (hunkOpen && !hunk.Lines.empty()) op.Hunks.push_back(std::move(hunk));
    hunk = {};
    hunkOpen = false;
  }
  // The hunk is closed first because it is appended to op, which is then moved away.
  void closeOp() {
    if (!opOpen) return;
    closeHunk();
    ops.push_back(std::move(op));
    op = {};
    opOpen = false;
  }
  void open(std::string kind, std::string_view path) {
    closeOp();
    op.Kind = std::move(kind);
    op.Path = base::trimSpaceCopy(path);
    opOpen = true;
  }
};

std::string_view trimTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One pass of the search: pattern lines are interned to small ids, each file line is
// normalised and looked up once, and the id sequence is searched with Knuth–Morris–Pratt,
// so a hunk against a long file costs one hash lookup per line.
template <class Normalise>
int64_t findPass(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& pattern,
                 size_t start, Normalise norm) {
  // The keys are views, so norm must return a part of its argument and not a temporary string.
  // Equal lines share an id: the pattern a, a, b becomes 0, 0, 1.
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> pat(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    auto [it, inserted] = ids.emplace(norm(pattern[i]), static_cast<int>(ids.size()));
    pat[i] = it->second;
  }
  const size_t m = pat.size();
  // fallback[i] is the length of the longest proper prefix of the pattern that also ends at i; for
  // 0, 0, 1 it is 0, 1, 0.
  std::vector<size_t> fallback(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pat[i] != pat[k]) k = fallback[k - 1];
    if (pat[i] == pat[k]) ++k;
    fallback[i] = k;
  }
  size_t q = 0;
  for (size_t i = start; i < lines.size(); ++i) {
    auto it = ids.find(norm(lines[i]));
    // No pattern line has the id -1, so an unknown file line drops the partial match to zero.
    int id = it == ids.end() ? -1 : it->second;
    while (q > 0 && pat[q] != id) q = fallback[q - 1];
    if (pat[q] == id) ++q;
    // Searching a, a, b in a, a, a, b: the third a cuts q from 2 to 1 and raises it to 2 again,
    // then b completes the match at i = 3, giving 3 + 1 - 3 = 1. Returning here also keeps q below
    // m for the next read of pat[q]; m must not be zero, which the caller ensures.
    if (q == m) return static_cast<int64_t>(i + 1 - m);
  }
  return -1;
}

}  // namespace

base::Result<std::vector<codexPatchFileOp>> finishCodexPatchOps(std::vector<codexPatchFileOp> ops) {
  if (ops.empty()) return base::fail("patch contains no file operations");
  return ops;
}

base::Result<std::vector<codexPatchFileOp>> parseCodexFreeformPatch(std::string_view text) {
  // The line views below point into this local copy, so whatever the operations keep is copied
  // into their own strings. A lone "\r" stays part of its line.
  std::string normalised = base::replaceAll(text, "\r\n", "\n");
  std::vector<std::string_view> lines = splitLines(normalised);
  size_t i = 0;
  while (i < lines.size() && base::trimSpace(lines[i]).empty()) ++i;
  if (i == lines.size()) return base::fail("empty patch");
  if (base::trimSpace(lines[i]) == "*** Begin Patch") ++i;

  Reader r;
  for (; i < lines.size(); ++i) {
    std::string_view raw = lines[i];
    std::string_view t = base::trimSpace(raw);
    if (t == "*** End Patch") break;
    if (base::startsWith(t, kUpdate)) {
      r.open("update", t.substr(kUpdate.size()));
      continue;
    }
    if (base::startsWith(t, kAdd)) {
      r.open("add", t.substr(kAdd.size()));
      continue;
    }
    if (base::startsWith(t, kDelete)) {
      r.open("delete", t.substr(kDelete.size()));
      continue;
    }
    if (base::startsWith(t, kMove)) {
      return base::fail("file moves are not supported here — use kavrino_sourcecontrol_movescript");
    }
    // Must come before the general "*** " test, which would reject this marker.
    if (t == "*** End of File") continue;
    // Directives are recognised on the trimmed line, so indentation does not hide one, but a
    // leading "+" or "-" does.
    if (base::startsWith(t, "*** ")) {
      return base::fail(fmt::format("unrecognized patch directive {}", base::goQuote(t)));
    }
    if (!r.opOpen) {
      if (t.empty()) continue;
      return base::fail(
          fmt::format("patch content before any file directive: {}", base::goQuote(feed::codexTruncate(t, 80))));
    }
    if (r.op.Kind == "add") {
      std::string_view content = raw;
      if (base::startsWith(content, "+")) content.remove_prefix(1);
      // The count is tested as well because the first added line may be empty: "+" then "+a" must
      // give "\na".
      if (!r.op.AddContent.empty() || r.op.AddedLines > 0) r.op.AddContent += '\n';
      r.op.AddContent += content;
      ++r.op.AddedLines;
      continue;
    }
    if (r.op.Kind == "delete") continue;
    // Tests the raw line, so an indented "@@" remains body text.
    if (base::startsWith(raw, "@@")) {
      r.closeHunk();
      std::string_view anchor = raw.substr(2);
      if (base::startsWith(anchor, " ")) anchor.remove_prefix(1);
      r.hunk.Anchor = base::trimSpaceCopy(anchor);
      r.hunkOpen = true;
      continue;
    }
    r.hunkOpen = true;
    r.hunk.Lines.emplace_back(raw);
  }
  r.closeOp();
  return finishCodexPatchOps(std::move(r.ops));
}

int64_t findCodexPatchSequence(const std::vector<std::string_view>& lines,
                               const std::vector<std::string_view>& pattern, int64_t start) {
  if (pattern.empty() || start < 0) return -1;
  size_t from = static_cast<size_t>(start);
  // The first test guards the second: with from past the end, the unsigned subtraction would wrap.
  if (from > lines.size() || lines.size() - from < pattern.size()) return -1;
  // Each pass covers the whole range before a looser one starts, so an exact match further down
  // beats an approximate one above it.
  if (auto p = findPass(lines, pattern, from, [](std::string_view s) { return s; }); p >= 0) return p;
  if (auto p = findPass(lines, pattern, from, trimTrailingBlanks); p >= 0) return p;
  return findPass(lines, pattern, from, [](std::string_view s) { return base::trimSpace(s); });
}

int64_t findCodexPatchSequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                               int64_t start) {
  std::vector<std::string_view> l(lines.begin(), lines.end());
  std::vector<std::string_view> p(pattern.begin(), pattern.end());
  return findCodexPatchSequence(l, p, start);
}

base::Result<codexPatchApplied> applyCodexPatchHunks(std::string_view content, const std::vector<codexPatchHunk>& hunks,
                                                     std::string_view path) {
  // Views into content and into the hunks, which both outlive this call.
  std::vector<std::string_view> lines = splitLines(content);
  codexPatchApplied out;
  size_t cursor = 0;
  for (const codexPatchHunk& h : hunks) {
    std::string_view anchor = base::trimSpace(h.Anchor);
    // An anchor that is not found leaves the cursor where it was and is no error.
    if (!anchor.empty()) {
      for (size_t j = cursor; j < lines.size(); ++j) {
        if (base::trimSpace(lines[j]) == anchor) {
          cursor = j + 1;
          break;
        }
      }
    }
    std::vector<std::string_view> oldLines, newLines;
    for (const std::string& l : h.Lines) {
      std::string_view v = l;
      if (v.empty()) {
        oldLines.push_back(v);
        newLines.push_back(v);
      } else if (v[0] == '+') {
        newLines.push_back(v.substr(1));
        ++out.added;
      } else if (v[0] == '-') {
        oldLines.push_back(v.substr(1));
        ++out.removed;
      } else if (v[0] == ' ') {
        oldLines.push_back(v.substr(1));
        newLines.push_back(v.substr(1));
      } else {
        // A line without a marker counts as context and is kept whole.
        oldLines.push_back(v);
        newLines.push_back(v);
      }
    }
    // With additions only there is nothing to locate, so the lines go after the last element, even
    // when that is the empty one behind a final line break.
    if (oldLines.empty()) {
      lines.insert(lines.end(), newLines.begin(), newLines.end());
      cursor = lines.size();
      continue;
    }
    int64_t p = findCodexPatchSequence(lines, oldLines, static_cast<int64_t>(cursor));
    // A hunk may refer to text above the previous one, so a failed search is repeated from the
    // top.
    if (p < 0) p = findCodexPatchSequence(lines, oldLines, 0);
    if (p < 0) {
      return base::fail(fmt::format(
          "could not find the expected lines in {} (the file may have changed since it was read)", path));
    }
    // Context lines are replaced too, so after a looser match the file takes the patch's white
    // space.
    auto at = lines.begin() + p;
    at = lines.erase(at, at + static_cast<int64_t>(oldLines.size()));
    lines.insert(at, newLines.begin(), newLines.end());
    cursor = static_cast<size_t>(p) + newLines.size();
  }
  // Guards the subtraction: removing the only line of "a" leaves no elements.
  size_t total = lines.empty() ? 0 : lines.size() - 1;
  for (auto l : lines) total += l.size();
  out.text.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += lines[i];
  }
  return out;
}

bool codexApplyPatchSameContent(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '\n') a.remove_suffix(1);
  while (!b.empty() && b.back() == '\n') b.remove_suffix(1);
  return a == b;
}

}  // namespace kavrino::sourcecontrol
