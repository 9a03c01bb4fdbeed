#include "base/log.h"
#include "base/log_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace kavrino::base::log {
namespace {

std::mutex gMu;
int gFileFd = -1;     // guarded by gMu
size_t gFileBytes = 0;  // guarded by gMu; the debug log's size as last known
size_t gRotateLimit = 0;  // guarded by gMu; 0: never rotate
std::function<int()> gReopen;  // guarded by gMu
int gStderrFd = STDERR_FILENO;  // guarded by gMu
std::atomic<bool> gSourcePositions{false};

bool readTraceSwitch() {
  const char* v = std::getenv("KAVRINO_DEBUG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}
std::atomic<bool> gTrace{readTraceSwitch()};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The date and time of this second, made once a second per thread: localtime_r takes the
// C library's time zone lock, and with strftime it was a good part of a short line's cost.
std::string_view stampNow() {
  thread_local std::time_t madeFor = -1;
  thread_local char stamp[32];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    std::tm tm{};
    localtime_r(&now, &tm);
    length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    madeFor = now;
  }
  return {stamp, length};
}

// What comes before a line's message: the time, and the source position once enabled.
void appendPrefix(std::string& out, const char* file, int line) {
  out.append(stampNow());
  if (gSourcePositions.load(std::memory_order_relaxed)) {
    const char* base = std::strrchr(file, '/');
    out += base != nullptr ? base + 1 : file;
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
}

std::string formatLine(const char* file, int line, std::string_view message) {
  std::string out;
  out.reserve(message.size() + 64);
  appendPrefix(out, file, line);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

size_t fileSize(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace

void enableSourcePositions() { gSourcePositions.store(true); }

void setFileOutput(int fd) {
  std::lock_guard lock(gMu);
  if (gFileFd >= 0) ::close(gFileFd);
  gFileFd = fd;
  gFileBytes = fileSize(fd);
}

void setFileRotation(size_t limit, std::function<int()> reopen) {
  std::lock_guard lock(gMu);
  gRotateLimit = limit;
  gReopen = std::move(reopen);
}

namespace {
// Whole lines to standard error and the debug log, rotating the log past its limit.
void writeLines(std::string_view text) {
  std::lock_guard lock(gMu);
  writeAll(gStderrFd, text);
  if (gFileFd < 0) return;
  writeAll(gFileFd, text);
  gFileBytes += text.size();
  if (gRotateLimit == 0 || gFileBytes <= gRotateLimit || !gReopen) return;
  int next = gReopen();
  if (next < 0) {
    gFileBytes = 0;  // try again after another limit's worth
    return;
  }
  ::close(gFileFd);
  gFileFd = next;
  gFileBytes = fileSize(next);
}
}  // namespace

void write(const char* file, int line, std::string_view message) { writeLines(formatLine(file, line, message)); }

void Batch::add(const char* file, int line, std::string_view message) {
  beginLine(file, line);
  text_.append(message);
  endLine();
}

void Batch::beginLine(const char* file, int line) { appendPrefix(text_, file, line); }

void Batch::endLine() {
  if (text_.empty() || text_.back() != '\n') text_.push_back('\n');
  ++lines_;
}

void Batch::flush() {
  if (text_.empty()) return;
  writeLines(text_);
  text_.clear();
  lines_ = 0;
}

void writeStdout(const char* file, int line, std::string_view message) {
  std::string text = formatLine(file, line, message);
  std::lock_guard lock(gMu);
  writeAll(STDOUT_FILENO, text);
}

bool traceEnabled() { return gTrace.load(std::memory_order_relaxed); }
void setTraceEnabledForTesting(bool on) { gTrace.store(on); }

void setStderrForTesting(int fd) {
  std::lock_guard lock(gMu);
  gStderrFd = fd >= 0 ? fd : STDERR_FILENO;
}

}  // namespace kavrino::base::log
