/*
 * Compares the exact bytes of events recorded in memory, covering each kind of line end, empty
 * data and plain JSON.
 */
#include "runtimes/setup_events.h"

#include <gtest/gtest.h>

#include "base/net/http.h"
#include "runtimes/recording_writer_for_testing.h"

namespace kavrino::runtimes {
namespace setup_events_test {

using route_testing::RecordingWriter;

TEST(SetupEvents, EachDataLineGetsItsOwnPrefixAndTheEventIsFlushed) {
  struct Case {
    std::string data, want;
  };
  // The third case mixes line ends: it splits into "a", "b", "", "c" and "", hence five data
  // lines.
  std::vector<Case> cases = {
      {"A\r\nB", "event: e\ndata: A\ndata: B\n\n"},
      {"", "event: e\ndata: \n\n"},
      {"a\rb\n\nc\n", "event: e\ndata: a\ndata: b\ndata: \ndata: c\ndata: \n\n"},
      {"{\"x\":1}", "event: e\ndata: {\"x\":1}\n\n"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    writeSSEEvent(w, "e", c.data);
    EXPECT_EQ(w.body, c.want) << c.data;
    EXPECT_EQ(w.flushes, 1);
  }
}

}  // namespace setup_events_test
}  // namespace kavrino::runtimes
