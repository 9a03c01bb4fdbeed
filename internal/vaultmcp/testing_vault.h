// A vault in a fresh temporary folder for the tests of this module.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/path.h"
#include "internal/vaultmcp/vault.h"

namespace kavrino::vaultmcp::testing {

// Gives a test a vault of its own on disk and removes it when the object goes out of scope. The
// constructor makes a unique folder and puts the vault one level below it, so a test can place
// files beside the vault and check that they stay out of reach. The helpers write and inspect
// files directly, past the Vault class, while open returns the object under test.
class TempVault {
 public:
  TempVault() {
    char tmpl[] = "/tmp/vaultmcp-test-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    top = d;
    root = top + "/vault";
    std::filesystem::create_directory(root);
  }
  ~TempVault() {
    // The error_code form reports a failure without throwing, since an exception leaving a
    // destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;

  std::string path(const std::string& rel) const { return base::joinPath(root, rel); }

  void put(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  std::string get(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    // lstat counts a symlink as present even when its target is missing.
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::filesystem::create_symlink(target, path(rel));
  }

  Vault open(bool readOnly = false) const {
    auto v = Open(root, readOnly);
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    return v ? *v : Vault{};
  }

  std::string top;   // holds the vault and places outside it
  std::string root;  // the vault folder
};

}  // namespace kavrino::vaultmcp::testing
