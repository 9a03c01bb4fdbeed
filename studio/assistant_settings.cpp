/*
 * Finds the JSON files in a settings folder, reads or turns on the "mcp-server"."enabled" switch
 * in each, and sums up the outcome in one status word. Both passes go through settingsPass, which
 * lists the folder under a lock and hands each path to a visitor; the visitor files the path in a
 * result list, and the status follows from which lists are empty. A change decodes the text, edits
 * the tree, serialises it and has rewriteFileAtomically replace the file. Decoder and writer must
 * stay in step, since numbers pass between them as binary values.
 */
#include "studio/assistant_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/studio_prefs.h"
#include "studio/file_rewrite.h"

namespace kavrino::studio {
namespace {

using base::Json;

// Builds a document in which every number is kept as the text it was written with (held
// as a binary value, which JSON text can never produce), so a rewrite leaves numbers
// exactly as they were.
class RawNumberBuilder {
 public:
  Json root;
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return putNumber(std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return putNumber(std::to_string(v)); }
  // The parsed double is ignored in favour of the text: 1.50 would come back as 1.5, and an
  // integer too large for 64 bits, which the parser also reports here, would lose digits.
  bool number_float(Json::number_float_t, const std::string& text) { return putNumber(text); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
  std::string error;

 private:
  bool putNumber(const std::string& text) {
    return put(Json::binary(Json::binary_t::container_type(text.begin(), text.end())));
  }
  // Places a finished value: as the root when no container is open, at the end of an open array,
  // or under the newest pending key of an open object.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Json& top = stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      // A repeated key keeps its last value, as a map-based reader would.
      top[keys_.back()] = std::move(v);
      keys_.pop_back();
    }
    return true;
  }
  bool open(Json v) {
    stack_.push_back(std::move(v));
    return true;
  }
  // The container is popped before put runs, so that put sees its parent. For {"a":{"b":1}}, 1
  // goes under b, the inner object is popped and goes under a, and the outer object then becomes
  // the root.
  bool close() {
    Json v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  // Containers that are open but not yet closed, innermost last.
  std::vector<Json> stack_;
  // Keys still waiting for their value. The key of a nested container stays here while its
  // contents are read, so {"a":{"b":1}} holds a and b when 1 arrives.
  std::vector<std::string> keys_;
};

// Succeeds only with an object as root, so callers can look up and assign keys without checking
// the type again.
base::Result<Json> decodeSettingsDocument(std::string_view text) {
  RawNumberBuilder b;
  bool ok = false;
  // Syntax errors come back as a false result with b.error set; the catch turns an exception
  // thrown during parsing into the same kind of failure.
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return base::fail(std::string(e.what()));
  }
  if (!ok) return base::fail(b.error.empty() ? std::string("invalid JSON") : b.error);
  if (!b.root.is_object()) return base::fail("assistant settings root must be a JSON object");
  return std::move(b.root);
}

// Appends s as a quoted JSON string. Text outside ASCII is copied as it is, except for the two
// line separators and undecodable bytes handled below.
void writeSettingsString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [len, cp] = base::decodeUTF8(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Appends v at the given nesting depth. The caller has already written the indentation of the
// first line; this function indents only the children and the closing bracket, so at depth 0
// children get two spaces and the bracket none.
void writeSettingsValue(std::string& out, const Json& v, int depth) {
  std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string closePad(static_cast<size_t>(depth) * 2, ' ');
  // A binary value is a number's original text and goes out unquoted. If it fell through to
  // dump(), it would be written as an object listing its bytes.
  if (v.is_binary()) {
    const auto& raw = v.get_binary();
    out.append(raw.begin(), raw.end());
  } else if (v.is_string()) {
    writeSettingsString(out, v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::string_view> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace_back(it.key());
    // Sorting here makes the output independent of the order in which the Json type keeps its
    // keys. The views point into v, which must not change while they are in use.
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      out += pad;
      writeSettingsString(out, keys[i]);
      out += ": ";
      writeSettingsValue(out, v.at(std::string(keys[i])), depth + 1);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += closePad + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += pad;
      writeSettingsValue(out, v[i], depth + 1);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += closePad + "]";
  } else {
    out += v.dump();  // null and booleans
  }
}

// Only the boolean true counts as on. A missing key, the string "true" or a "mcp-server" that is
// not an object all read as off, so the enable pass will rewrite such a file.
bool switchOn(const Json& doc) {
  auto server = doc.find("mcp-server");
  if (server == doc.end() || !server->is_object()) return false;
  auto enabled = server->find("enabled");
  return enabled != server->end() && enabled->is_boolean() && enabled->get<bool>();
}

// Set-up requests and auto-update runs may pass over the same files at once.
std::mutex& settingsPassMutex() {
  static std::mutex mu;
  return mu;
}

// Tells a folder that does not exist from one that could not be opened, since the two lead to
// different statuses. The files are bare names, not paths.
struct SettingsListing {
  bool missing = false;
  bool failed = false;
  std::vector<std::string> files;
};

SettingsListing listSettingsFiles(const std::string& dir) {
  SettingsListing out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    (errno == ENOENT ? out.missing : out.failed) = true;
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only the last extension counts, in either case: on.JSON is taken, notes.json.bak is not.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || base::toLowerAscii(name.substr(dot)) != ".json") continue;
    struct stat st {};
    // Directories are skipped even when named like a settings file. Links are not followed, so a
    // link stays listed, and an entry whose stat fails does too; reading it later decides its
    // outcome.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    out.files.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the result lists the same from run to run.
  std::sort(out.files.begin(), out.files.end());
  return out;
}

// What both passes share: the folder check, the lock and the listing; visit sees each
// settings file's path. False when the pass ended before any file (status set).
bool settingsPass(studioMCPServerSettingsResult& r, const std::string& dir,
                  const std::function<void(const std::string& path)>& visit) {
  r.settingsDir = base::trimSpaceCopy(dir);
  if (r.settingsDir.empty()) {
    r.status = "unsupported";
    return false;
  }
  // Held until the last visit returns. The mutex is not recursive, so a visitor must not start
  // another pass.
  std::lock_guard lock(settingsPassMutex());
  SettingsListing listing = listSettingsFiles(r.settingsDir);
  if (listing.missing) {
    r.status = "no_settings";
    return false;
  }
  if (listing.failed) {
    r.status = "failed";
    // With no file to blame, the folder itself is listed as the failure.
    r.failedFiles.push_back(r.settingsDir);
    return false;
  }
  for (const auto& name : listing.files) visit(base::joinPath(r.settingsDir, name));
  return true;
}

}  // namespace

base::Json toJson(const studioMCPServerSettingsResult& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["settings_dir"] = r.settingsDir;
  j["updated_files"] = r.updatedFiles;
  j["unchanged_files"] = r.unchangedFiles;
  j["enabled_files"] = r.enabledFiles;
  j["disabled_files"] = r.disabledFiles;
  j["failed_files"] = r.failedFiles;
  return j;
}

std::string assistantSettingsDir() {
  std::string roblox = platform::robloxLocalDataFolder();
  return roblox.empty() ? "" : base::joinPath(roblox, "AssistantSettings");
}

// A document that cannot be decoded is an error, not false, so the inspect pass can tell a broken
// file from one that is switched off.
base::Result<bool> assistantSettingsMCPServerEnabled(std::string_view document) {
  auto doc = decodeSettingsDocument(document);
  if (!doc) return base::fail(doc.error());
  return switchOn(*doc);
}

base::Result<PatchedSettings> patchAssistantSettingsDocument(std::string_view document) {
  auto doc = decodeSettingsDocument(document);
  if (!doc) return base::fail(doc.error());
  if (switchOn(*doc)) return PatchedSettings{std::string(document), false};
  Json server = Json::object();
  // Other members of an existing object are kept, such as "port". A value of another type is
  // dropped: "mcp-server": true becomes an object holding only "enabled".
  if (auto it = doc->find("mcp-server"); it != doc->end() && it->is_object()) server = *it;
  server["enabled"] = true;
  (*doc)["mcp-server"] = std::move(server);
  PatchedSettings out;
  writeSettingsValue(out.document, *doc, 0);
  out.document += '\n';
  out.changed = true;
  return out;
}

studioMCPServerSettingsResult inspectStudioMCPServerSettingsAtDir(const std::string& dir) {
  studioMCPServerSettingsResult r;
  bool listed = settingsPass(r, dir, [&r](const std::string& path) {
    // The limit is 16 MiB, the same as in the enable pass, so both accept the same file sizes.
    auto data = base::readRegularFile(path, 16 << 20);
    auto on = data ? assistantSettingsMCPServerEnabled(*data) : base::Result<bool>(base::fail(data.error()));
    if (!on) {
      r.failedFiles.push_back(path);
    } else {
      (*on ? r.enabledFiles : r.disabledFiles).push_back(path);
    }
  });
  if (!listed) return r;
  // One enabled file beside a disabled or failed one gives "partial". Without an enabled file, a
  // single disabled one is enough for "not_enabled", even if others failed; "failed" means that no
  // file could be read.
  if (r.enabledFiles.empty() && r.disabledFiles.empty() && r.failedFiles.empty()) {
    r.status = "no_settings";
  } else if (r.enabledFiles.empty()) {
    r.status = r.disabledFiles.empty() ? "failed" : "not_enabled";
  } else {
    r.status = r.disabledFiles.empty() && r.failedFiles.empty() ? "already_enabled" : "partial";
  }
  return r;
}

studioMCPServerSettingsResult enableStudioMCPServerSettingsAtDir(const std::string& dir) {
  studioMCPServerSettingsResult r;
  bool listed = settingsPass(r, dir, [&r](const std::string& path) {
    RewriteOptions opts;
    opts.maxBytes = 16 << 20;
    auto wrote = rewriteFileAtomically(
        path,
        [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
          // The file was there when the folder was listed. Failing here keeps the rewrite from
          // creating it anew after someone removed it.
          if (!current) return base::fail("settings file disappeared");
          auto patched = patchAssistantSettingsDocument(*current);
          if (!patched) return base::fail(patched.error());
          // An empty optional tells rewriteFileAtomically to leave the file alone; it then returns
          // false and the path counts as unchanged.
          if (!patched->changed) return std::optional<std::string>();
          // What is written must read back as settings.
          if (auto check = decodeSettingsDocument(patched->document); !check) return base::fail(check.error());
          return std::optional<std::string>(std::move(patched->document));
        },
        opts);
    if (!wrote) {
      r.failedFiles.push_back(path);
    } else {
      (*wrote ? r.updatedFiles : r.unchangedFiles).push_back(path);
    }
  });
  if (!listed) return r;
  // Unchanged files count as success, because their switch was already on. One failure beside a
  // success gives "partial"; with no failure, a single updated file is enough for "enabled".
  bool anyOK = !r.updatedFiles.empty() || !r.unchangedFiles.empty();
  if (!anyOK && r.failedFiles.empty()) {
    r.status = "no_settings";
  } else if (!r.failedFiles.empty()) {
    r.status = anyOK ? "partial" : "failed";
  } else {
    r.status = r.updatedFiles.empty() ? "already_enabled" : "enabled";
  }
  return r;
}

studioMCPServerSettingsResult inspectStudioMCPServerSettings() {
  return inspectStudioMCPServerSettingsAtDir(assistantSettingsDir());
}

studioMCPServerSettingsResult enableStudioMCPServerSettings() {
  return enableStudioMCPServerSettingsAtDir(assistantSettingsDir());
}

// "partial" does not count, although some files may have the switch on.
bool isStudioMCPSettingsAlreadyEnabled(const std::string& status) {
  return status == "enabled" || status == "already_enabled";
}

void logStudioMCPServerSettingsResult(const std::string& prefix, const studioMCPServerSettingsResult& r) {
  if (isStudioMCPSettingsAlreadyEnabled(r.status)) {
    KLOG("{} Roblox Studio MCP server enabled status={} updated={} unchanged={} dir={}", prefix, r.status,
         r.updatedFiles.size(), r.unchangedFiles.size(), base::goQuote(r.settingsDir));
    return;
  }
  if (r.settingsDir.empty()) return;
  KLOG("{} Roblox Studio MCP server setup status={} updated={} unchanged={} failed={} dir={}", prefix, r.status,
       r.updatedFiles.size(), r.unchangedFiles.size(), r.failedFiles.size(), base::goQuote(r.settingsDir));
}

}  // namespace kavrino::studio
