// Helpers for the storage unit tests: a private temporary folder and whole-file I/O.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace kavrino::storage::testing {

// Copying is ruled out because each object removes its folder when it goes; a copy would delete it
// under the other.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavrino-storage-test-XXXXXX").string();
    // mkdtemp() fills in the X characters in place, so it needs the writable buffer of the string,
    // and the name it returns is the one to keep.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Errors go into a code that is ignored, as a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Missing parent folders are made first, so writing a.json/inner turns a.json into a folder. The
// stream is a temporary, closed by the end of the statement, so the text can be read back at once.
inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as empty text.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling one still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Names in a folder, sorted; empty when it cannot be read.
inline std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Undone last first: with A at 0, set to 1 and then 2, the list holds 0 and 1, and going
    // backwards ends at 0.
    for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
      if (it->second) kavrino::base::env::set(it->first, *it->second);
      else kavrino::base::env::unset(it->first);
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    // The old value has to be read before the new one is set.
    old_.emplace_back(name, kavrino::base::env::lookup(name));
    kavrino::base::env::set(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    old_.emplace_back(name, kavrino::base::env::lookup(name));
    kavrino::base::env::unset(name);
    return *this;
  }

 private:
  // An empty optional marks a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace kavrino::storage::testing
