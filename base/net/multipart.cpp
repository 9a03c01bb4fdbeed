/*
 * Parses a multipart body as a stream, holding only a sliding window of it in buf_. open() takes
 * the boundary from the Content-Type, nextPart() moves to the next part and parses its headers,
 * and read() hands out that part's data until it returns 0. All of them work on the same window:
 * fill() appends bytes from the BodyReader and consume() moves past bytes already used, so nothing
 * can be read twice. Calling nextPart() early discards the rest of the current part.
 */
#include "base/net/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace kavrino::base::net {

namespace {

constexpr size_t kChunk = 256 << 10;
constexpr size_t kMaxHeaderBytes = 64 << 10;

// The parameters of a header value such as `form-data; name="file"; filename="a b.mp4"`,
// names lower-cased; quoted values lose their quotes and the backslashes that escape.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    size_t semi = value.find(';', i);
    // A piece without "=" before its ";" is skipped. In "x; flag; name=a" the search from "flag"
    // finds the semicolon first, so the loop resumes there and reads name.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string name = toLowerAscii(trimSpace(value.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash escapes only a special character, so "C:\\clips" keeps its backslashes.
        if (value[j] == '\\' && j + 1 < value.size() && value[j + 1] != 0 && std::strchr("()<>@,;:\\\"/[]?=", value[j + 1])) ++j;
        v += value[j];
      }
      if (j < value.size()) ++j;
      // Searched from behind the closing quote, because a quoted value may itself contain
      // semicolons.
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = trimSpaceCopy(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

std::string param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

Error malformed(std::string what) { return Error("multipart: " + what, "malformed"); }

}  // namespace

MultipartReader::MultipartReader(BodyReader* body, std::string boundary, int64_t limit)
    : body_(body), dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), limit_(limit) {}

Result<std::unique_ptr<MultipartReader>> MultipartReader::open(BodyReader* body, std::string_view contentType,
                                                              int64_t limit) {
  std::string_view media = trimSpace(contentType.substr(0, contentType.find(';')));
  std::string boundary = param(headerParams(contentType), "boundary");
  if (!startsWith(toLowerAscii(media), "multipart/") || boundary.empty() || boundary.size() > 70)
    return fail(Error("request Content-Type isn't multipart/form-data", "not_multipart"));
  return std::unique_ptr<MultipartReader>(new MultipartReader(body, std::move(boundary), limit));
}

// Success means at least one new byte; the end of the body is an error, since callers ask only
// when they need more. Erasing and resizing can move the bytes, so callers must take buffered()
// again after each call.
Status MultipartReader::fill() {
  if (eof_) return fail(Error("unexpected EOF", "eof"));
  if (!body_) {
    eof_ = true;
    return fail(Error("unexpected EOF", "eof"));
  }
  // Used-up bytes are erased only once they make up half the buffer or it exceeds 1 MiB, which
  // saves shifting the remainder on every call.
  if (start_ > 0 && (start_ >= buf_.size() / 2 || buf_.size() > 4 * kChunk)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  size_t want = kChunk;
  // Asks for at most one byte beyond the limit, so a body of exactly that size passes and a longer
  // one is noticed. With a limit of 10 the first request is for 11 bytes; if 10 arrive, the next
  // asks for 1, and getting it means too large.
  if (taken_ + int64_t(want) > limit_ + 1) want = size_t(std::max<int64_t>(limit_ + 1 - taken_, 1));
  size_t old = buf_.size();
  buf_.resize(old + want);
  auto n = body_->read(buf_.data() + old, want);
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) {
    eof_ = true;
    return fail(Error("unexpected EOF", "eof"));
  }
  taken_ += int64_t(*n);
  if (taken_ > limit_) {
    limitHit_ = true;
    buf_.resize(buf_.size() - size_t(taken_ - limit_));
    return fail(Error("http: request body too large", "too_large"));
  }
  return {};
}

void MultipartReader::consume(size_t n) {
  start_ += n;
  // scanned_ counts from the start of the unread bytes, so it shrinks as they are used: 100
  // scanned less 40 consumed leaves 60.
  scanned_ = n >= scanned_ ? 0 : scanned_ - n;
}

