// The product account sign-in. The user signs in on the product's web site, which sends
// the browser to the callback route with the login state, a one-time exchange code and
// the issuing site. The callback redeems the code with that site (only a trusted product
// origin, one POST) and keeps the key in memory for ten minutes; the desktop polls the
// status route, which hands the key out once.
//
// The callback is open to any web page in the browser (it carries no token), so it does
// nothing else: no redirect, no cookie, no file, no program, no other host; its reply is
// one of two fixed pages that never carry the key, the code or the state, and its log
// lines show at most 8 characters of the state, escaped, and pass the process-wide limiter
// of request-caused lines (a state the desktop never polled shares one key).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kavrino::base::net {
class ResponseWriter;
class Request;
}  // namespace kavrino::base::net

namespace kavrino::runtimes {

bool isValidKavrinoSetupAPIKey(const std::string& key);
bool isValidKavrinoLoginExchangeCode(const std::string& code);
// The origin to call for a site URL (empty: the product's main web site): https on the
// main domain, its sub-domains, or a static-site origin; without user information.
base::Result<std::string> normalizeKavrinoLoginSiteURL(const std::string& siteURL);

base::Result<std::string> redeemKavrinoLoginExchangeCode(const base::ContextPtr& ctx, const std::string& siteURL,
                                                        const std::string& code);
struct kavrinoLoginBackendStatus {
  std::string status, apiKey, error;
};
base::Result<kavrinoLoginBackendStatus> pollKavrinoLoginBackendStatus(const base::ContextPtr& ctx,
                                                                      const std::string& siteURL,
                                                                      const std::string& state);

// The in-memory store: an entry lives at most 600 s and is taken at most once.
void putKavrinoLoginResult(const std::string& state, const std::string& key);
std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> takeKavrinoLoginResult(
    const std::string& state);
void resetKavrinoLoginResultsForTesting();

// GET "/setup/kavrino-login/callback" (a browser page) and GET
// "/setup/kavrino-login/status" (JSON; hands out the key).
void handleSetupKavrinoLoginCallback(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupKavrinoLoginStatus(base::net::ResponseWriter& w, base::net::Request& r);
void handleSetupKavrinoLoginCallbackError(base::net::ResponseWriter& w, const std::string& message, int status);
// The callback's 405 is a page too, since a browser shows it.
void handleSetupKavrinoLoginCallbackMethodNotAllowed(base::net::ResponseWriter& w, const base::net::Request& r,
                                                      std::string_view allow);

}  // namespace kavrino::runtimes
