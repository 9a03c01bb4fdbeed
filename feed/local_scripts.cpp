#include "feed/local_scripts.h"

#include <map>
#include <mutex>

#include "feed/shell_analysis.h"
#include "feed/text.h"

namespace kavrino::feed {
namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> paths;  // guarded by mu
};

Table& table() {
  static Table* t = new Table();
  return *t;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void setLocalScriptGamePath(const std::string& localPath, const std::string& gamePath) {
  std::lock_guard lock(table().mu);
  table().paths[localPath] = gamePath;
}

void removeLocalScriptGamePath(const std::string& localPath) {
  std::lock_guard lock(table().mu);
  table().paths.erase(localPath);
}

void clearLocalScriptGamePaths() {
  std::lock_guard lock(table().mu);
  table().paths.clear();
}

std::string localScriptGamePath(std::string_view localPath) {
  std::lock_guard lock(table().mu);
  auto it = table().paths.find(localPath);
  return it == table().paths.end() ? "" : it->second;
}

std::string firstLocalScriptGamePath(const std::vector<std::string>& localPaths) {
  std::lock_guard lock(table().mu);
  for (const auto& p : localPaths) {
    if (auto it = table().paths.find(p); it != table().paths.end()) return it->second;
  }
  return "";
}

std::string decodeMirrorPathSegment(std::string_view segment) {
  if (!contains(segment, "%")) return std::string(segment);
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::string(segment);
    int hi = hexValue(segment[i + 1]), lo = hexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::string(segment);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::string> codexExtractLocalScriptCommandPathHints(std::string_view cmd) {
  std::vector<std::string> out = codexExtractCommandPaths(cmd);
  for (const auto& f : codexShellFields(cmd)) {
    std::string p = codexNormalizePathToken(f);
    if (p.empty()) continue;
    std::string l = lowerAscii(p);
    if (contains(l, "/kavrino-src/") || contains(l, "/src/") || l.starts_with("src/")) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kavrino::feed
