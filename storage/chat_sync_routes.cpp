/*
 * Answers two POST routes about agent transcripts: one finds a chat's transcript and reports its
 * paths and size, the other returns the text of such a file. Both take their string fields from
 * one JSON value in the body and turn failures into a 400 answer with an error code. A read checks
 * the path as written, resolves its links, checks the result against the roots again and only then
 * opens the file. The first piece is read before any header is sent, so an early read error can
 * still become a 400. Once streaming has begun, the status can no longer change.
 */
#include "storage/chat_sync_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "storage/chat_sync_push.h"
#include "storage/json_scan.h"
#include "storage/transcripts.h"

namespace kavrino::storage {
namespace {

using base::Error;
using base::fail;
using base::Json;
using base::Result;

constexpr size_t kRouteBodyLimit = 1 << 20;
// Size of each read and of the first piece. Four times this, 262144 bytes, is how much text
// without an ASCII byte may wait in streamContent.
constexpr size_t kStreamPiece = 64 * 1024;
constexpr std::string_view kResolveFailed = "SYNC_FILE_RESOLVE_FAILED";
constexpr std::string_view kReadFailed = "SYNC_FILE_READ_FAILED";

// One JSON value from the body (what follows it is ignored), with the named string
// fields; null reads as an empty object.
Result<std::vector<std::string>> decodeStringFields(base::net::Request& r, std::initializer_list<const char*> names) {
  auto body = r.readBody(kRouteBodyLimit);
  if (!body) return fail(body.error());
  auto span = scanJsonValue(*body);
  if (!span) return fail(span.error());
  auto doc = base::parseJson(std::string_view(*body).substr(span->begin, span->end - span->begin));
  if (!doc) return fail(doc.error());
  std::vector<std::string> out;
  if (doc->is_null()) {
    // Filled to the full count so that callers can index every field without checking the size.
    out.resize(names.size());
    return out;
  }
  if (!doc->is_object()) return fail(Error("not a JSON object"));
  for (const char* name : names) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) {
      out.emplace_back();
    } else if (it->is_string()) {
      out.push_back(it->get<std::string>());
    } else {
      return fail(Error(fmt::format("field {} must be a string", name)));
    }
  }
  return out;
}

Json failureAnswer(std::string_view error, std::string_view code) {
  return Json{{"success", false}, {"error", std::string(error)}, {"code", std::string(code)}};
}

// The roots are asked for again on each call, so nothing is cached here when the environment
// changes.
std::vector<std::string> chatSyncRoots() {
  std::vector<std::string> roots = getClaudeProjectsRoots();
  for (auto& r : getSessionsRoots()) roots.push_back(std::move(r));
  return roots;
}

bool belowARoot(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (pathHasPrefix(path, root)) return true;
  }
  return false;
}

// A dot before the last slash belongs to a folder: in "/a.jsonl/b" the dot is at 2 and the slash
// at 8, so there is no extension. Only the last extension counts, so "x.jsonl.bak" is refused and
// "X.JSONL" accepted.
bool hasJSONLExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  return base::equalFoldAscii(path.substr(dot), ".jsonl");
}

// A resolved path must lie below a root too, the roots' own links resolved, so that a
// link below a root cannot reach a file outside them.
bool resolvedBelowARoot(const std::string& resolved) {
  std::vector<std::string> roots = chatSyncRoots();
  // The count is taken before the loop because the loop appends to the same vector. If a root is a
  // link to /data/p, a resolved path /data/p/s.jsonl matches only the appended real root. A root
  // that cannot be resolved stays just as it was spelled.
  for (size_t i = 0, n = roots.size(); i < n; ++i) {
    if (auto real = base::evalSymlinks(roots[i])) roots.push_back(*real);
  }
  return belowARoot(resolved, roots);
}

