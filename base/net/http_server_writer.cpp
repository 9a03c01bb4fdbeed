/*
 * Builds the pieces of HTTP/1.1 answers that do not depend on a handler: Connection options, the
 * Date text, a complete plain-text answer and the refusal for an unreadable head.
 * ResponseWriterImpl calls closeConnection and currentHttpDate while it formats its head, while
 * writeRaw bypasses the writer and puts its own head and body straight on the socket.
 */
#include "base/net/http_server_writer.h"

#include <ctime>

#include "base/net/serve_content.h"
#include "base/strings.h"

namespace kavrino::base::net {
namespace http_server_detail {

bool replyCloses(const Headers& h) {
  for (const auto& line : h.values("Connection")) {
    for (auto piece : split(line, ',')) {
      if (equalFoldAscii(trimSpace(piece), "close")) return true;
    }
  }
  return false;
}

// Folds all Connection lines into one and drops any earlier "close" or "keep-alive", so
// "keep-alive, Upgrade" becomes "Upgrade, close" and a second call changes nothing.
void closeConnection(Headers& h) {
  std::string options;
  for (const auto& line : h.values("Connection")) {
    for (auto piece : split(line, ',')) {
      auto option = trimSpace(piece);
      if (option.empty() || equalFoldAscii(option, "close") || equalFoldAscii(option, "keep-alive")) continue;
      options += std::string(option) + ", ";
    }
  }
  h.set("Connection", options + "close");
}

// The view points into this thread's cached text, which a later call on the same thread may
// rewrite, so copy it to keep it.
std::string_view currentHttpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  if (std::time_t s = std::chrono::system_clock::to_time_t(now); s != second) {
    text = httpDate(now);
    second = s;
  }
  return text;
}

// Whether the request's Expect field holds "100-continue".
bool expects100Continue(const Headers& h) {
  for (const auto& line : h.values("Expect")) {
    for (auto piece : split(line, ',')) {
      if (equalFoldAscii(trimSpace(piece), "100-continue")) return true;
    }
  }
  return false;
}

void writeRaw(Connection& c, int status, std::string_view body, bool wait) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, statusText(status), currentHttpDate(), body);
  if (!wait) {
    ssize_t n;
    do n = ::send(c.socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return;
  }
  beast::error_code ec;
  asio::write(c.socket, asio::buffer(out), ec);
}

Refusal unreadableHeadRefusal(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return {431, "431 Request Header Fields Too Large"};
  }
  // Matches any other error of the HTTP parser by its category. The two excluded codes mean the
  // stream ended, so they fall through to status 0, as socket errors do.
  if (ec.category() == beast::error_code(bhttp::error::header_limit).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return {400, "400 Bad Request"};
  }
  return {};
}

}  // namespace http_server_detail
}  // namespace kavrino::base::net
