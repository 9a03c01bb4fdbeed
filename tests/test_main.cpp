// The main of every unit test executable. After the last test it waits for the detached
// threads that tests started (a connection's task, a lookup, an engine's readers): exit
// destroys objects those threads may still use, so one still running then is a fault of
// the test or of the code, named here instead of showing as a rare sanitizer report.
#include <chrono>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  auto left = kavrino::base::waitForDetachedThreads(std::chrono::seconds(60));
  if (!left.empty()) {
    std::string names;
    for (const auto& l : left) names += (names.empty() ? "" : ", ") + l;
    std::fprintf(stderr, "detached threads still running 60 s after the last test: %s\n", names.c_str());
    return 1;
  }
  return rc;
}