// The answer as writeJSON writes {"success":true,"content":...,"sizeBytes":n}, streamed:
// text is quoted in pieces cut after an ASCII byte, where the encoder's UTF-8 state is
// always fresh, so the bytes equal a quote of the whole content.
void streamContent(base::net::ResponseWriter& w, int fd, const std::string& path, uint64_t size,
                   std::string_view first) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write("{\"success\":true,\"content\":\"");
  w.flush();
  uint64_t sent = 0;
  std::string pending(first);
  auto emit = [&](size_t n) {
    if (n == 0) return;
    // jsonQuote adds the surrounding quotes, which are cut off because the opening quote is
    // already sent and the closing one comes at the end. The count sent grows by raw bytes, not by
    // the longer escaped text.
    std::string quoted = base::jsonQuote(std::string_view(pending).substr(0, n));
    w.write(std::string_view(quoted).substr(1, quoted.size() - 2));
    sent += n;
    pending.erase(0, n);
  };
  auto emitToLastASCII = [&] {
    // Walks back over bytes of 0x80 and above. With "ab" followed by \xe2\x82 pending, cut drops
    // from 4 to 2: "ab" goes out, and the two bytes wait for the rest of their character.
    size_t cut = pending.size();
    while (cut > 0 && static_cast<unsigned char>(pending[cut - 1]) >= 0x80) --cut;
    // A long run without ASCII (binary data) goes out whole rather than piling up.
    if (cut == 0 && pending.size() > 4 * kStreamPiece) cut = pending.size();
    emit(cut);
  };
  emitToLastASCII();
  std::string buf(kStreamPiece, '\0');
  uint64_t read = first.size();
  // Reading stops at the size taken when the file was opened, even if it has grown. With a size of
  // 100000 and a first piece of 65536, the next read asks for at most 34464 bytes.
  while (read < size) {
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - read)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The status is sent: the answer can only end short, which the client sees as
      // broken JSON.
      KLOG("[CHAT_SYNC_COMMIT] Failed to read chat sync file: {}", base::errnoError("read " + path, errno).text());
      return;
    }
    // The file became shorter while it was being read. The answer is still completed with what was
    // there.
    if (n == 0) break;
    read += static_cast<uint64_t>(n);
    pending.append(buf.data(), static_cast<size_t>(n));
    emitToLastASCII();
  }
  // What is left ends in non-ASCII bytes that no later piece can complete, so it goes out as it
  // is.
  emit(pending.size());
  // Reports the bytes sent and not the size from the open, so the number matches the content even
  // if the file shrank.
  w.write(fmt::format("\",\"sizeBytes\":{}}}\n", sent));
}

struct ReadFailure {
  Error error;
};

