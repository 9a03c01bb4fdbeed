/*
 * Changes other programs' configuration files by reading, computing and replacing them.
 * updateHostFile is the core: it asks a callback for the new text, writes that to a temporary file
 * beside the target and renames it into place if the target still holds what the callback saw.
 * editHostJSON puts JSON decoding, an edit function and a read-back check on top, and the two MCP
 * server functions are edits passed to it. Errors of the skipped kind tell callers that a file was
 * left alone on purpose.
 */
#include "extensions/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_go.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::extensions {
namespace {

constexpr size_t kMaxHostFile = 16 << 20;

// The outer result carries read errors, the inner optional says whether the file exists. Only
// ENOENT counts as missing; a file that can't be read for another reason, such as EACCES, stays an
// error, so it is not replaced as if it were new.
base::Result<std::optional<std::string>> readCurrent(const std::string& path) {
  auto data = base::readRegularFile(path, kMaxHostFile);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().sysErrno() == ENOENT) return std::optional<std::string>();
  return base::fail(data.error());
}

// A float whose raw spelling the encoder would not give back (1e3, 1.50, beyond 64 bits).
struct numberSpellingCheck : nlohmann::json_sax<nlohmann::json> {
  bool changed = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t v, const string_t& raw) override {
    // "1.50" parses to 1.5 and is dumped as "1.5", so it counts as changed; "1.5" does not.
    // Integers beyond 64 bits also arrive here, as floats.
    if (nlohmann::json(v).dump() != raw) changed = true;
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Numbers keep their exact value and spelling between reading and writing: the sorted
// map type and its float handling are nlohmann::json's.
using SortedJson = nlohmann::json;

}  // namespace

bool isHostSkipped(const base::Error& err) { return err.hasKind(kHostSkippedKind); }

base::Error hostSkipped(std::string message) { return base::Error(std::move(message), std::string(kHostSkippedKind)); }

// The update callback runs once per attempt, so up to three times, and must work from the text it
// is given rather than from an earlier call.
base::Result<bool> updateHostFile(const std::string& path, const HostFileUpdate& update, HostFileOptions opts) {
  auto equal = opts.equalContent ? opts.equalContent
                                 : [](std::string_view a, std::string_view b) { return a == b; };
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string target = path;
    struct stat lst {};
    // rename() replaces a link itself, not the file it points to, so the target has to be resolved
    // first. Doing this in each attempt also follows a link that was moved meanwhile.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      auto resolved = base::evalSymlinks(path);
      if (!resolved) return base::fail(base::wrap(resolved.error(), "resolve link " + path));
      target = *resolved;
    }
    auto current = readCurrent(target);
    if (!current) return base::fail(current.error());
    auto next = update(*current);
    if (!next) return base::fail(next.error());
    // For a missing file equal is not asked, so even an empty text creates the file.
    if (!*next || (*current && equal(**current, **next))) return false;

    mode_t mode = opts.newFileMode;
    struct stat st {};
    // mkostemp creates the file with mode 0600, so the old file's permission bits, or newFileMode
    // for a new one, are set with fchmod below, which the umask does not affect.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string dir = base::dirName(target);
    if (auto s = base::makeDirs(dir, 0755); !s) return base::fail(s.error());
    // In the target's own folder, because rename() can't move a file across file systems.
    std::string pattern = base::joinPath(dir, ".kavrino-tmp-XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return base::fail(base::errnoError("create temporary file in " + dir, errno));
    std::string tmp(buf.data());
    // Callers close the descriptor first and save errno before that, since close() may overwrite
    // it.
    auto abandon = [&](base::Error e) {
      ::unlink(tmp.c_str());
      return base::fail(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) {
      int e = errno;
      ::close(fd);
      return abandon(base::errnoError("chmod " + tmp, e));
    }
    auto [n, werr] = base::writeAllFd(fd, **next);
    if (werr) {
      ::close(fd);
      return abandon(*werr);
    }
    // The data has to reach the disk before the rename, or a crash could leave the host's file
    // name on incomplete content.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return abandon(base::errnoError("fsync " + tmp, e));
    }
    if (::close(fd) != 0) return abandon(base::errnoError("close " + tmp, errno));
    // The host may have written the file while we computed ours: start again from its text.
    auto again = readCurrent(target);
    if (!again) return abandon(again.error());
    // Comparing the optionals also notices a file that was created or deleted in the meantime, not
    // just edited.
    if (*again != *current) {
      ::unlink(tmp.c_str());
      continue;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(base::errnoError("rename " + tmp, errno));
    return true;
  }
  return base::fail(hostSkipped("changed while writing"));
}

