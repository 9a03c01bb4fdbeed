/*
 * Stores the state of a running turn as a small JSON file and reads it back in another process.
 * Writer and reader share no memory, only the path, which codexTurnStatePath derives from the
 * session identifier alone. The writer trims its texts, replaces the file and falls back to
 * writeInPlace; the reader trims again and reports trouble only through ok.
 */
#include "mcp/turn_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"

namespace kavrino::mcp {

CodexTurnState readCodexTurnState(std::string_view rawPath) {
  CodexTurnState st;
  std::string path(base::trimSpace(rawPath));
  if (path.empty()) return st;
  auto data = base::readFile(path, 1 << 20);
  if (!data || base::trimSpace(*data).empty()) return st;
  auto doc = base::parseJson(*data);
  if (!doc || !doc->is_object()) return st;
  // A member of the wrong type means the file is not of the turn-state form.
  auto text = [&](const char* name, std::string& out) {
    auto it = doc->find(name);
    // An absent or null member keeps its default and still counts as valid, so "{}" reads as ok
    // with empty texts and index 0.
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = base::trimSpaceCopy(it->get<std::string>());
    return true;
  };
  // A failure here can leave st partly filled: with a good turn identifier and a numeric auth,
  // turnID is set while ok stays false. Callers must test ok before using the other fields.
  if (!text("managed_billing_turn_id", st.turnID) || !text("managed_billing_auth", st.auth)) return st;
  if (auto it = doc->find("message_index"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) return st;
    st.messageIndex = it->get<int64_t>();
  }
  st.ok = true;
  return st;
}

std::string codexTurnStatePath(std::string_view sessionID) {
  std::string_view id = base::trimSpace(sessionID);
  std::string clean;
  for (size_t i = 0; i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (std::isalnum(c) || c == '-' || c == '_') {
      clean += static_cast<char>(c);
      continue;
    }
    clean += '_';
    // A lead byte has already added its '_', so its continuation bytes are skipped: "ü" (C3 BC)
    // gives one '_'. A stray continuation byte lies below 0xC0 and gets a '_' of its own.
    if (c >= 0xC0) {  // skip the continuation bytes of one character
      while (i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  if (clean.empty()) return "";
  return base::joinPath(base::tempDir(), "kavrino-codex-turn-state-" + clean + ".json");
}

namespace {

std::mutex gTurnStateMu;

// The in-place write of a failed rename: never through a link, never into another
// user's file or anything but a regular file.
bool writeInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The checks run on the opened descriptor, so the file tested is the file written. Truncation
  // comes last, and O_TRUNC is absent from the open, so a file that fails a check keeps its
  // content.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::ftruncate(fd, 0) == 0;
  if (ok) ok = !base::writeAllFd(fd, data).second;
  // Closing can report a write error that came late, so it counts towards the result.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string writeCodexTurnState(std::string_view sessionID, std::string_view turnID, std::string_view auth,
                                int64_t messageIndex) {
  std::string path = codexTurnStatePath(sessionID);
  if (path.empty()) return "";
  base::Json rec = base::Json::object();
  rec["managed_billing_turn_id"] = std::string(base::trimSpace(turnID));
  rec["managed_billing_auth"] = std::string(base::trimSpace(auth));
  rec["message_index"] = messageIndex;
  std::string data = base::dumpJson(rec);
  // Covers the rename and the fallback together, so two threads cannot mix their content in the
  // in-place write.
  std::lock_guard lock(gTurnStateMu);
  if (base::atomicWriteFile(path, data, {.mode = 0600, .syncData = false})) return path;
  return writeInPlace(path, data) ? path : "";
}

}  // namespace kavrino::mcp
