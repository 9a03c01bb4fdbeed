// Content sniffing by the WHATWG MIME Sniffing Standard, as web servers apply it to a
// body without a declared type: the first 512 bytes decide; text is
// "text/plain; charset=utf-8", anything unknown "application/octet-stream".
#pragma once

#include <string>
#include <string_view>

namespace kavrino::base {

std::string sniffContentType(std::string_view data);

}  // namespace kavrino::base
