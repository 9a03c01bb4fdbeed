// Listen addresses as text: "host:port" or "[v6]:port", and the listen error that means
// another socket holds the port. Pure helpers shared by the server and the Studio bridge.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrino::base::net {

struct HostPort {
  std::string host;
  std::string port;
};
// "host:port" or "[host]:port"; a bare IPv6 address is refused.
Result<HostPort> splitHostPort(std::string_view address);
// The port of an address; "empty port in addr %q" when it is blank.
Result<std::string> extractPort(std::string_view address);
// EADDRINUSE, or a text that says "address already in use" in any case.
bool isAddrAlreadyInUse(const Error& err);
// "127.0.0.1", "::1", "localhost" or another 127/8 address.
bool isLoopbackHost(std::string_view host);

}  // namespace kavrino::base::net
