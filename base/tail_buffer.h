// The last bytes a child wrote to an output stream, kept for error messages. One task
// writes while another may read, so it is guarded by its own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kavrino::base {

// The last 4096 bytes written to it (a child's error output).
class tailBuffer {
 public:
  static constexpr size_t kKeep = 4096;
  size_t write(std::string_view data);
  std::string str();  // trimmed

 private:
  std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

}  // namespace kavrino::base
