// The local API security layer in front of every route: host check, origin rules,
// routes that only this system's own processes may call, browser requests without an
// origin, and the local token when the mode and the route ask for it. A request that
// passes carries its localAPIRequestAuth record and goes on through the cross-origin
// layer to the route table.
#pragma once

#include <memory>
#include <string>

#include "base/net/http.h"
#include "base/sync.h"
#include "internal/localapi/localapi.h"

namespace kavrino::server {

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
  mutable base::OnceSet legacyOnce_;
};

// Loads or creates the token, logs the mode, and never fails.
std::shared_ptr<localAPISecurity> newLocalAPISecurity(const std::string& port);

}  // namespace kavrino::server
