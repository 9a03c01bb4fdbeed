/*
 * Frames one event as text and sends it with a single write and a flush.
 */
#include "runtimes/setup_events.h"

#include <string>

#include "base/net/http.h"

namespace kavrino::runtimes {

void writeSSEEvent(base::net::ResponseWriter& w, std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += '\n';
  size_t start = 0;
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    // Tested after the line is written, so a trailing line end yields one more empty data line.
    if (end == std::string_view::npos) break;
    start = end + 1;
    // For "A\r\nB", end is 1 and start goes from 2 to 3.
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
  w.write(out);
  w.flush();
}

}  // namespace kavrino::runtimes
