// The origin selector: while failover is on, a request for the product's production or
// test service host goes to that host's fallback web host when the service host fails
// its health probe. Every URL of the service passes through resolveKavrinoServiceURL.
//
// Threading: every outgoing call of the process may resolve at once; mu_ guards the
// cached choice per host and is held through a probe, so callers that arrive meanwhile
// wait for that probe's answer instead of probing again.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kavrino::mcp {

// Every URL of the product's service passes through this before use. While failover is
// on, an https or wss URL on the production or test host gets the host that the health
// probes chose: the service host while it answers, else its fallback web host when that
// one does. Any other URL, or any URL while failover is off, passes unchanged.
std::string resolveKavrinoServiceURL(const std::string& url);

// Off at process start; the first step of Main switches it on in every role.
void setServiceHostFailoverEnabled(bool on);
bool serviceHostFailoverEnabled();

// Chooses between a service host and its fallback by their health answers, remembering
// the choice per service host for a minute. One probe sequence runs at a time; callers
// that waited find the fresh choice.
class originSelector {
 public:
  std::string selectHost(const std::string& primary, const std::string& fallback, const std::string& environment);
  // GET https://<host>/api/connection-health within 2.5 s, no redirects; healthy when it
  // answers 200 with service "kavrino" and the expected environment.
  bool healthy(const std::string& host, const std::string& environment);

 private:
  friend void resetServiceOriginCacheForTesting();
  struct originChoice {
    std::string host;
    std::chrono::system_clock::time_point checkedAt;
  };
  std::mutex mu_;
  std::map<std::string, originChoice> cache_;  // guarded by mu_
};

originSelector& serviceOriginSelector();
// Forgets every cached choice.
void resetServiceOriginCacheForTesting();
// True for an https origin (no user information, port empty or 443) on one of the two
// fallback web hosts.
bool isKavrinoPagesOrigin(const std::string& url);

}  // namespace kavrino::mcp
