/*
 * Stores header fields, reads and decodes request data, builds common replies and routes requests
 * by exact path. Routes are registered first; serving a request then cleans its path, looks it up,
 * checks the method and calls the route's handler. The reply helpers set their header fields
 * before the status and the body last, and the router's own redirect, 404 and default 405 answers
 * go through them.
 */
#include "base/net/http.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace kavrino::base::net {

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// Collapses repeated fields into one, which moves to the end of the order. The deletion comes
// first because it still needs name, which the next line moves away.
void Headers::set(std::string name, std::string value) {
  del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return equalFoldAscii(e.first, name); });
}

// An absent field and one with an empty value look the same here; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (equalFoldAscii(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (equalFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (equalFoldAscii(k, name)) return true;
  }
  return false;
}

Result<std::string> Request::readBody(size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never grows past limit, and a body of exactly limit bytes
    // is accepted. With a limit of 65536, four full 16384-byte pieces pass and one more byte
    // fails. The bytes read so far are then lost to the caller.
    if (out.size() + *n > limit) return fail(Error("http: request body too large", "too_large"));
    out.append(buf, *n);
  }
}

// Splits before decoding, so an escaped "&" or "=" stays part of its key or value. "a=1&a=2" gives
// "1" for a. A pair whose key has a malformed escape is skipped, while a malformed value ends the
// search with an empty result.
std::string Request::queryValue(std::string_view name) const {
  for (std::string_view pair : split(rawQuery, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = unescapeQuery(k);
    if (!key || *key != name) continue;
    auto val = unescapeQuery(v);
    return val ? *val : std::string();
  }
  return "";
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. "%41" has size 3, so 0 + 2 passes and gives 4 * 16 + 1 =
      // 65, "A"; "%4" has size 2 and fails.
      if (i + 2 >= s.size()) return fail(Error("invalid URL escape " + std::string(s.substr(i))));
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return fail(Error("invalid URL escape " + std::string(s.substr(i, 3))));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Go's ServeMux path cleaning: lexical clean, keeping a trailing slash.
std::string muxCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string s = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view sv(s);
  size_t i = 1;
  // Each pass takes the element between two slashes, and the last one sets i past the end.
  // "/a//b/../c/" keeps a, skips the empty element, adds b, drops it again at "..", then keeps c,
  // giving "/a/c/". A ".." with nothing left to drop is ignored.
  while (i <= sv.size()) {
    size_t j = sv.find('/', i);
    if (j == std::string_view::npos) j = sv.size();
    std::string_view part = sv.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // The root already ends in a slash, so "/a/../" stays "/" instead of becoming "//".
  if (s.size() > 1 && s.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace

Result<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up give a valid index into kHex: 0xC3
  // splits into 12 and 3 and becomes "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}
Result<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

void methodNotAllowed(ResponseWriter& w, std::string_view allow, std::string_view text) {
  w.header().set("Allow", std::string(allow));
  writeText(w, 405, text);
}
void notFound(ResponseWriter& w) { writeText(w, 404, "404 page not found"); }

void writeJSON(ResponseWriter& w, int status, const Json& value) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body = dumpJson(value);
  body.push_back('\n');
  w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void Router::handle(std::string path, std::string_view methods, Handler h, MethodNotAllowedWriter notAllowed) {
  Route route;
  route.anyMethod = trimSpace(methods) == kAnyMethod;
  // Listing GET here gives such a route HEAD as well through the step below, so serve() hands its
  // handler a HEAD as a GET too.
  if (route.anyMethod) methods = "GET";
  for (auto piece : split(methods, ',')) {
    if (auto m = trimSpace(piece); !m.empty()) route.methods.emplace_back(m);
  }
  const bool servesGet = std::find(route.methods.begin(), route.methods.end(), "GET") != route.methods.end();
  if (servesGet && std::find(route.methods.begin(), route.methods.end(), "HEAD") == route.methods.end()) {
    // HEAD goes right behind GET, so "GET, POST" yields the Allow value "GET, HEAD, POST".
    route.methods.insert(std::find(route.methods.begin(), route.methods.end(), "GET") + 1, "HEAD");
  }
  for (const auto& m : route.methods) route.allow += (route.allow.empty() ? "" : ", ") + m;
  route.handler = std::move(h);
  route.notAllowed = std::move(notAllowed);
  // Registering a path again replaces its whole route; the methods of the two calls are not
  // merged.
  routes_[std::move(path)] = std::move(route);
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = muxCleanPath(r.path);
    // This comes before the lookup, so an unclean path is redirected even when its clean form has
    // no route.
    if (clean != r.path) {
      std::string location = clean;
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      w.header().set("Location", location);
      writeText(w, 301, "Moved Permanently");
      return;
    }
  }
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    notFound(w);
    return;
  }
  const Route& route = it->second;
  const auto serves = [&](std::string_view m) {
    return std::find(route.methods.begin(), route.methods.end(), m) != route.methods.end();
  };
  if (!route.anyMethod && !serves(r.method)) {
    if (route.notAllowed) return route.notAllowed(w, r, route.allow);
    return methodNotAllowed(w, route.allow);
  }
  // HEAD is GET without the body; the writer already leaves the body out.
  if (r.method == "HEAD" && serves("GET")) r.method = "GET";
  route.handler(w, r);
}

Handler Router::handler() const {
  // The handler serves from a copy of the table, so routes added to this Router afterwards do not
  // reach it, and it may outlive the Router. Copies of the handler share that one table.
  auto self = std::make_shared<Router>(*this);
  return [self](ResponseWriter& w, Request& r) { self->serve(w, r); };
}

}  // namespace kavrino::base::net
