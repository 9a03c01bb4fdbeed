/*
 * Serves the storage service over HTTP: each handler checks the method, gets the shared service,
 * decodes the body, runs one operation and writes its answer as JSON. The file operations share
 * one path, serveFileOperation, which takes the decoder and the operation as function pointers;
 * listing and sweeping have reply shapes of their own and write them directly. Request content is
 * passed on in its exact spelling. Large loaded documents are streamed in compacted pieces, so
 * their length has to be known before the first byte is sent.
 */
#include "storage/routes.h"

#include "base/clock.h"
#include "storage/json_scan.h"
#include "storage/service.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Result;

void writeReply(base::net::ResponseWriter& w, int status, std::string body) {
  // Added before the size is taken, so that Content-Length counts it: a text of 20 bytes is
  // announced as 21.
  body.push_back('\n');
  w.header().set("Content-Type", "application/json");
  // With the length announced and the head sent, the body goes to the socket from this
  // buffer: a loaded chat is not copied once more into the server's reply buffer.
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.flush();
  w.write(body);
}

// A loaded document larger than this goes out compacted one piece of this size at a time,
// rather than as a second whole copy of it inside the reply's text.
constexpr size_t kReplyPieceBytes = 256 << 10;

void writeFileReply(base::net::ResponseWriter& w, int status, const storageFileResponse& r) {
  // A document of exactly 262144 bytes still takes the simple path; one byte more is streamed.
  if (r.Content.size() <= kReplyPieceBytes) return writeReply(w, status, encodeJSON(r));
  // The reply is encoded in two halves with a gap where the content belongs, and the three parts
  // are sent in that order. The final newline joins the second half before the lengths are added
  // up.
  auto [before, after] = encodeJSONAroundContent(r);
  after.push_back('\n');
  // The pieces are counted first, unless the store knows their size: the client relies on
  // the announced length.
  const size_t contentBytes = r.ContentForm ? r.ContentForm->size : compactJsonSize(r.Content);
  const size_t length = before.size() + contentBytes + after.size();
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  w.write(before);
  w.flush();
  if (r.ContentForm && r.ContentForm->same) {
    // Already the reply's form: it goes to the socket from the loaded buffer.
    w.write(r.Content);
    w.write(after);
    return;
  }
  JsonCompactor content(r.Content, r.ContentForm ? &*r.ContentForm : nullptr);
  std::string piece;
  // The spare bytes take the one escape or character by which appendTo may pass its limit, so the
  // buffer need not grow.
  piece.reserve(kReplyPieceBytes + 16);
  // Stops early once the connection has failed, since compacting the rest would be wasted. One
  // buffer is cleared and filled again for each piece.
  while (!content.done() && !w.failed()) {
    piece.clear();
    content.appendTo(piece, kReplyPieceBytes);
    w.write(piece);
  }
  w.write(after);
}

// Going over the limit gets a message with the limit in it; other read errors are wrapped with
// their cause.
Result<std::string> readCappedBody(base::net::Request& r, size_t limit) {
  auto body = r.readBody(limit);
  if (body) return body;
  if (body.error().hasKind("too_large")) return fail(Error(fmt::format("request body exceeds {} bytes", limit)));
  return fail(base::wrap(body.error(), "read request body"));
}

// The found text comes from the raw readers, as in "cannot unmarshal number -1 into field
// expected_revision of type uint64".
Error typeError(std::string_view found, std::string_view field, std::string_view type) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", found, field, type));
}

