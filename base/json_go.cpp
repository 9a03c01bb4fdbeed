/*
 * Turns a Json tree into compact text in two passes: writeGo walks the tree recursively and
 * appends to one string, then escapeJsonLikeGo rewrites that finished text. Floats go through
 * goNumber, while integers, strings, booleans and null are left to dumpJson. Escaping last covers
 * member names and string values alike.
 */
#include "base/json_go.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace kavrino::base {
namespace {

std::string goNumber(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  double a = std::fabs(d);
  // Fixed notation is kept to sizes from 1e-6 up to but not including 1e21, so the shortest digits
  // with sign and leading zeros fit in buf.
  bool exponent = a < 1e-6 || a >= 1e21;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Go writes e-07 as e-7.
  size_t e = out.find('e');
  // In 1e-07 four characters remain from the e on, so the zero goes; 1e-10 and 1e+21 fail the test
  // and stay.
  if (e != std::string::npos && out.size() - e == 4 && out[e + 1] == '-' && out[e + 2] == '0') out.erase(e + 2, 1);
  return out;
}

void writeGo(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      // Names compare byte by byte; the views and pointers refer into v, so sorting moves no
      // values.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += jsonQuote(members[i].first);
        out += ':';
        writeGo(*members[i].second, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeGo(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      out += goNumber(v.get<double>());
      return;
    default:
      out += dumpJson(v);
  }
}

}  // namespace

std::string escapeJsonLikeGo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The loop's own ++i steps past the third byte of the sequence.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dumpJsonGo(const Json& value) {
  std::string out;
  writeGo(value, out);
  return escapeJsonLikeGo(out);
}

}  // namespace kavrino::base
