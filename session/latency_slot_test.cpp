#include <gtest/gtest.h>

#include "internal/desktopwire/latency_trace.h"
#include "session/session.h"

namespace kavrino::session {
namespace latency_slot_test {

// A turn that ends after a newer turn of the same chat attached its trace leaves the
// newer trace in place.
TEST(LatencySlotTest, LateClearKeepsTheNewerTrace) {
  ClaudeSession s;
  desktopwire::InferenceRequest req;
  auto older = desktopwire::newRequestLatencyTrace({}, nullptr, req);
  auto newer = desktopwire::newRequestLatencyTrace({}, nullptr, req);
  EXPECT_EQ(s.getActiveLatencyTrace(), nullptr);
  s.setActiveLatencyTrace(older);
  s.setActiveLatencyTrace(newer);
  s.clearActiveLatencyTrace(older);
  EXPECT_EQ(s.getActiveLatencyTrace(), newer);
  s.clearActiveLatencyTrace(newer);
  EXPECT_EQ(s.getActiveLatencyTrace(), nullptr);
}

}  // namespace
}  // namespace kavrino::session
