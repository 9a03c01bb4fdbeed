// The HTTP route table: exact paths, one handler each; handlers check the method.
#pragma once

#include "base/net/http.h"

namespace kavrino::server {

void registerHTTPRoutes(base::net::Router& mux);

}  // namespace kavrino::server
