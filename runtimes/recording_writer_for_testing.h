// A ResponseWriter that keeps what a handler wrote, for route tests without a server.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http.h"

namespace kavrino::runtimes::route_testing {

class RecordingWriter : public base::net::ResponseWriter {
 public:
  base::net::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  void write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  void flush() override { ++flushes; }
  bool headerWritten() const override { return status != 0; }

  base::net::Headers headers;
  int status = 0;
  int flushes = 0;
  std::string body;
};

// A request body held in memory.
class StringBody : public base::net::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - at_);
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

// Runs the handler for one request (with a body when one is given) and returns what it
// wrote.
template <class Handler>
RecordingWriter call(Handler&& handler, const std::string& method, const std::string& rawQuery = "",
                     const std::optional<std::string>& body = std::nullopt) {
  RecordingWriter w;
  base::net::Request r;
  r.method = method;
  r.rawQuery = rawQuery;
  std::optional<StringBody> reader;
  if (body) r.body = &reader.emplace(*body);
  handler(w, r);
  return w;
}

}  // namespace kavrino::runtimes::route_testing
