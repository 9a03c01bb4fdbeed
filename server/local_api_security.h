// The local API security layer in front of every route: host check, origin rules,
// routes that only this system's own processes may call, browser requests without an
// origin, and the local token when the mode and the route ask for it. A request that
// passes carries its localAPIRequestAuth record and goes on through the cross-origin
// layer to the route table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/net/http.h"
#include "internal/localapi/localapi.h"

namespace kavrino::server {

// Decides which refusal and legacy-client lines are written. Any web page can make the
// browser send refused requests, so what is kept and logged is bounded: one line per key
// (callers cut the path in it), at most kKeys keys remembered (all forgotten when full),
// and at most kLinesPerMinute lines a minute, the rest counted and reported later.
class RequestLogLimiter {
 public:
  static constexpr size_t kKeys = 1024;
  static constexpr int kLinesPerMinute = 120;

  // True when the line for key is to be written now. suppressed gets the number of lines
  // held back since the last one written.
  bool allow(const std::string& key, uint64_t& suppressed);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> keys_;               // guarded by mu_
  std::chrono::steady_clock::time_point windowStart_;  // guarded by mu_
  int linesInWindow_ = 0;                              // guarded by mu_
  uint64_t suppressed_ = 0;                            // guarded by mu_
};

class localAPISecurity {
 public:
  localAPISecurity(std::string port, localapi::AuthenticatorPtr auth);

  // Wraps next (the route table) in the cross-origin layer and this layer's checks.
  base::net::Handler handler(base::net::Handler next) const;

  // The port the Host check compares against; the start-up sequence sets the bound port
  // when it asked the kernel for one ("0"). Call before serving starts.
  void setPort(std::string port) { port_ = std::move(port); }
  const std::string& port() const { return port_; }
  const localapi::AuthenticatorPtr& auth() const { return auth_; }

  bool requestAuthenticated(const base::net::Request& r) const;
  void reject(base::net::ResponseWriter& w, const base::net::Request& r, std::string_view reason,
              std::string_view message) const;

 private:
  void serve(base::net::ResponseWriter& w, base::net::Request& r, const base::net::Handler& cors) const;

  std::string port_;
  localapi::AuthenticatorPtr auth_;
  // Writes the line made by format when limiter lets the key through.
  void logOnce(const std::string& key, const std::function<std::string()>& format) const;

  mutable RequestLogLimiter legacyOnce_;
};

// Loads or creates the token, logs the mode, and never fails.
std::shared_ptr<localAPISecurity> newLocalAPISecurity(const std::string& port);

}  // namespace kavrino::server
