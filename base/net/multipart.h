// A streaming reader of multipart/form-data request bodies: parts come one after another
// as streams, so a large file part is copied to disk without ever being held whole. The
// body is limited: reading past the limit fails with kind "too_large".
// One task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {

struct MultipartPart {
  Headers headers;
  std::string name;      // the Content-Disposition "name"
  std::string fileName;  // its "filename" as sent; empty when absent
  std::string contentType() const { return headers.get("Content-Type"); }
};

class MultipartReader {
 public:
  // The reader for a body whose Content-Type is multipart/* with a boundary; fails with
  // kind "not_multipart" otherwise. limit caps the bytes read from the body.
  static Result<std::unique_ptr<MultipartReader>> open(BodyReader* body, std::string_view contentType,
                                                       int64_t limit);
  // The next part; nullopt after the closing boundary. The unread rest of the current
  // part is skipped.
  Result<std::optional<MultipartPart>> nextPart();
  // Bytes of the current part; 0 at its end.
  Result<size_t> read(char* buf, size_t n);
  // True once the body limit stopped a read.
  bool limitHit() const { return limitHit_; }

 private:
  MultipartReader(BodyReader* body, std::string boundary, int64_t limit);
  Status fill();  // appends what the body has next; kind "eof" at its end
  std::string_view buffered() const { return std::string_view(buf_).substr(start_); }
  void consume(size_t n);
  Result<MultipartPart> readHeaders();

  BodyReader* body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // newline + dashBoundary_
  int64_t limit_;
  int64_t taken_ = 0;
  bool limitHit_ = false;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool inPart_ = false;
  bool partDone_ = false;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no delimiter start
};

}  // namespace kavrino::base::net
