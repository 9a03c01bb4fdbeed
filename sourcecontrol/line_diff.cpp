#include "sourcecontrol/line_diff.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "sourcecontrol/json_fields.h"

namespace kavrino::sourcecontrol {
namespace {

enum class OpType : uint8_t { unchanged, added, removed, separator };

// One diff entry before its text is copied: the line it shows (new line for unchanged
// and added, old line for removed) and the number it carries.
struct Op {
  OpType type;
  uint32_t line;   // index into the old or new lines
  int64_t number;  // lineNum of the entry
};

const char* typeName(OpType t) {
  switch (t) {
    case OpType::unchanged: return "unchanged";
    case OpType::added: return "added";
    case OpType::removed: return "removed";
    case OpType::separator: return "separator";
  }
  return "";
}

using Lines = std::vector<std::string_view>;

void prefixSuffixOps(const Lines& a, const Lines& b, std::vector<Op>& out) {
  size_t m = a.size(), n = b.size();
  size_t p = 0;
  while (p < m && p < n && a[p] == b[p]) ++p;
  size_t s = 0;
  while (s < m - p && s < n - p && a[m - 1 - s] == b[n - 1 - s]) ++s;
  out.reserve(m + n);
  for (size_t j = 0; j < p; ++j) out.push_back({OpType::unchanged, uint32_t(j), int64_t(j + 1)});
  for (size_t i = p; i < m - s; ++i) out.push_back({OpType::removed, uint32_t(i), 0});
  for (size_t j = p; j < n - s; ++j) out.push_back({OpType::added, uint32_t(j), int64_t(j + 1)});
  for (size_t j = n - s; j < n; ++j) out.push_back({OpType::unchanged, uint32_t(j), int64_t(j + 1)});
}

bool tableTooLarge(size_t m, size_t n) { return kMaxDiffTableCells / (n + 1) < m + 1; }

// Rows of the longest-common-subsequence table of a[i..] against b[j..], kept as bit
// vectors: row r (the last r lines of a) has a zero bit at position k where the length
// grows by one as b's line n-1-k joins, so c(i, j) is the number of zero bits of row m-i
// below position n-j. Each row follows from the one before with a few word operations per
// 64 columns (Hyyrö's recurrence on the reversed texts), which keeps the exact table
// values that the walk compares at 1/64 of the work and memory of a cell per entry.
class LcsRows {
 public:
  LcsRows(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, size_t idCount)
      : m_(a.size()), n_(b.size()), words_((b.size() + 63) / 64) {
    if (m_ == 0 || n_ == 0) return;  // the walk reads no row
    // Match masks only for lines of a that occur in b: at most min(m, n) of them.
    std::vector<int32_t> maskOf(idCount, -1);
    std::vector<char> inB(idCount, 0);
    for (uint32_t id : b) inB[id] = 1;
    size_t masks = 0;
    for (uint32_t id : a) {
      if (inB[id] && maskOf[id] < 0) maskOf[id] = int32_t(masks++);
    }
    std::vector<uint64_t> match(masks * words_, 0);
    for (size_t k = 0; k < n_; ++k) {
      int32_t mi = maskOf[b[n_ - 1 - k]];
      if (mi >= 0) match[size_t(mi) * words_ + k / 64] |= uint64_t(1) << (k % 64);
    }
    rows_.assign((m_ + 1) * words_, ~uint64_t(0));
    for (size_t r = 1; r <= m_; ++r) {
      const uint64_t* v = &rows_[(r - 1) * words_];
      uint64_t* out = &rows_[r * words_];
      int32_t mi = maskOf[a[m_ - r]];
      if (mi < 0) {
        std::copy(v, v + words_, out);
        continue;
      }
      const uint64_t* mask = &match[size_t(mi) * words_];
      // out = (v + u) | (v & ~mask) with u = v & mask, the sum carried across words.
      uint64_t carry = 0;
      for (size_t w = 0; w < words_; ++w) {
        uint64_t u = v[w] & mask[w];
        uint64_t sum = v[w] + u;
        uint64_t c1 = sum < u;
        sum += carry;
        carry = c1 | (sum < carry);
        out[w] = sum | (v[w] & ~mask[w]);
      }
    }
  }

