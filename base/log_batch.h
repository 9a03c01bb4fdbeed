// Lines one task logs in a burst, written together through the process-wide logger: a
// reader that logs every message of a burst pays one write per burst instead of one per
// line. Each line keeps the time it was added; the lines go out in order, as one block
// under the logger's lock, at flush() or when the batch ends. A task flushes before it
// blocks, so no line waits longer than the burst. One batch belongs to one task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/log.h"

namespace kavrino::base::log {

class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { flush(); }
  void add(const char* file, int line, std::string_view message);
  void flush();
  size_t lines() const { return lines_; }

 private:
  std::string text_;
  size_t lines_ = 0;
};

}  // namespace kavrino::base::log

// KLOG into a Batch.
#define KLOG_BATCH(batch, ...) (batch).add(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
