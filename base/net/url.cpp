/*
 * Splits URL text into its encoded parts, joins them again, and converts query strings to and from
 * name/value pairs. parseURL copies each part out of Boost's view, which only points into the
 * caller's text, so the URL outlives that text. The parts stay encoded throughout; decoding
 * happens in parseQuery and encoding in queryEscape, which encodeQuerySorted applies to names and
 * values alike.
 */
#include "base/net/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL is compiled into this library rather than linked from a separate one.
#include <boost/url/src.hpp>

#include "base/net/http.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::base::net {

std::string URL::hostPort() const { return port.empty() ? host : host + ":" + port; }

std::string URL::hostName() const {
  // "[::1]" becomes "::1"; other hosts pass through unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += hostPort();
    // A path set without its slash would otherwise run into the host: "a.com" and "b" must give
    // "a.com/b".
    if (!path.empty() && path.front() != '/') out += "/";
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URL> parseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return fail(fmt::format("parse {}: {}", goQuote(text), parsed.error().message()));
  const boost::urls::url_view& v = *parsed;
  URL u;
  // Schemes compare without regard to case, so folding here lets callers use plain equality.
  u.scheme = toLowerAscii(std::string_view(v.scheme().data(), v.scheme().size()));
  u.hasAuthority = v.has_authority();
  u.hasUserinfo = v.has_userinfo();
  if (u.hasUserinfo) u.userinfo = std::string(v.encoded_userinfo());
  u.host = std::string(v.encoded_host());
  if (v.has_port()) u.port = std::string(v.port());
  u.path = std::string(v.encoded_path());
  // The flag keeps "/p?" distinct from "/p": both have an empty query, but only the first is
  // written back with "?".
  u.hasQuery = v.has_query();
  if (u.hasQuery) u.query = std::string(v.encoded_query());
  u.hasFragment = v.has_fragment();
  if (u.hasFragment) u.fragment = std::string(v.encoded_fragment());
  return u;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto piece : split(raw, '&')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Only the first "=" separates, so "a=b=c" has the value "b=c". With no "=" at all, eq is npos
    // and the whole piece is the name, with an empty value.
    auto name = unescapeQuery(piece.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside kHex.
  // Bytes are escaped singly, so a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encodeQuerySorted(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Even a pair with an empty name and value writes "=", so out is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

}  // namespace kavrino::base::net
