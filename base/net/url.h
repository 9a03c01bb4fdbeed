// URLs as the rest of the code sees them: parsed into their encoded parts, changed part
// by part, and written out again. Parsing is Boost.URL's (RFC 3986); the scheme is kept in
// lower case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavrino::base::net {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;  // encoded, as written
  std::string host;      // encoded, as written; IPv6 literals keep their brackets
  std::string port;      // empty when none was written
  std::string path;      // encoded
  bool hasQuery = false;
  std::string query;  // encoded, without "?"
  bool hasFragment = false;
  std::string fragment;  // encoded, without "#"

  // The host and any port, exactly as written ("example.com:8443").
  std::string hostPort() const;
  // The host name without IPv6 brackets, for resolving and TLS name checks.
  std::string hostName() const;
  std::string string() const;
};

// Fails on text that is not a URI reference.
Result<URL> parseURL(std::string_view text);

// Decoded name/value pairs of an encoded query, in order ("+" is a space). Pairs whose
// escapes are malformed are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// Encodes pairs sorted by name (stable for repeated names), as form values are written.
std::string encodeQuerySorted(std::vector<std::pair<std::string, std::string>> values);
// Escapes text for a query value: unreserved characters stay, space becomes "+".
std::string queryEscape(std::string_view s);

}  // namespace kavrino::base::net
