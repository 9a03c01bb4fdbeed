/*
 * Keeps the newest kKeep bytes across writes of any size.
 */
#include "base/tail_buffer.h"

#include "base/strings.h"

namespace kavrino::base {

size_t tailBuffer::write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Nothing older can survive such a write, so buf_ is replaced without first growing by the whole
  // input.
  if (data.size() >= kKeep) {
    buf_.assign(data.substr(data.size() - kKeep));
  } else {
    buf_.append(data);
    if (buf_.size() > kKeep) buf_.erase(0, buf_.size() - kKeep);
  }
  return data.size();
}

std::string tailBuffer::str() {
  std::lock_guard lock(mu_);
  return trimSpaceCopy(buf_);
}

}  // namespace kavrino::base