// Writes the answer itself on success or for a missing file; a failure is returned for
// the caller's 400 answer.
std::optional<ReadFailure> serveChatSyncFile(base::net::ResponseWriter& w, const std::string& rawPath) {
  std::string path = base::trimSpaceCopy(rawPath);
  if (path.empty()) return ReadFailure{Error("missing chat sync file path")};
  // Checks only the spelling, before the path is looked up on disk, so a path outside the roots
  // gets the same answer whether or not it exists.
  if (!isAllowedChatSyncFilePath(path)) return ReadFailure{Error("invalid chat sync file path")};
  // A missing file is a normal answer with status 200 and notFound set, so a client can tell it
  // from a refused or failed read.
  auto notFound = [&w] {
    Json answer = failureAnswer("File not found", kReadFailed);
    answer["notFound"] = true;
    base::net::writeJSON(w, 200, answer);
    return std::nullopt;
  };
  auto abs = base::absPath(path);
  if (!abs) return ReadFailure{abs.error()};
  auto resolved = base::evalSymlinks(*abs);
  if (!resolved) {
    // ENOTDIR means that a parent in the path is a plain file, so the named file cannot exist
    // either.
    if (resolved.error().sysErrno() == ENOENT || resolved.error().sysErrno() == ENOTDIR) return notFound();
    return ReadFailure{resolved.error()};
  }
  // Needed after the first check because a link below a root passes that one by its spelling. The
  // error text is the same in both cases.
  if (!resolvedBelowARoot(*resolved)) return ReadFailure{Error("invalid chat sync file path")};
  auto fd = openFileShared(*resolved);
  if (!fd) {
    int err = fd.error().sysErrno();
    if (err == ENOENT || err == EISDIR) return notFound();
    return ReadFailure{fd.error()};
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return ReadFailure{base::errnoError("stat " + path, errno)};
  // The answer holds the file as it was when opened; the agent may still be appending.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string first(std::min<uint64_t>(size, kStreamPiece), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the piece is full or
  // the file ends. The piece is then cut to what arrived.
  while (got < first.size()) {
    ssize_t n = ::read(fd->get(), first.data() + got, first.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFailure{base::errnoError("read " + path, errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  first.resize(got);
  // An empty file is answered with success alone, without content or sizeBytes.
  if (first.empty()) {
    base::net::writeJSON(w, 200, Json{{"success", true}});
    return std::nullopt;
  }
  streamContent(w, fd->get(), path, size, first);
  return std::nullopt;
}

}  // namespace

bool isAllowedChatSyncFilePath(const std::string& rawPath) {
  std::string path = base::trimSpaceCopy(rawPath);
  if (path.empty() || !hasJSONLExtension(path)) return false;
  return belowARoot(path, chatSyncRoots());
}

Result<chatSyncResolveResponse> collectChatSyncFiles(const std::string& provider, const std::string& chatID,
                                                     const std::string& claudeSessionID,
                                                     const std::string& codexThreadID,
                                                     const std::string& projectDir) {
  chatSyncResolveResponse out;
  bool codex = base::equalFoldAscii(base::trimSpace(provider), "codex");
  out.agent = codex ? "codex" : "claude";
  out.chat_id = chatID;
  // Only the chosen agent's id is used, and the project folder matters only for Claude. The other
  // id is ignored even when it is set.
  auto found = codex ? resolveCodexRolloutPath(codexThreadID) : resolveClaudeSessionPath(claudeSessionID, projectDir);
  if (!found) return fail(found.error());
  struct stat st {};
  // The transcript may vanish between the lookup and this call, which then fails the request.
  // Success is set only after this point.
  if (::stat(found->FilePath.c_str(), &st) != 0) return fail(base::errnoError("stat " + found->FilePath, errno));
  out.success = true;
  out.agent_chat_file = chatSyncAgentFile{found->LogicalPath, found->FilePath, static_cast<int64_t>(st.st_size)};
  return out;
}

void handleChatSyncResolve(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto fields = decodeStringFields(r, {"provider", "chatId", "claudeSessionId", "codexThreadId", "projectDir"});
  if (!fields) return base::net::writeJSON(w, 400, failureAnswer("Invalid JSON", kResolveFailed));
  // The positions follow the list of names above: 0 is provider, 1 chatId, 2 claudeSessionId, 3
  // codexThreadId and 4 projectDir. Changing that list means changing these indices too.
  const auto& f = *fields;
  auto resp = collectChatSyncFiles(f[0], f[1], f[2], f[3], f[4]);
  if (!resp) {
    KLOG("[CHAT_SYNC_COMMIT] Failed to resolve chat sync files: {}", resp.error().text());
    return base::net::writeJSON(w, 400, failureAnswer(resp.error().text(), kResolveFailed));
  }
  Json answer{{"success", true}, {"agent", resp->agent}};
  if (!resp->chat_id.empty()) answer["chat_id"] = resp->chat_id;
  // Dereferencing is fine here because collectChatSyncFiles fills this field whenever it returns a
  // value.
  const chatSyncAgentFile& file = *resp->agent_chat_file;
  answer["agent_chat_file"] = Json{{"path", file.path}, {"filePath", file.filePath}, {"sizeBytes", file.sizeBytes}};
  base::net::writeJSON(w, 200, answer);
}

void handleChatSyncRead(base::net::ResponseWriter& w, base::net::Request& r) {
  if (r.method != "POST") return base::net::methodNotAllowed(w, "POST");
  auto fields = decodeStringFields(r, {"filePath"});
  if (!fields) return base::net::writeJSON(w, 400, failureAnswer("Invalid JSON", kReadFailed));
  // An empty result means the answer has already been written, so nothing more may be sent. A
  // failure is returned only while no header has gone out.
  if (auto failed = serveChatSyncFile(w, (*fields)[0])) {
    KLOG("[CHAT_SYNC_COMMIT] Failed to read chat sync file: {}", failed->error.text());
    base::net::writeJSON(w, 400, failureAnswer(failed->error.text(), kReadFailed));
  }
}

}  // namespace kavrino::storage
