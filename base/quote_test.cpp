#include "base/quote.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavrino::base {
namespace quote_test {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// ---- goQuote ----------------------------------------------------------------

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(GoQuote, AsciiAndControls) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {" ~", R"(" ~")"},  // both ends of printable ASCII
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"it's", R"("it's")"},  // only the double quote is escaped
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"a\0b"sv, R"("a\x00b")"},
      {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"line1\nline2\t\"x\"", R"("line1\nline2\t\"x\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << "input: " << goQuote(c.in);
}

TEST(GoQuote, UnicodePrintability) {
  const QuoteCase cases[] = {
      // Kept as is.
      {"日本語", R"("日本語")"},
      {"¡", R"("¡")"},                        // U+00A1, first printable past ASCII
      {"é", R"("é")"},                        // precomposed
      {"e\u0301", "\"e\u0301\""},             // combining mark
      {"😀", R"("😀")"},                      // 4-byte sequence
      {"\U0001FAE8", "\"\U0001FAE8\""},       // emoji new in Unicode 15.0
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"\U000E0100", "\"\U000E0100\""},       // variation selector, a mark
      {"\U0002A6D6", "\"\U0002A6D6\""},       // CJK extension B
      // Escaped: controls, spaces other than U+0020, format, private use, unassigned.
      {"\u0080", R"("\u0080")"},
      {"\u009f", R"("\u009f")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},  // soft hyphen
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeffx", R"("\ufeffx")"},
      {"\ue000", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},  // noncharacter
      {"\u0378", R"("\u0378")"},        // unassigned inside the Greek block
      {"\U0001D173", R"("\U0001d173")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << "input: " << goQuote(c.in);
}

TEST(GoQuote, InvalidUtf8EscapesEachByte) {
  const QuoteCase cases[] = {
      {"\xff", R"("\xff")"},
      {"a\xff" "b", R"("a\xffb")"},
      {"\x80", R"("\x80")"},                          // stray continuation byte
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated at end
      {"\xe6\x97x", R"("\xe6\x97x")"},                // truncated before ASCII
      // The view ends mid-rune although the bytes after it would complete it.
      {"\xe6\x97\xa5"sv.substr(0, 2), R"("\xe6\x97")"},
      {"\xf0\x9f\x98日", R"("\xf0\x9f\x98日")"},      // truncated before a valid rune
      {"\xc3(", R"("\xc3(")"},                        // lead byte without continuation
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xc1\xbf", R"("\xc1\xbf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},  // overlong U+FFFF
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // U+110000
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\xfe\"", R"("\xfe\"")"},
      // The decoder resyncs right after the bad byte, so a valid rune that
      // follows a broken lead is still recognised.
      {"\xe2\xe2\x82\xac", R"("\xe2€")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << "input: " << goQuote(c.in);
}

// Every scalar value either passes through unchanged or is escaped with exactly
// its own code point, which checks the decoder on every encoding length.
TEST(GoQuote, EveryCodePointRoundTrips) {
  auto encode = [](char32_t r) {
    std::string s;
    if (r < 0x80) {
      s += static_cast<char>(r);
    } else if (r < 0x800) {
      s += static_cast<char>(0xc0 | (r >> 6));
      s += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
      s += static_cast<char>(0xe0 | (r >> 12));
      s += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (r & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (r >> 18));
      s += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (r & 0x3f));
    }
    return s;
  };
  int failures = 0;
  for (char32_t r = 0x80; r <= 0x10ffff && failures < 10; ++r) {
    if (r >= 0xd800 && r <= 0xdfff) continue;
    const std::string in = encode(r);
    const std::string got = goQuote(in);
    const std::string escaped =
        r < 0x10000 ? fmt::format("\"\\u{:04x}\"", static_cast<uint32_t>(r))
                    : fmt::format("\"\\U{:08x}\"", static_cast<uint32_t>(r));
    if (got != "\"" + in + "\"" && got != escaped) {
      ADD_FAILURE() << fmt::format("U+{:04X} quoted as {}", static_cast<uint32_t>(r), got);
      ++failures;
    }
  }
}

// ---- goDuration ---------------------------------------------------------------

// Each language's literal as its reader takes it: Python's "\x1b", JSON's "\u001b", Lua
// and AppleScript with control bytes as they are; non-ASCII bytes always pass.
TEST(BackslashEscape, OptionsTable) {
  using C = BackslashEscape::Controls;
  const BackslashEscape python{.quoted = true, .named = "\n\r\t", .controls = C::kHexByte, .delIsControl = true};
  const BackslashEscape json{.quoted = true, .named = "\b\t\n\f\r", .controls = C::kUnicode};
  const BackslashEscape lua{.named = "\r\n"};
  const BackslashEscape bare{};
  const BackslashEscape key{.quoted = true};
  struct Case {
    const BackslashEscape* how;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {&python, "", R"("")"},
      {&python, "a\"b\\c", R"("a\"b\\c")"},
      {&python, std::string_view("\n\r\t\x1b\x7f\0\x8b", 7), R"("\n\r\t\x1b\x7f\x00)" "\x8b\""},
      {&json, std::string_view("\b\f\x01\x7f\t", 5), "\"\\b\\f\\u0001\x7f\\t\""},
      {&json, "é\"", "\"é\\\"\""},
      {&lua, "say \"hi\"\r\n\tC:\\x", R"(say \"hi\"\r\n)" "\t" R"(C:\\x)"},
      {&bare, "a\"b\\c\nd", "a\\\"b\\\\c\nd"},
      {&key, "srv\"x\\", R"("srv\"x\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backslashEscape(c.in, *c.how), c.want) << goQuote(c.in);
  }
}

TEST(GoDuration, Table) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  constexpr auto kMin = std::chrono::nanoseconds::min();
  const struct {
    std::chrono::nanoseconds d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1234ms, "1.234s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {12min, "12m0s"},
      {59min + 59s + 999ms, "59m59.999s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {1h + 1min + 1500ms, "1h1m1.5s"},
      {25h, "25h0m0s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5µs"},
      {-500ms, "-500ms"},
      {-1500ms, "-1.5s"},
      {-90s, "-1m30s"},
      {-1h, "-1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.d.count() << "ns";
}

// ---- RFC 3339 -------------------------------------------------------------------

using std::chrono::sys_days;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

constexpr TimePoint at(std::chrono::year_month_day ymd, std::chrono::nanoseconds sinceMidnight) {
  return TimePoint{sys_days{ymd}.time_since_epoch() + sinceMidnight};
}

constexpr auto kRef = std::chrono::year{2006} / 1 / 2;
constexpr auto kRefTime = 15h + 4min + 5s;

struct TimeCase {
  TimePoint t;
  std::string_view whole;
  std::string_view nano;
};

TEST(Rfc3339, Utc) {
  const TimeCase cases[] = {
      {TimePoint{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(kRef, kRefTime), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {at(kRef, kRefTime + 123ms), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123Z"},
      {at(kRef, kRefTime + 100ms), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.1Z"},
      {at(kRef, kRefTime + 1ns), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z"},
      {at(kRef, kRefTime + 120us), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.00012Z"},
      // Whole seconds truncate, never round up.
      {at(kRef, kRefTime + 999'999'999ns), "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.999999999Z"},
      // Before the epoch the fraction still counts forward from the second.
      {TimePoint{-1ns}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {TimePoint{-1500ms}, "1969-12-31T23:59:58Z", "1969-12-31T23:59:58.5Z"},
      {at(std::chrono::year{2024} / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59Z"},
      {at(std::chrono::year{1999} / 12 / 31, 24h), "2000-01-01T00:00:00Z", "2000-01-01T00:00:00Z"},
      {TimePoint::max(), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
      {TimePoint::min(), "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.time_since_epoch().count());
    EXPECT_EQ(rfc3339UTC(c.t), c.whole);
    EXPECT_EQ(rfc3339NanoUTC(c.t), c.nano);
  }
}

// Switches the process time zone for one test and puts the old one back.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// POSIX rule strings need no zone database, so the results are fixed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

TEST_F(LocalTimeTest, OffsetsAndFractions) {
  const struct {
    const char* tz;
    TimeCase c;
  } cases[] = {
      {"UTC0", {at(kRef, kRefTime + 500ms), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"}},
      {kBerlin, {at(kRef, kRefTime), "2006-01-02T16:04:05+01:00", "2006-01-02T16:04:05+01:00"}},
      {kBerlin,
       {at(std::chrono::year{2006} / 7 / 1, 12h + 250ms), "2006-07-01T14:00:00+02:00",
        "2006-07-01T14:00:00.25+02:00"}},
      {kNewYork,
       {at(kRef, kRefTime + 123ms), "2006-01-02T10:04:05-05:00", "2006-01-02T10:04:05.123-05:00"}},
      {kNewYork,
       {at(std::chrono::year{2006} / 7 / 1, 3h), "2006-06-30T23:00:00-04:00",
        "2006-06-30T23:00:00-04:00"}},
      {"IST-5:30", {at(kRef, kRefTime), "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05+05:30"}},
      // Negative half-hour zone carried back across a year boundary.
      {"NST3:30",
       {at(std::chrono::year{2006} / 1 / 1, 1h), "2005-12-31T21:30:00-03:30",
        "2005-12-31T21:30:00-03:30"}},
      {"CET-1",
       {TimePoint{-1ns}, "1970-01-01T00:59:59+01:00", "1970-01-01T00:59:59.999999999+01:00"}},
      {"CET-1",
       {TimePoint::min(), "1677-09-21T01:12:43+01:00", "1677-09-21T01:12:43.145224192+01:00"}},
      {"EST5", {TimePoint::max(), "2262-04-11T18:47:16-05:00", "2262-04-11T18:47:16.854775807-05:00"}},
      // Offsets with seconds keep them on the clock but not in the suffix; a
      // sub-minute offset is not zero, so it is not "Z" either.
      {"LMT-0:00:30", {at(kRef, 12h), "2006-01-02T12:00:30+00:00", "2006-01-02T12:00:30+00:00"}},
      {"LMT+0:00:30", {at(kRef, 12h), "2006-01-02T11:59:30+00:00", "2006-01-02T11:59:30+00:00"}},
  };
  for (const auto& [tz, c] : cases) {
    SCOPED_TRACE(tz);
    useZone(tz);
    EXPECT_EQ(rfc3339Local(c.t), c.whole);
    EXPECT_EQ(rfc3339NanoLocal(c.t), c.nano);
  }
}

// A formatter built on a shared static tm would mix up results between threads.
TEST_F(LocalTimeTest, ConcurrentCallsDoNotInterfere) {
  useZone(kBerlin);
  const TimePoint winter = at(kRef, kRefTime);
  const TimePoint summer = at(std::chrono::year{2006} / 7 / 1, 12h + 250ms);
  std::vector<std::thread> threads;
  std::array<int, 8> mismatches{};
  for (size_t i = 0; i < mismatches.size(); ++i) {
    threads.emplace_back([&, i] {
      const bool odd = i % 2 != 0;
      const TimePoint t = odd ? summer : winter;
      const std::string_view want =
          odd ? "2006-07-01T14:00:00.25+02:00" : "2006-01-02T16:04:05+01:00";
      for (int n = 0; n < 2000; ++n) {
        if (rfc3339NanoLocal(t) != want) ++mismatches[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// ---- goList ---------------------------------------------------------------------

TEST(GoList, FormatsLikeGoSlices) {
  EXPECT_EQ(goList(std::vector<int>{}), "[]");
  EXPECT_EQ(goList(std::vector<int>{7}), "[7]");
  EXPECT_EQ(goList(std::vector<int>{1, -2, 3}), "[1 -2 3]");
  EXPECT_EQ(goList(std::array<uint64_t, 2>{0, std::numeric_limits<uint64_t>::max()}),
            "[0 18446744073709551615]");
  const int raw[] = {4, 5};
  EXPECT_EQ(goList(raw), "[4 5]");
  // Strings are not quoted, so spaces inside and empty elements are ambiguous,
  // exactly as in Go.
  EXPECT_EQ(goList(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(goList(std::vector<std::string>{"", ""}), "[ ]");
  EXPECT_EQ(goList(std::vector<std::string_view>{"x", "日本"}), "[x 日本]");
  EXPECT_EQ(goList(std::vector<bool>{true, false}), "[true false]");
}

// ---- goSignalName ---------------------------------------------------------------

TEST(GoSignalName, Table) {
  const struct {
    int signo;
    std::string want;
  } cases[] = {
      {SIGTERM, "terminated"},
      {SIGKILL, "killed"},
      {SIGINT, "interrupt"},
      {SIGHUP, "hangup"},
      {SIGQUIT, "quit"},
      {SIGABRT, "aborted"},
      {SIGSEGV, "segmentation fault"},
      {SIGPIPE, "broken pipe"},
      {SIGUSR1, "user defined signal 1"},
      {SIGUSR2, "user defined signal 2"},
      {SIGALRM, "alarm clock"},
      {SIGCHLD, "child exited"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {-1, "signal -1"},
      {SIGRTMIN, fmt::format("signal {}", SIGRTMIN)},
      {SIGRTMAX, fmt::format("signal {}", SIGRTMAX)},
      {1000, "signal 1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(goSignalName(c.signo), c.want) << "signo " << c.signo;
}

}  // namespace
}  // namespace kavrino::base
