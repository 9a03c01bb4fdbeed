// Cross-origin resource sharing in front of a handler, with private network access
// preflights. Preflights (OPTIONS with Access-Control-Request-Method) are answered here
// with 204 and never reach the wrapped handler; other requests get the response headers
// for an allowed origin and go on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/net/http.h"

namespace kavrino::base::net {

struct CorsOptions {
  // Decides whether the request's origin may read the answer.
  std::function<bool(const Request&)> originAllowed;
  std::vector<std::string> allowedMethods{"GET", "POST", "OPTIONS"};
  bool allowAnyHeader = true;
  bool allowCredentials = false;
  bool allowPrivateNetwork = true;
};

Handler corsHandler(CorsOptions options, Handler next);

// A preflight: OPTIONS carrying Access-Control-Request-Method. Only these are answered by
// the layer; any other OPTIONS is an ordinary request for the wrapped handler.
bool isPreflight(const Request& r);

}  // namespace kavrino::base::net