// Returns 0 at the end of the part and keeps doing so until nextPart(). A body that ends before
// the delimiter gives an error instead, so a cut-off part is not mistaken for a complete one.
Result<size_t> MultipartReader::read(char* out, size_t n) {
  if (!inPart_ || partDone_ || n == 0) return size_t(0);
  for (;;) {
    std::string_view b = buffered();
    size_t from = scanned_;
    size_t pos = b.find(delimiter_, from);
    size_t avail;
    if (pos != std::string_view::npos) {
      avail = pos;
      if (avail == 0) {
        partDone_ = true;
        return size_t(0);
      }
    } else {
      // Bytes that cannot start a delimiter (one may be cut at the end of the buffer).
      avail = b.size() >= delimiter_.size() ? b.size() - delimiter_.size() + 1 : 0;
      // With a 6-byte delimiter and 20 bytes buffered, 15 may go out and the last 5 wait. If the
      // caller takes 10, consume() leaves scanned_ at 5 and the next search starts there.
      scanned_ = avail;
    }
    if (avail > 0) {
      size_t k = std::min(n, avail);
      std::memcpy(out, b.data(), k);
      consume(k);
      return k;
    }
    if (auto f = fill(); !f) return fail(f.error());
  }
}

Result<MultipartPart> MultipartReader::readHeaders() {
  MultipartPart part;
  for (;;) {
    std::string_view b = buffered();
    size_t end = b.find("\r\n\r\n");
    size_t sep = 4;
    // A part without headers begins with the blank line itself. Without this case the search would
    // run on into the part's data for a double newline.
    if (b.starts_with("\r\n")) {
      end = 0;
      sep = 2;
    }
    if (end == std::string_view::npos) {
      if (b.size() > kMaxHeaderBytes) return fail(malformed("part headers too large"));
      if (auto f = fill(); !f) return fail(f.error());
      continue;
    }
    std::string block(b.substr(0, end));
    consume(end + sep);
    for (auto line : split(block, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail(malformed("malformed part header"));
      part.headers.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    }
    auto params = headerParams(part.headers.get("Content-Disposition"));
    part.name = param(params, "name");
    part.fileName = param(params, "filename");
    return part;
  }
}

// An empty optional means the closing boundary was reached, and later calls return the same.
Result<std::optional<MultipartPart>> MultipartReader::nextPart() {
  if (finished_) return std::optional<MultipartPart>();
  if (!started_) {
    // Skip any preamble up to the first boundary line.
    for (;;) {
      std::string_view b = buffered();
      if (b.starts_with(dashBoundary_)) break;
      size_t pos = b.find(delimiter_);
      if (pos != std::string_view::npos) {
        // Drops the preamble and the delimiter's own newline, leaving the dashes in front just as
        // when the body opens with the boundary.
        consume(pos + 2);
        break;
      }
      // Holds back enough bytes that a delimiter cut by the end of the buffer is still found after
      // the next fill.
      if (b.size() > delimiter_.size()) consume(b.size() - delimiter_.size());
      if (auto f = fill(); !f) return fail(f.error());
    }
    started_ = true;
  } else {
    // Reads off what the caller left of the previous part, which puts the delimiter at the front
    // of the buffer.
    char sink[64 << 10];
    for (;;) {
      auto n = read(sink, sizeof sink);
      if (!n) return fail(n.error());
      if (*n == 0) break;
    }
    consume(2);  // the newline before the boundary
  }
  inPart_ = false;
  partDone_ = false;
  // "--boundary" then "--" (the end) or optional blanks and a newline.
  while (buffered().size() < dashBoundary_.size() + 2) {
    if (auto f = fill(); !f) return fail(f.error());
  }
  consume(dashBoundary_.size());
  // The loop above has made sure that the two bytes after the boundary are present. Whatever
  // follows the closing dashes is left unread.
  if (buffered().starts_with("--")) {
    finished_ = true;
    return std::optional<MultipartPart>();
  }
  for (;;) {
    std::string_view b = buffered();
    size_t i = 0;
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
    if (i + 2 <= b.size()) {
      if (b.substr(i, 2) != "\r\n") return fail(malformed("malformed boundary line"));
      consume(i + 2);
      break;
    }
    // Reached only while the buffer holds blanks and at most one more byte, so this bounds how
    // much padding a boundary line may carry.
    if (b.size() > 1024) return fail(malformed("malformed boundary line"));
    if (auto f = fill(); !f) return fail(f.error());
  }
  auto part = readHeaders();
  if (!part) return fail(part.error());
  inPart_ = true;
  scanned_ = 0;
  // The delimiter may follow the headers at once (an empty part): keep "\r\n" findable.
  return std::optional<MultipartPart>(std::move(*part));
}

}  // namespace kavrino::base::net
