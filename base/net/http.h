// The HTTP types every handler sees. Beast and Asio stay inside base/net's .cpp files;
// handlers get a Request and a ResponseWriter in the style of Go's net/http: the handler
// checks the method itself, reads the body when it wants it, and writes the answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kavrino::base::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);
  void del(std::string_view name);
  // The first value, or empty.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Reads the request body in pieces; 0 means the body has ended.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class Request {
 public:
  std::string method;
  std::string target;    // the request target as sent
  std::string path;      // decoded path of the target
  std::string rawQuery;  // without the "?"
  std::string host;      // the Host header
  int version = 11;      // HTTP/1.1 is 11, HTTP/1.0 is 10
  // A HEAD request: its reply goes out without a body, whatever the handler writes. A
  // Router hands it to a GET route as a GET, so that it is answered exactly as one.
  bool head = false;
  std::string remoteAddr;
  std::string localAddr;  // the address the connection arrived on, same form as remoteAddr
  Headers headers;
  // Ends when the handler has returned or the server shuts down.
  ContextPtr ctx = Context::background();
  BodyReader* body = nullptr;

  // The whole body; kind "too_large" past limit bytes.
  Result<std::string> readBody(size_t limit);
  // The first value of a query parameter, decoded; empty when absent.
  std::string queryValue(std::string_view name) const;

  // Per-request values set by the layers in front of a handler, keyed by the address of
  // a key object, as Go keeps them in the request context.
  template <class T>
  void setValue(const void* key, std::shared_ptr<const T> v) {
    values_.emplace_back(key, std::static_pointer_cast<const void>(std::move(v)));
  }
  template <class T>
  const T* value(const void* key) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->first == key) return static_cast<const T*>(it->second.get());
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> values_;
};

class Connection;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sets the status; later calls are ignored. The first write sets 200 when unset.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // Sends what is written so far; the rest of the body follows in chunks.
  virtual void flush() = 0;
  virtual bool headerWritten() const = 0;
  // True once a write to the client failed: nothing more reaches it, and the request's
  // context has been cancelled.
  virtual bool failed() const { return false; }
  // The connection behind this reply, for protocol upgrades; nullptr when there is none.
  virtual Connection* connection() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text answer: the text and a line feed, like Go's http.Error.
void writeText(ResponseWriter& w, int status, std::string_view text);
// 405 "Method not allowed" (or `text`) with "Allow: <allow>", the methods the route
// serves ("GET, HEAD, POST"); a 405 without them tells a client nothing it can retry with.
void methodNotAllowed(ResponseWriter& w, std::string_view allow, std::string_view text = "Method not allowed");
// 404 "404 page not found".
void notFound(ResponseWriter& w);
// Sets "Content-Type: application/json", the status, then the value and a line feed.
void writeJSON(ResponseWriter& w, int status, const Json& value);

// Standard reason phrase for a status ("OK", "Not Found"); empty when unknown.
std::string_view statusText(int status);

// Percent-decoding of a path; fails on a malformed escape.
Result<std::string> unescapePath(std::string_view s);
// Escapes text for use as one path segment: "/", "?", "#", "%", spaces and the like are
// percent-encoded.
std::string escapePathSegment(std::string_view s);
// Query decoding ("+" is a space).
Result<std::string> unescapeQuery(std::string_view s);

// How a route answers a method it does not serve; `allow` is the value its Allow names.
// It sees the request, for a route whose own checks come before any answer.
using MethodNotAllowedWriter = std::function<void(ResponseWriter&, const Request&, std::string_view allow)>;

// Exact-path routes, each with the methods it serves ("GET", "GET, POST"), or
// kAnyMethod for a route whose handler answers every method alike. A path that is not
// clean (repeated or dot elements) is redirected to its clean form; anything else that is
// not in the table is answered 404, and a method the route does not serve 405 with Allow
// (by `notAllowed` when given, else methodNotAllowed's plain text). A route that serves
// GET serves HEAD too: its handler sees a GET (Request::head set) and the server sends the
// reply without its body, so that the two never differ in status, headers or the rules in
// front of them.
inline constexpr std::string_view kAnyMethod = "*";
class Router {
 public:
  void handle(std::string path, std::string_view methods, Handler h, MethodNotAllowedWriter notAllowed = nullptr);
  void serve(ResponseWriter& w, Request& r) const;
  Handler handler() const;

 private:
  struct Route {
    bool anyMethod = false;
    std::vector<std::string> methods;
    std::string allow;  // the Allow value of its 405, HEAD included where GET is
    Handler handler;
    MethodNotAllowedWriter notAllowed;
  };
  std::unordered_map<std::string, Route> routes_;
};

}  // namespace kavrino::base::net
