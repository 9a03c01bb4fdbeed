#pragma once

// Quoting, duration, time, list and signal texts in fixed forms. The forms are kept
// exactly as they are because the log and wire texts built from them must match, byte
// for byte, the texts the desktop app and the other peers already parse and the tests
// compare. Each form is pinned to a published Go strconv or time format (named at
// each function), so a change here is a change to what every peer reads.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Needed by the goList template below; it is in the precompiled header anyway.
#include <fmt/format.h>

namespace kavrino::base {

// Double-quoted string literal as Go's strconv.Quote writes it: printable UTF-8 is
// kept, everything else is escaped (\n, \xNN, \uNNNN, \UNNNNNNNN); each byte of
// invalid UTF-8 becomes its own \xNN.
std::string goQuote(std::string_view s);
// goQuote appended to out.
void appendGoQuote(std::string& out, std::string_view s);

// The string literal of a language we write code or settings in (Python, Lua,
// AppleScript, TOML keys, JSON for a JavaScript reader): the backslash and the double
// quote get a backslash; the control characters listed in `named` (from \a \b \t \n \v
// \f \r) their one-letter escape; other control characters go as `controls` says. Bytes
// from 0x80 pass as they are: the caller decides what invalid UTF-8 becomes.
struct BackslashEscape {
  enum class Controls {
    kRaw,      // as they are
    kHexByte,  // \x1b
    kUnicode,  // \u001b
  };
  bool quoted = false;  // the result in double quotes
  std::string_view named{};
  Controls controls = Controls::kRaw;
  bool delIsControl = false;  // 0x7F counts as a control character
};
std::string backslashEscape(std::string_view text, const BackslashEscape& how);

// Go's Duration.String(): "0s", "1.5s", "1m30s", "1h0m1s", "500ms", "1.5µs", "-2s".
std::string goDuration(std::chrono::nanoseconds d);

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string rfc3339UTC(std::chrono::system_clock::time_point t);

// As above with up to nine fraction digits, trailing zeros dropped and no "." when
// the fraction is zero: "2006-01-02T15:04:05.123Z".
std::string rfc3339NanoUTC(std::chrono::system_clock::time_point t);

// The same two in the process's local time zone, with a "+01:00" style offset or
// "Z" when the offset is zero. Thread-safe.
std::string rfc3339Local(std::chrono::system_clock::time_point t);
std::string rfc3339NanoLocal(std::chrono::system_clock::time_point t);

// Go's %v of a slice: "[1 2 3]", "[a b]", "[]". Elements go through fmt's "{}".
template <class Range>
std::string goList(const Range& r) {
  std::string out = "[";
  bool first = true;
  for (auto&& e : r) {
    if (!first) out += ' ';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", e);
  }
  out += ']';
  return out;
}

// Signal description as Go prints an os.Signal on Linux: "terminated", "killed",
// "interrupt", ...; "signal N" for numbers without a name.
std::string goSignalName(int signo);

}  // namespace kavrino::base
