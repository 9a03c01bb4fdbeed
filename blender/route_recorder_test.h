// Test-only: a loopback HTTP peer that records every request body by path and answers JSON
// (the server's own routes an mcp process posts to, or an adapter's routes).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/net/http.h"
#include "base/net/loopback_fakes_test.h"

namespace kavrino::blender::testing_support {

class RouteRecorder {
 public:
  RouteRecorder()
      : server_([this](base::net::ResponseWriter& w, base::net::Request& r) {
          auto body = r.readBody(1 << 20);
          std::lock_guard lock(mu_);
          posts_.emplace_back(r.path, body ? base::parseJson(*body).value_or(nullptr) : nullptr);
          if (auto fn = responders_.find(r.path); fn != responders_.end()) {
            return base::net::writeJSON(w, 200, fn->second(posts_.back().second));
          }
          auto it = answers_.find(r.path);
          base::net::writeJSON(w, 200, it == answers_.end() ? base::Json{{"ok", true}} : it->second);
        }) {}
  // The JSON answer of a path; {"ok": true} otherwise.
  void answer(const std::string& path, base::Json value) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(value);
  }
  // The answer of a path computed from each request body (called under the recorder's lock).
  void respond(const std::string& path, std::function<base::Json(const base::Json&)> fn) {
    std::lock_guard lock(mu_);
    responders_[path] = std::move(fn);
  }
  std::vector<base::Json> to(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& [p, b] : posts_)
      if (p == path) out.push_back(b);
    return out;
  }
  int port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

 private:
  std::mutex mu_;
  std::map<std::string, base::Json> answers_;             // guarded by mu_
  std::map<std::string, std::function<base::Json(const base::Json&)>> responders_;  // guarded by mu_
  std::vector<std::pair<std::string, base::Json>> posts_;  // guarded by mu_
  base::net::testing_support::LoopbackServer server_;
};

}  // namespace kavrino::blender::testing_support