  // c(i, j) for i <= m, j <= n.
  uint32_t value(size_t i, size_t j) const {
    const uint64_t* row = &rows_[(m_ - i) * words_];
    size_t len = n_ - j;
    uint32_t ones = 0;
    size_t w = 0;
    for (; (w + 1) * 64 <= len; ++w) ones += uint32_t(__builtin_popcountll(row[w]));
    if (size_t rest = len % 64) ones += uint32_t(__builtin_popcountll(row[w] & ((uint64_t(1) << rest) - 1)));
    return uint32_t(len) - ones;
  }
  // c(i, j) - c(i, j + 1), for j < n.
  uint32_t step(size_t i, size_t j) const {
    size_t k = n_ - 1 - j;
    return uint32_t(~rows_[(m_ - i) * words_ + k / 64] >> (k % 64)) & 1u;
  }

 private:
  size_t m_, n_, words_;
  std::vector<uint64_t> rows_;
};

// The longest-common-subsequence walk: equal lines go diagonally, else an added line when
// that keeps a longer common subsequence, else a removed line. Lines are interned to ids
// first so the table compares integers. A common head is walked without a table: the
// walk takes equal lines diagonally, so the result is the same. (A common tail cannot be
// cut the same way: the walk may pair a tail line with an earlier equal line.)
void tableOps(const Lines& a, const Lines& b, std::vector<Op>& out) {
  size_t m = a.size(), n = b.size();
  out.reserve(m + n);
  size_t p = 0;
  while (p < m && p < n && a[p] == b[p]) {
    out.push_back({OpType::unchanged, uint32_t(p), int64_t(p + 1)});
    ++p;
  }
  size_t rm = m - p, rn = n - p;
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(rm + rn);
  std::vector<uint32_t> ai(rm), bi(rn);
  for (size_t i = 0; i < rm; ++i) ai[i] = ids.emplace(a[p + i], uint32_t(ids.size())).first->second;
  for (size_t j = 0; j < rn; ++j) bi[j] = ids.emplace(b[p + j], uint32_t(ids.size())).first->second;

  const LcsRows c(ai, bi, ids.size());
  // here = c(i, j) and below = c(i + 1, j), kept up to date as the walk moves.
  size_t i = 0, j = 0;
  uint32_t here = rm > 0 && rn > 0 ? c.value(0, 0) : 0;
  uint32_t below = rm > 0 && rn > 0 ? c.value(1, 0) : 0;
  while (i < rm && j < rn) {
    if (ai[i] == bi[j]) {
      out.push_back({OpType::unchanged, uint32_t(p + j), int64_t(p + j + 1)});
      here = below - c.step(i + 1, j);
      ++i;
      ++j;
      if (i < rm && j < rn) below = c.value(i + 1, j);
    } else if (here - c.step(i, j) > below) {
      out.push_back({OpType::added, uint32_t(p + j), int64_t(p + j + 1)});
      here -= c.step(i, j);
      below -= c.step(i + 1, j);
      ++j;
    } else {
      out.push_back({OpType::removed, uint32_t(p + i), 0});
      ++i;
      here = below;
      if (i < rm) below = c.value(i + 1, j);
    }
  }
  for (; i < rm; ++i) out.push_back({OpType::removed, uint32_t(p + i), 0});
  for (; j < rn; ++j) out.push_back({OpType::added, uint32_t(p + j), int64_t(p + j + 1)});
}

std::vector<Op> fullOps(const Lines& a, const Lines& b) {
  std::vector<Op> ops;
  if (tableTooLarge(a.size(), b.size())) {
    prefixSuffixOps(a, b, ops);
  } else {
    tableOps(a, b, ops);
  }
  return ops;
}

bool isChange(OpType t) { return t == OpType::added || t == OpType::removed; }

// Context counted in entries; separators only between two retained runs.
template <class Entry, class TypeOf, class Emit, class EmitSeparator>
void filterEntries(const std::vector<Entry>& diff, int n, TypeOf typeOf, Emit emit, EmitSeparator separator) {
  size_t len = diff.size();
  if (len == 0) return;
  size_t ctx = n < 0 ? 0 : size_t(n);
  constexpr size_t kFar = SIZE_MAX;
  // Distance to the nearest change before (inclusive) and after each entry.
  std::vector<size_t> before(len, kFar);
  size_t last = kFar;
  bool any = false;
  for (size_t k = 0; k < len; ++k) {
    if (isChange(typeOf(diff[k]))) {
      last = k;
      any = true;
    }
    if (last != kFar) before[k] = k - last;
  }
  if (!any) return;
  size_t next = kFar;
  size_t prevKept = kFar;
  std::vector<char> keep(len, 0);
  for (size_t k = len; k-- > 0;) {
    if (isChange(typeOf(diff[k]))) next = k;
    size_t after = next == kFar ? kFar : next - k;
    keep[k] = before[k] <= ctx || after <= ctx;
  }
  for (size_t k = 0; k < len; ++k) {
    if (!keep[k]) continue;
    if (prevKept != kFar && k > prevKept + 1) separator();
    emit(diff[k]);
    prevKept = k;
  }
}

std::vector<DiffLine> materialize(const std::vector<Op>& ops, const Lines& a, const Lines& b) {
  std::vector<DiffLine> out;
  out.reserve(ops.size());
  for (const Op& op : ops) {
    std::string_view text = op.type == OpType::removed ? a[op.line] : b[op.line];
    out.push_back({typeName(op.type), std::string(text), op.number});
  }
  return out;
}

size_t countLines(std::string_view text) {
  return size_t(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

std::vector<std::string_view> splitDiffLines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(countLines(text));
  size_t start = 0;
  for (;;) {
    const void* hit = text.size() > start ? std::memchr(text.data() + start, '\n', text.size() - start) : nullptr;
    if (hit == nullptr) {
      lines.push_back(text.substr(start));
      return lines;
    }
    size_t at = size_t(static_cast<const char*>(hit) - text.data());
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<DiffLine> generateFullDiff(const Lines& oldLines, const Lines& newLines) {
  return materialize(fullOps(oldLines, newLines), oldLines, newLines);
}

std::vector<DiffLine> generatePrefixSuffixDiff(const Lines& oldLines, const Lines& newLines) {
  std::vector<Op> ops;
  prefixSuffixOps(oldLines, newLines, ops);
  return materialize(ops, oldLines, newLines);
}

std::vector<DiffLine> filterDiffWithContext(const std::vector<DiffLine>& diff, int n) {
  std::vector<DiffLine> out;
  auto typeOf = [](const DiffLine& d) {
    return d.Type == "added" ? OpType::added : d.Type == "removed" ? OpType::removed : OpType::unchanged;
  };
  filterEntries(
      diff, n, typeOf, [&](const DiffLine& d) { out.push_back(d); },
      [&] { out.push_back({"separator", "", 0}); });
  return out;
}

std::vector<DiffLine> generateDiffWithContext(std::string_view oldText, std::string_view newText, int n) {
  if (oldText == newText) return {};
  size_t total = countLines(oldText) + countLines(newText);
  if (total > kMaxDiffInputLines) {
    KLOG("[DIFF] texts of {} lines together exceed the diff limit of {}; no diff", total, kMaxDiffInputLines);
    return {};
  }
  Lines a = splitDiffLines(oldText);
  Lines b = splitDiffLines(newText);
  std::vector<Op> ops = fullOps(a, b);
  std::vector<DiffLine> out;
  filterEntries(
      ops, n, [](const Op& op) { return op.type; },
      [&](const Op& op) {
        std::string_view text = op.type == OpType::removed ? a[op.line] : b[op.line];
        out.push_back({typeName(op.type), std::string(text), op.number});
      },
      [&] { out.push_back({"separator", "", 0}); });
  return out;
}

std::string generateMessageID() {
  static std::atomic<int64_t> messageIDSeq{0};
  int64_t n = ++messageIDSeq;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("msg_{}_{}", secs.count(), n);
}

base::Json diffLinesToJson(const std::vector<DiffLine>& lines) {
  if (lines.empty()) return nullptr;
  base::Json arr = base::Json::array();
  for (const DiffLine& l : lines) {
    base::Json o = base::Json::object();
    o["type"] = l.Type;
    o["content"] = l.Content;
    o["lineNum"] = l.LineNum;
    arr.push_back(std::move(o));
  }
  return arr;
}

base::Json scriptDiffToJson(const ScriptDiff& d) {
  base::Json o = base::Json::object();
  o["type"] = d.Type;
  if (!d.SessionID.empty()) o["session_id"] = d.SessionID;
  o["messageId"] = d.MessageID;
  o["chatMessageIndex"] = d.ChatMessageIndex;
  o["path"] = d.Path;
  if (!d.LocalPath.empty()) o["localPath"] = d.LocalPath;
  o["fileName"] = d.FileName;
  o["scriptType"] = d.ScriptType;
  o["isFileSync"] = d.IsFileSync;
  o["diff"] = diffLinesToJson(d.Diff);
  o["originalContent"] = d.OriginalContent;
  o["editedContent"] = d.EditedContent;
  if (d.TurnIndexFixed) o["turnIndexFixed"] = true;
  return o;
}

namespace {

// Appends text as a JSON string, as base::dumpJson writes it. ASCII is escaped here;
// a text with other bytes (UTF-8 that may be invalid, which the JSON library replaces
// in its own way) is left to the library.
void appendJsonString(std::string& out, std::string_view text) {
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  size_t mark = out.size();
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    if (run == text.size()) break;
    auto c = static_cast<unsigned char>(text[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x80) {
          out.resize(mark);
          out += base::jsonQuote(text);
          return;
        }
        out += fmt::format("\\u{:04x}", c);
    }
    i = run + 1;
  }
  out += '"';
}

void appendJsonMember(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  appendJsonString(out, text);
}

}  // namespace

std::string scriptDiffJsonText(const ScriptDiff& d) {
  size_t size = 256 + d.Path.size() + d.LocalPath.size() + d.OriginalContent.size() + d.EditedContent.size();
  for (const DiffLine& l : d.Diff) size += 48 + l.Type.size() + l.Content.size();
  std::string out;
  out.reserve(size);
  out += "{\"type\":";
  appendJsonString(out, d.Type);
  if (!d.SessionID.empty()) appendJsonMember(out, "session_id", d.SessionID);
  appendJsonMember(out, "messageId", d.MessageID);
  out += ",\"chatMessageIndex\":";
  out += std::to_string(d.ChatMessageIndex);
  appendJsonMember(out, "path", d.Path);
  if (!d.LocalPath.empty()) appendJsonMember(out, "localPath", d.LocalPath);
  appendJsonMember(out, "fileName", d.FileName);
  appendJsonMember(out, "scriptType", d.ScriptType);
  out += d.IsFileSync ? ",\"isFileSync\":true" : ",\"isFileSync\":false";
  out += ",\"diff\":";
  if (d.Diff.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < d.Diff.size(); ++i) {
      const DiffLine& l = d.Diff[i];
      out += i == 0 ? "{\"type\":" : ",{\"type\":";
      appendJsonString(out, l.Type);
      appendJsonMember(out, "content", l.Content);
      out += ",\"lineNum\":";
      out += std::to_string(l.LineNum);
      out += '}';
    }
    out += ']';
  }
  appendJsonMember(out, "originalContent", d.OriginalContent);
  appendJsonMember(out, "editedContent", d.EditedContent);
  if (d.TurnIndexFixed) out += ",\"turnIndexFixed\":true";
  out += '}';
  return out;
}

base::Result<ScriptDiff> scriptDiffFromJson(const base::Json& j) {
  ScriptDiff d;
  d.Type.clear();
  if (j.is_null()) return d;
  auto bad = [](const char* what) { return base::fail(base::Error(std::string("script diff: bad ") + what)); };
  if (!j.is_object()) return bad("record");
  if (!jsonStringField(j, "type", d.Type) || !jsonStringField(j, "session_id", d.SessionID) ||
      !jsonStringField(j, "messageId", d.MessageID) || !jsonIntField(j, "chatMessageIndex", d.ChatMessageIndex) ||
      !jsonStringField(j, "path", d.Path) || !jsonStringField(j, "localPath", d.LocalPath) ||
      !jsonStringField(j, "fileName", d.FileName) || !jsonStringField(j, "scriptType", d.ScriptType) ||
      !jsonBoolField(j, "isFileSync", d.IsFileSync) || !jsonStringField(j, "originalContent", d.OriginalContent) ||
      !jsonStringField(j, "editedContent", d.EditedContent) || !jsonBoolField(j, "turnIndexFixed", d.TurnIndexFixed)) {
    return bad("member");
  }
  auto it = j.find("diff");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("diff");
    d.Diff.reserve(it->size());
    for (const auto& e : *it) {
      DiffLine l;
      if (e.is_null()) {
        d.Diff.push_back(l);
        continue;
      }
      if (!e.is_object() || !jsonStringField(e, "type", l.Type) || !jsonStringField(e, "content", l.Content) ||
          !jsonIntField(e, "lineNum", l.LineNum)) {
        return bad("diff line");
      }
      d.Diff.push_back(std::move(l));
    }
  }
  return d;
}

}  // namespace kavrino::sourcecontrol