// Fills the record from one valid JSON value; null leaves it empty, as an absent body
// field would.
Result<storageFileRequest> decodeRecord(std::string_view value) {
  // Members with other names are ignored, and of repeated names the last one counts.
  storageFileRequest req;
  auto doc = scanJsonDocument(value);
  if (!doc) return fail(doc.error());
  if (doc->kind == JsonKind::Null) return req;
  if (doc->kind != JsonKind::Object) {
    return fail(Error(fmt::format("cannot unmarshal {} into a storage request", jsonKindName(doc->kind))));
  }
  for (auto [name, into] : {std::pair{"kind", &req.Kind}, std::pair{"project_id", &req.ProjectID},
                            std::pair{"chat_id", &req.ChatID}}) {
    const RawMember* m = doc->find(name);
    if (m == nullptr) continue;
    auto s = rawString(m->raw);
    // A null string member becomes the empty string, the same as a missing one.
    if (!s) return fail(typeError(s.error().text(), name, "string"));
    *into = s->value_or("");
  }
  // Kept as written and not decoded, so the stored bytes are the client's own. A null here becomes
  // the four-byte text null, not an absent content, and so is judged by the content rules in
  // commit.
  if (const RawMember* m = doc->find("content")) req.Content = std::string(m->raw);
  if (const RawMember* m = doc->find("expected_revision")) {
    auto rev = rawUint64(m->raw);
    if (!rev) return fail(typeError(rev.error().text(), "expected_revision", "uint64"));
    // Null leaves the field empty, which commit refuses as a missing revision; 0 is a real value
    // and means that no file is expected.
    req.ExpectedRevision = *rev;
  }
  if (const RawMember* m = doc->find("allow_destructive_reset")) {
    JsonKind k = jsonKindOf(m->raw);
    if (k != JsonKind::Bool && k != JsonKind::Null) {
      return fail(typeError(jsonKindName(k), "allow_destructive_reset", "bool"));
    }
    // The raw text has no surrounding white space, so one comparison is enough; false and null
    // both read as false.
    req.AllowDestructiveReset = m->raw == "true";
  }
  return req;
}

// A stream decoder reports a value cut short as "unexpected EOF".
std::string streamMessage(const Error& e) {
  return e.text() == "unexpected end of JSON input" ? "unexpected EOF" : e.text();
}

using FileOperation = FileAnswer (*)(projectStorageService&, const storageFileRequest&);
using Decoder = Result<storageFileRequest> (*)(base::net::Request&);

void serveFileOperation(base::net::ResponseWriter& w, base::net::Request& r, Decoder decode, FileOperation op) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto service = defaultStorageService();
  if (!service) return writeStorageError(w, 503, "STORAGE_UNAVAILABLE", service.error());
  auto req = decode(r);
  if (!req) return writeStorageError(w, 400, "STORAGE_INVALID_REQUEST", req.error());
  // The answer owns the loaded content and must live until the reply is written, because the
  // compactor only holds a view of it.
  FileAnswer a = op(**service, *req);
  writeFileReply(w, a.status, a.reply);
}

}  // namespace

// The whole body must be a single JSON value, so anything but white space after it fails in the
// scan.
Result<storageFileRequest> decodeStorageRequest(base::net::Request& r) {
  auto body = readCappedBody(r, kStorageRequestBodyLimit);
  if (!body) return fail(body.error());
  auto req = decodeRecord(*body);
  if (!req) return fail(base::wrap(req.error(), "invalid JSON"));
  return req;
}

// Reads the first value and then looks at what follows, to give trailing text its own messages.
// After a valid record, a second {} reports multiple values, while a stray x reports invalid
// trailing JSON.
Result<storageFileRequest> decodeStorageCommitRequest(base::net::Request& r) {
  auto body = readCappedBody(r, kStorageCommitBodyLimit);
  if (!body) return fail(body.error());
  const std::string& text = *body;
  // A blank body is told apart from a value cut short, which streamMessage reports as "unexpected
  // EOF".
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail(Error("invalid JSON: EOF"));
  auto first = scanJsonValue(text, 0);
  if (!first) return fail(Error("invalid JSON: " + streamMessage(first.error())));
  // Only the first value's span is decoded, and before the rest is looked at: a wrong field type
  // is reported ahead of trailing text.
  auto req = decodeRecord(std::string_view(text).substr(first->begin, first->end - first->begin));
  if (!req) return fail(base::wrap(req.error(), "invalid JSON"));
  if (text.find_first_not_of(" \t\r\n", first->end) != std::string::npos) {
    auto second = scanJsonValue(text, first->end);
    if (second) return fail(Error("invalid JSON: multiple values in request body"));
    return fail(Error("invalid trailing JSON: " + streamMessage(second.error())));
  }
  return req;
}

