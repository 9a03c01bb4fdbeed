#include "base/log.h"
#include "base/log_batch.h"
#include "base/log_limiter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace kavrino::base {
namespace log_test {

// "2006/01/02 15:04:05 " at the start.
bool isStamped(std::string_view l) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = l[i] >= '0' && l[i] <= '9';
    if (shape[i] == 'd' ? !digit : l[i] != shape[i]) return false;
  }
  return true;
}

// Sends standard error of the logger to a temporary file for the test's lifetime.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fd_ = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    log::setStderrForTesting(fd_);
  }
  void TearDown() override {
    log::setStderrForTesting(-1);
    log::setFileOutput(-1);
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::string text = read(name);
    for (auto part : split(text, '\n')) out.emplace_back(part);
    return out;
  }

  std::filesystem::path dir_;
  int fd_ = -1;
};

TEST_F(LogTest, LineFormatAndSourcePositions) {
  KLOG("hello {} {}", "world", 42);
  KLOG("ends with newline\n");  // one line feed, not two
  log::enableSourcePositions();
  int line = __LINE__ + 1;
  KLOG("with position");

  auto got = lines("stderr");
  ASSERT_EQ(got.size(), 4u) << read("stderr");  // three lines and the empty tail
  // Positions may already be on when this test is repeated in one process.
  EXPECT_TRUE(isStamped(got[0])) << got[0];
  EXPECT_TRUE(endsWith(got[0], " hello world 42")) << got[0];
  EXPECT_TRUE(endsWith(got[1], " ends with newline")) << got[1];
  EXPECT_TRUE(isStamped(got[2])) << got[2];
  EXPECT_EQ(got[2].substr(20), "log_test.cpp:" + std::to_string(line) + ": with position");
  EXPECT_EQ(got[3], "");
}

// A batch's lines reach standard error and the debug log only at flush (or when the batch
// ends), in order, each a whole stamped line, without mixing with a line logged meanwhile.
TEST_F(LogTest, BatchWritesItsLinesTogetherAtFlush) {
  int fileFd = ::open((dir_ / "debug.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fileFd, 0);
  log::setFileOutput(fileFd);
  {
    log::Batch batch;
    KLOG_BATCH(batch, "first {}", 1);
    KLOG_BATCH(batch, "second\n");
    EXPECT_EQ(batch.lines(), 2u);
    EXPECT_EQ(read("stderr"), "");
    KLOG("direct");
    batch.flush();
    EXPECT_EQ(batch.lines(), 0u);
    KLOG_BATCH(batch, "third");
  }
  for (const std::string name : {"stderr", "debug.log"}) {
    auto got = lines(name);
    ASSERT_EQ(got.size(), 5u) << read(name);
    const char* want[] = {" direct", " first 1", " second", " third"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(isStamped(got[i])) << got[i];
      EXPECT_TRUE(endsWith(got[i], want[i])) << name << ": " << got[i];
    }
  }
}

TEST_F(LogTest, FileOutputGetsSameLinesAndStdoutDoesNot) {
  int fileFd = ::open((dir_ / "debug.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fileFd, 0);
  log::setFileOutput(fileFd);
  KLOG("to both");
  log::setFileOutput(-1);  // closes fileFd
  KLOG("stderr only");
  EXPECT_EQ(::fcntl(fileFd, F_GETFD), -1);  // closed by the logger

  std::string debug = read("debug.log");
  std::string err = read("stderr");
  EXPECT_NE(debug.find("to both\n"), std::string::npos);
  EXPECT_EQ(debug.find("stderr only"), std::string::npos);
  EXPECT_NE(err.find("to both\n"), std::string::npos);
  EXPECT_NE(err.find("stderr only\n"), std::string::npos);
}

TEST_F(LogTest, TheDebugLogRotatesWhileRunning) {
  auto open = [this](const std::string& name) {
    return ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  };
  int reopens = 0;
  bool failNext = false;
  log::setFileOutput(open("log-0"));
  log::setFileRotation(1000, [&]() -> int {
    if (failNext) {
      failNext = false;
      return -1;
    }
    return open("log-" + std::to_string(++reopens));
  });
  // Lines of about 420 bytes: the third one takes a file past the limit.
  const std::string line(400, 'x');
  for (int i = 0; i < 3; ++i) KLOG("{}", line);
  EXPECT_EQ(reopens, 1);
  KLOG("{}", "after the rotation");
  // A reopen that fails keeps the current file and is tried again after another limit.
  failNext = true;
  for (int i = 0; i < 3; ++i) KLOG("{}", line);
  EXPECT_EQ(reopens, 1);
  for (int i = 0; i < 3; ++i) KLOG("{}", line);
  EXPECT_EQ(reopens, 2);
  KLOG("{}", "in the third file");
  log::setFileRotation(0, nullptr);
  log::setFileOutput(-1);

  EXPECT_EQ(lines("log-0").size(), 4u);  // three lines and the empty tail
  EXPECT_EQ(lines("log-1").size(), 8u);
  EXPECT_NE(read("log-1").find("after the rotation"), std::string::npos);
  EXPECT_NE(read("log-2").find("in the third file"), std::string::npos);
}

// A request-caused line is written once per key, and a line held back is never built.
TEST_F(LogTest, RequestCausedLinesOncePerKey) {
  const std::string key = "log_test once " + std::to_string(::getpid());
  int built = 0;
  auto line = [&] {
    ++built;
    return std::string("caused by a request");
  };
  logRequestCaused(key, line);
  logRequestCaused(key, line);
  logRequestCaused(key + " other", [] { return std::string("another kind"); });
  auto got = lines("stderr");
  ASSERT_EQ(got.size(), 3u) << read("stderr");
  EXPECT_TRUE(endsWith(got[0], " caused by a request")) << got[0];
  EXPECT_TRUE(endsWith(got[1], " another kind")) << got[1];
  EXPECT_EQ(built, 1);
}

TEST_F(LogTest, TraceArgumentsNotEvaluatedWhenOff) {
  bool was = log::traceEnabled();
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  log::setTraceEnabledForTesting(false);
  KTRACE("off {}", touch());
  log::setTraceEnabledForTesting(true);
  KTRACE("on {}", touch());
  log::setTraceEnabledForTesting(was);
  EXPECT_EQ(evaluated, 1);
  std::string err = read("stderr");
  EXPECT_EQ(err.find("off"), std::string::npos);
  EXPECT_NE(err.find("[TRACE] on 1\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8, kLines = 200;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) KLOG("t{} i{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  auto got = lines("stderr");
  ASSERT_EQ(got.size(), size_t{kThreads * kLines + 1});
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    const std::string& l = got[i];
    size_t tag = l.find(" t");
    ASSERT_NE(tag, std::string::npos) << l;
    ASSERT_EQ(l.find_last_not_of('p'), l.size() - payload.size() - 1) << l;  // one whole payload at the end
    seen.insert(l.substr(tag + 1, l.size() - payload.size() - tag - 2));
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});  // every line arrived once
}

}  // namespace
}  // namespace kavrino::base
