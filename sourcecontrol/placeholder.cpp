/*
 * Recognises the two-line placeholder at the top of a text and cuts it off when code follows.
 * Matching moves one position forward through the text, and each take function advances it only on
 * a match.
 */
#include "sourcecontrol/placeholder.h"

#include "base/strings.h"

namespace kavrino::sourcecontrol {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Consumes "\r\n" or "\n" at pos; false when neither is there.
bool takeLineEnd(std::string_view text, size_t& pos) {
  // pos may equal the text's size: substr then gives an empty view, which matches neither line
  // end.
  if (text.substr(pos, 2) == "\r\n") {
    pos += 2;
    return true;
  }
  if (text.substr(pos, 1) == "\n") {
    pos += 1;
    return true;
  }
  return false;
}

bool takeLiteral(std::string_view text, size_t& pos, std::string_view lit) {
  if (text.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

}  // namespace

int64_t newScriptPlaceholderPrefixEnd(std::string_view text) {
  size_t pos = text.starts_with(kBOM) ? kBOM.size() : 0;
  if (!takeLiteral(text, pos, "-- New script created by Kavrino") || !takeLineEnd(text, pos) ||
      !takeLiteral(text, pos, "-- Replace this with your code") || !takeLineEnd(text, pos)) {
    return -1;
  }
  takeLineEnd(text, pos);
  // With "\n" line ends the two lines give 33 + 31 = 64; a blank line after them gives 65, and a
  // byte order mark adds 3.
  return static_cast<int64_t>(pos);
}

std::pair<std::string, bool> placeholderAboveCode(std::string_view text) {
  int64_t end = newScriptPlaceholderPrefixEnd(text);
  if (end < 0) return {"", false};
  std::string_view rest = text.substr(static_cast<size_t>(end));
  if (base::trimSpace(rest).empty()) return {"", false};
  return {std::string(rest), true};
}

std::pair<std::string, bool> stripNewScriptPlaceholder(std::string_view text, std::string_view reference) {
  auto [code, ok] = placeholderAboveCode(text);
  // A reference that already has the placeholder above code shows that layout was there before, so
  // it is kept.
  if (!ok || placeholderAboveCode(reference).second) return {std::string(text), false};
  // The mark was counted in the prefix and cut with it, so it is put back.
  if (text.starts_with(kBOM)) code.insert(0, kBOM);
  return {std::move(code), true};
}

}  // namespace kavrino::sourcecontrol
