// The wire form of one server-sent event of the streamed setup routes.
#pragma once

#include <string_view>

namespace kavrino::base::net {
class ResponseWriter;
}

namespace kavrino::runtimes {

// "event: <name>", one "data: " line per line of data (CR LF and lone CR count as line
// ends; an empty text is one empty line), a blank line, then a flush. A write to a client
// that went away is not noticed here: the request's context is what stops the work.
void writeSSEEvent(base::net::ResponseWriter& w, std::string_view name, std::string_view data);

}  // namespace kavrino::runtimes