// The callback ignores the current text; the byte comparison in updateHostFile is what turns equal
// data into "not changed". mode applies to a new file only.
base::Result<bool> writeFileIfChanged(const std::string& path, std::string_view data, mode_t mode) {
  return updateHostFile(
      path,
      [&](const std::optional<std::string>&) -> base::Result<std::optional<std::string>> { return std::string(data); },
      {.newFileMode = mode});
}

std::string marshalIndentedJSON(const base::Json& value) {
  // Objects in nlohmann::json are kept in a std::map, so parsing the text again sorts the members
  // at every level.
  SortedJson sorted = SortedJson::parse(value.dump());
  std::string text = sorted.dump(2, ' ', false, SortedJson::error_handler_t::replace);
  return base::escapeJsonLikeGo(text) + "\n";
}

base::Result<base::Json> decodeHostJSONObject(const std::optional<std::string>& text, const std::string& path) {
  if (!text || base::trimSpace(*text).empty()) return base::Json::object();
  auto doc = base::parseJson(*text);
  if (!doc) return base::fail(base::wrap(doc.error(), "parse " + path));
  if (!doc->is_object()) return base::fail("parse " + path + ": not a JSON object");
  numberSpellingCheck check;
  // Runs over the raw text because the parsed document no longer knows how a number was written:
  // 1e3 would come back as 1000.0.
  SortedJson::sax_parse(*text, &check);
  if (check.changed) return base::fail(hostSkipped("a number in " + path + " would not be written back as it stands"));
  return std::move(*doc);
}

base::Result<bool> editHostJSON(const std::string& path, bool createMissing,
                                const std::function<void(base::Json& doc)>& edit) {
  return updateHostFile(
      path, [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
        if (!current && !createMissing) return std::nullopt;
        auto doc = decodeHostJSONObject(current, path);
        if (!doc) return base::fail(doc.error());
        std::string before = base::dumpJsonSorted(*doc);
        edit(*doc);
        // Both sides are compared in sorted form, so a file that differs only in layout or member
        // order is not rewritten. A missing file skips this test and is written even when edit
        // changed nothing.
        if (current && base::dumpJsonSorted(*doc) == before) return std::nullopt;
        std::string out = marshalIndentedJSON(*doc);
        auto back = base::parseJson(out);
        // Checked before the text is returned, so on a mismatch updateHostFile stops without
        // having created a temporary file.
        if (!back || base::dumpJsonSorted(*back) != base::dumpJsonSorted(*doc))
          return base::fail(hostSkipped("the rewritten " + path + " would not read back the same"));
        return out;
      });
}

base::Result<bool> upsertJSONMCPServer(const std::string& path, const std::string& command,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, bool includeType) {
  return editHostJSON(path, true, [&](base::Json& doc) {
    // An mcpServers value that is not an object is replaced by an empty one; in an existing object
    // the other servers stay.
    if (!doc.contains("mcpServers") || !doc["mcpServers"].is_object()) doc["mcpServers"] = base::Json::object();
    base::Json entry = {{"args", args}, {"command", command}, {"env", base::Json::object()}};
    for (const auto& [k, v] : env) entry["env"][k] = v;
    if (includeType) entry["type"] = "stdio";
    doc["mcpServers"]["kavrino"] = std::move(entry);
  });
}

base::Result<bool> removeJSONMCPServer(const std::string& path, const std::string& name) {
  return editHostJSON(path, false, [&](base::Json& doc) {
    auto s = doc.find("mcpServers");
    if (s != doc.end() && s->is_object()) s->erase(name);
  });
}

// Compares the texts of the paths, not the files: "/Opt/K" equals "/opt/k", but a link and its
// target differ. A path that can't be made absolute equals nothing.
bool samePathCaseInsensitive(std::string_view a, std::string_view b) {
  auto pa = base::absPath(a);
  auto pb = base::absPath(b);
  if (!pa || !pb) return false;
  std::string ca = base::cleanPath(*pa), cb = base::cleanPath(*pb);
  // Unicode simple case folding for the ASCII range; other bytes compared as they are.
  return base::equalFoldAscii(ca, cb);
}

}  // namespace kavrino::extensions
