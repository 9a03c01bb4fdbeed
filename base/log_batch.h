// Lines one task logs in a burst, written together through the process-wide logger: a
// reader that logs every message of a burst pays one write per burst instead of one per
// line. Each line keeps the time it was added; the lines go out in order, as one block
// under the logger's lock, at flush() or when the batch ends. A task flushes before it
// blocks, so no line waits longer than the burst. One batch belongs to one task.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace kavrino::base::log {

class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { flush(); }
  void add(const char* file, int line, std::string_view message);
  // add() with the message formatted straight into the batch.
  template <class... Args>
  void addFormatted(const char* file, int line, ::fmt::format_string<Args...> format, Args&&... args) {
    beginLine(file, line);
    ::fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
    endLine();
  }
  void flush();
  size_t lines() const { return lines_; }

 private:
  void beginLine(const char* file, int line);
  void endLine();

  std::string text_;
  size_t lines_ = 0;
};

}  // namespace kavrino::base::log

// KLOG into a Batch.
#define KLOG_BATCH(batch, ...) (batch).addFormatted(__FILE__, __LINE__, __VA_ARGS__)
