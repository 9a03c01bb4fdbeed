/*
 * Takes listen addresses apart and answers questions about hosts and listen errors. extractPort
 * builds on splitHostPort and passes its error on. The host that splitHostPort returns has no
 * brackets, which is the form isLoopbackHost needs.
 */
#include "base/net/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/quote.h"
#include "base/strings.h"

namespace kavrino::base::net {

Result<HostPort> splitHostPort(std::string_view address) {
  auto addrError = [&](std::string_view why) { return fail(fmt::format("address {}: {}", address, why)); };
  // The last colon starts the port. In "[::1]:80" it is at 5, right after the bracket at 4, giving
  // "::1" and "80"; a bare "::1" leaves the host ":" and is refused. Either part may come out
  // empty: ":80" is accepted.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addrError("missing port in address");
  HostPort out;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return addrError("missing ']' in address");
    if (close + 1 == address.size()) return addrError("missing port in address");
    if (close + 1 != colon) {
      return addrError(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = std::string(address.substr(1, close - 1));
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return addrError("too many colons in address");
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

Result<std::string> extractPort(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  std::string port = trimSpaceCopy(hp->port);
  if (port.empty()) return fail(fmt::format("empty port in addr {}", goQuote(address)));
  return port;
}

bool isAddrAlreadyInUse(const Error& err) {
  // An error that carries another errno or none can still be recognised by its text.
  if (err.sysErrno() == EADDRINUSE) return true;
  return toLowerAscii(err.text()).find("address already in use") != std::string::npos;
}

bool isLoopbackHost(std::string_view host) {
  if (equalFoldAscii(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  // s_addr is in network order; after ntohl the top byte is the first number of the dotted
  // address.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace kavrino::base::net
