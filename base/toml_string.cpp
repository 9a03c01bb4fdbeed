#include "base/toml_string.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace kavrino::base {
namespace {

// The C1 controls and the separators and marks that show nothing: written as they are, they
// would hide from a person reading the command line or the file.
bool invisibleInText(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::optional<std::string> tomlQuote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const auto [n, cp] = decodeUTF8(text, i);
    if (n == 0) return std::nullopt;
    if (n > 1) {
      if (invisibleInText(cp)) {
        out += fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = text[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace kavrino::base
