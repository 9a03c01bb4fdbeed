// Test stand-ins for the prompt assets: a private temporary folder installed as TMPDIR and
// a fake of the product's service on loopback that counts its requests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/net/http_server.h"

namespace kavrino::agentenv::testing_support {

// A fresh folder used as TMPDIR for the scope; removed with its content afterwards.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    char tmpl[] = "/tmp/kavrino-prompts-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    saved_ = base::env::lookup("TMPDIR");
    base::env::set("TMPDIR", path_);
  }
  ~ScopedTempDir() {
    if (saved_) {
      base::env::set("TMPDIR", *saved_);
    } else {
      base::env::unset("TMPDIR");
    }
    // The server may still be removing a chat's files after a disconnect: an entry can
    // vanish under the walk, which the throwing form would turn into an abort here.
    std::error_code ec;
    for (int i = 0; i < 10 && std::filesystem::exists(path_, ec); ++i) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The product's service on 127.0.0.1, reached through KAVRINO_EDGE_URL. The handler sees
// each request; requests are counted by path.
class FakeService {
 public:
  using Handler = std::function<void(base::net::ResponseWriter&, base::net::Request&)>;
  explicit FakeService(Handler h) : handler_(std::move(h)) {
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this] {
      (void)server_->serve([this](base::net::ResponseWriter& w, base::net::Request& r) {
        {
          std::lock_guard lock(mu_);
          counts_[r.path]++;
          targets_.push_back(r.target);
          auth_.push_back(r.headers.get("Authorization"));
        }
        handler_(w, r);
      });
    });
    base::env::set("KAVRINO_EDGE_URL", "http://127.0.0.1:" + std::to_string(server_->port()) + "/edge");
  }
  ~FakeService() {
    base::env::unset("KAVRINO_EDGE_URL");
    server_->close();
    thread_.join();
  }
  int count(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu_);
    return auth_;
  }

 private:
  Handler handler_;
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<std::string> targets_;
  std::vector<std::string> auth_;
};

inline void reply(base::net::ResponseWriter& w, int status, const std::string& body) {
  w.writeHeader(status);
  w.write(body);
}

}  // namespace kavrino::agentenv::testing_support
