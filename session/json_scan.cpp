#include "session/json_scan.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace kavrino::session::jsonscan {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash and controls.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}


const char* skipLiteral(const char* p, const char* e, std::string_view word) {
  if (static_cast<size_t>(e - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  return p + word.size();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipNumber(const char* p, const char* e) {
  if (p != e && *p == '-') ++p;
  if (p == e) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p != e && isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (p != e && *p == '.') {
    ++p;
    if (p == e || !isDigit(*p)) return nullptr;
    while (p != e && isDigit(*p)) ++p;
  }
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !isDigit(*p)) return nullptr;
    while (p != e && isDigit(*p)) ++p;
  }
  return p;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Kind kindOf(std::string_view v) {
  if (v.empty()) return Kind::Invalid;
  switch (v[0]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return (v[0] == '-' || isDigit(v[0])) ? Kind::Number : Kind::Invalid;
  }
}

const char* skipSpace(const char* p, const char* e) {
  while (p != e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// Whether any of the 8 bytes of w is a quote, a backslash or a control character. It
// may also answer true for a plain byte that follows one of those, never false for one.
inline bool wordNeedsLook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t controls = (w - kOnes * 0x20) & ~w & kHigh;
  return (hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | controls) != 0;
}

const char* skipString(const char* p, const char* e) {
  ++p;  // opening quote
  while (true) {
    // Long strings are the bulk of the agent's output: pass plain text 8 bytes at a time.
    while (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (wordNeedsLook(w)) break;
      p += 8;
    }
    while (p != e && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
    if (p == e) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\') return nullptr;  // a raw control character
    ++p;
    if (p == e) return nullptr;
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p;
        break;
      case 'u':
        if (e - p < 5 || hex4(p + 1) < 0) return nullptr;
        p += 5;
        break;
      default:
        return nullptr;
    }
  }
}

const char* skipValue(const char* p, const char* e, int depth) {
  if (p == e) return nullptr;
  switch (*p) {
    case '"': return skipString(p, e);
    case 'n': return skipLiteral(p, e, "null");
    case 't': return skipLiteral(p, e, "true");
    case 'f': return skipLiteral(p, e, "false");
    case '{': {
      if (depth >= kMaxDepth) return nullptr;
      p = skipSpace(p + 1, e);
      if (p != e && *p == '}') return p + 1;
      while (true) {
        if (p == e || *p != '"') return nullptr;
        p = skipString(p, e);
        if (!p) return nullptr;
        p = skipSpace(p, e);
        if (p == e || *p != ':') return nullptr;
        p = skipValue(skipSpace(p + 1, e), e, depth + 1);
        if (!p) return nullptr;
        p = skipSpace(p, e);
        if (p == e) return nullptr;
        if (*p == '}') return p + 1;
        if (*p != ',') return nullptr;
        p = skipSpace(p + 1, e);
      }
    }
    case '[': {
      if (depth >= kMaxDepth) return nullptr;
      p = skipSpace(p + 1, e);
      if (p != e && *p == ']') return p + 1;
      while (true) {
        p = skipValue(p, e, depth + 1);
        if (!p) return nullptr;
        p = skipSpace(p, e);
        if (p == e) return nullptr;
        if (*p == ']') return p + 1;
        if (*p != ',') return nullptr;
        p = skipSpace(p + 1, e);
      }
    }
    default: return skipNumber(p, e);
  }
}

std::optional<std::string_view> valueSpan(std::string_view text) {
  const char* e = text.data() + text.size();
  const char* p = skipSpace(text.data(), e);
  const char* end = skipValue(p, e, 0);
  if (!end || skipSpace(end, e) != e) return std::nullopt;
  return std::string_view(p, end - p);
}

std::string unescape(std::string_view quoted) {
  std::string out;
  if (quoted.size() < 2) return out;
  const char* p = quoted.data() + 1;
  const char* e = quoted.data() + quoted.size() - 1;
  out.reserve(e - p);
  while (p < e) {
    const char* run = p;
    const void* slash = std::memchr(p, '\\', e - p);
    p = slash ? static_cast<const char*>(slash) : e;
    out.append(run, p - run);
    if (p >= e) break;
    ++p;  // backslash
    char c = *p++;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with a following low one.
          if (e - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            int low = hex4(p + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
              p += 6;
              base::appendUTF8(out, cp);
              break;
            }
          }
          cp = 0xFFFD;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        base::appendUTF8(out, cp);
        break;
      }
      default: out += c; break;  // '"', '\\', '/'
    }
  }
  return out;
}

bool keyEquals(std::string_view rawKey, std::string_view name, bool exact) {
  std::string_view inner = rawKey.substr(1, rawKey.size() - 2);
  std::string decoded;
  if (inner.find('\\') != std::string_view::npos) {
    decoded = unescape(rawKey);
    inner = decoded;
  }
  if (inner.size() != name.size()) return false;
  if (exact) return inner == name;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (lower(inner[i]) != lower(name[i])) return false;
  }
  return true;
}

bool readString(std::string_view value, std::string& out) {
  switch (kindOf(value)) {
    case Kind::Null: return true;
    case Kind::String: out = unescape(value); return true;
    default: return false;
  }
}

bool readBool(std::string_view value, std::optional<bool>& out) {
  switch (kindOf(value)) {
    case Kind::Null: return true;
    case Kind::Bool: out = value[0] == 't'; return true;
    default: return false;
  }
}

bool readBool(std::string_view value, bool& out) {
  std::optional<bool> v;
  if (!readBool(value, v)) return false;
  if (v) out = *v;
  return true;
}

bool readInt(std::string_view value, std::optional<int64_t>& out) {
  switch (kindOf(value)) {
    case Kind::Null: return true;
    case Kind::Number: {
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || ptr != value.data() + value.size()) return false;
      out = v;
      return true;
    }
    default: return false;
  }
}

}  // namespace kavrino::session::jsonscan
