// Text replacement shared by the log redaction and the forwarding log of this module.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::mcp {

// Every occurrence of from, left to right, without rescanning replaced text.
inline std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace kavrino::mcp