void writeStorageError(base::net::ResponseWriter& w, int status, std::string_view code, const Error& err) {
  storageFileResponse r;
  r.Error = err.text();
  r.Code = code;
  writeReply(w, status, encodeJSON(r));
}

void handleStorageLoad(base::net::ResponseWriter& w, base::net::Request& r) {
  serveFileOperation(w, r, decodeStorageRequest, [](projectStorageService& s, const storageFileRequest& q) {
    return s.load(q.Kind, q.ProjectID, q.ChatID);
  });
}

void handleStorageCommit(base::net::ResponseWriter& w, base::net::Request& r) {
  serveFileOperation(w, r, decodeStorageCommitRequest, [](projectStorageService& s, const storageFileRequest& q) {
    std::optional<std::string_view> content;
    // A view into the request, which serveFileOperation keeps alive until the operation returns.
    if (q.Content) content = *q.Content;
    return s.commit(q.Kind, q.ProjectID, q.ChatID, content, q.ExpectedRevision, q.AllowDestructiveReset);
  });
}

void handleStorageRecover(base::net::ResponseWriter& w, base::net::Request& r) {
  serveFileOperation(w, r, decodeStorageRequest, [](projectStorageService& s, const storageFileRequest& q) {
    return s.recover(q.Kind, q.ProjectID, q.ChatID);
  });
}

void handleStorageDelete(base::net::ResponseWriter& w, base::net::Request& r) {
  serveFileOperation(w, r, decodeStorageRequest, [](projectStorageService& s, const storageFileRequest& q) {
    return s.deleteTarget(q.Kind, q.ProjectID, q.ChatID);
  });
}

void handleStorageListBackups(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto service = defaultStorageService();
  if (!service) return writeStorageError(w, 503, "STORAGE_UNAVAILABLE", service.error());
  auto req = decodeStorageRequest(r);
  if (!req) return writeStorageError(w, 400, "STORAGE_INVALID_REQUEST", req.error());
  auto backups = (*service)->listBackups(req->Kind, req->ProjectID, req->ChatID);
  if (!backups) return writeStorageError(w, 400, "STORAGE_INVALID_TARGET", backups.error());
  writeReply(w, 200, JsonObjectWriter().boolean("success", true).strings("backups", *backups).finish());
}

// Takes nothing from the request body. The unavailable error uses the sweep's own reply type, so
// clients parse one shape for success and failure.
void handleStorageSweep(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto service = defaultStorageService();
  if (!service) {
    storageSweepResponse resp;
    resp.Error = service.error().text();
    resp.Code = "STORAGE_UNAVAILABLE";
    return writeReply(w, 503, encodeJSON(resp));
  }
  SweepAnswer a = (*service)->sweepOrphanedChatBackups(base::clock().wallNow());
  writeReply(w, a.status, encodeJSON(a.reply));
}

void registerStorageRoutes(base::net::Router& mux) {
  mux.handle("/storage/v1/load", "POST", handleStorageLoad);
  mux.handle("/storage/v1/commit", "POST", handleStorageCommit);
  mux.handle("/storage/v1/recover", "POST", handleStorageRecover);
  mux.handle("/storage/v1/list-backups", "POST", handleStorageListBackups);
  mux.handle("/storage/v1/delete", "POST", handleStorageDelete);
  mux.handle("/storage/v1/sweep", "POST", handleStorageSweep);
}

}  // namespace kavrino::storage
