// Shared by this module's tests: a private folder that is removed afterwards, and TMPDIR
// pointed at a folder for the length of a test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <thread>

#include "base/env.h"
#include "base/net/http_server.h"

namespace kavrino::harness::testing_support {

// A new folder with a unique name for each object, removed with all its contents at the end of the
// scope.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern then holds
    // the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "harness-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void write(std::string_view rel, std::string_view content) const {
    auto p = std::filesystem::path(*this / rel);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so a read right
    // afterwards sees the content.
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file that cannot be opened gives nullopt, an empty file gives empty text.
  std::optional<std::string> read(std::string_view rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) : old_(base::env::lookup("TMPDIR")) { base::env::set("TMPDIR", value); }
  ~ScopedTmpdir() {
    if (old_) {
      base::env::set("TMPDIR", *old_);
    } else {
      base::env::unset("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A real HTTP server on 127.0.0.1 with a port from the kernel, serving until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(base::net::Handler h) {
    auto s = base::net::HttpServer::listen("127.0.0.1", "0");
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    // After a failed listen server_ stays null: the destructor then has nothing to stop, and url()
    // and port() must not be called.
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(h)]() mutable { (void)server_->serve(std::move(h)); });
  }
  ~LoopbackServer() {
    if (!server_) return;
    // Must come before the join, as the thread stays inside serve() until the server is closed.
    server_->close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

}  // namespace kavrino::harness::testing_support
