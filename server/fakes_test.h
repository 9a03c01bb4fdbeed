// Test-only stand-ins shared by the port recovery, process guard and helper copy tests:
// scripted process operations, a captured log, a private folder and a health endpoint.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/net/http_server.h"
#include "platform/process_inspect.h"

namespace kavrino::server::testing_support {

struct FakeProcess {
  std::string exe;
  std::vector<std::string> args;
  std::vector<std::string> env;
  platform::processStartMicros start = 1000;
  // Each error, when set, makes only its own query fail; the other queries still return their
  // values. A test can thus hide, say, the environment of a process whose path stays readable.
  std::optional<base::Error> startError, exeError, argsError, envError;
};

// The arguments of one terminate call as received, so a test can check which start time and grace
// period were passed.
struct Termination {
  int pid;
  platform::processStartMicros expected;
  std::chrono::milliseconds grace;
};

// Processes and listeners as the test describes them; terminations are recorded.
class FakeProcessOps : public platform::processOps {
 public:
  // These public fields have no lock, unlike the recorded terminations, so set them up before
  // other threads query the fake.
  std::map<int, FakeProcess> procs;
  std::map<std::string, std::vector<int>> listeners;
  std::optional<base::Error> listenError;
  // Runs for each termination; its result is returned.
  std::function<base::Status(int pid)> onTerminate = [](int) { return base::Status(); };

  // Returns a copy made under the lock, so it can be inspected while more terminations arrive.
  std::vector<Termination> terminated() const {
    std::lock_guard lock(mu_);
    return terminated_;
  }

  base::Result<std::vector<std::string>> commandLine(int pid) const override {
    const auto& p = proc(pid);
    if (p.argsError) return base::fail(*p.argsError);
    return p.args;
  }
  base::Result<std::string> executablePath(int pid) const override {
    const auto& p = proc(pid);
    if (p.exeError) return base::fail(*p.exeError);
    return p.exe;
  }
  base::Result<std::vector<int>> listeningPIDs(const std::string& port) const override {
    // Takes precedence over listeners and applies to every port.
    if (listenError) return base::fail(*listenError);
    auto it = listeners.find(port);
    // A port without an entry is a success with an empty list, not an error.
    return it == listeners.end() ? std::vector<int>{} : it->second;
  }
  // No executable is ever found running, whatever procs holds.
  base::Result<std::vector<int>> pidsWithExecutable(const std::string&) const override { return std::vector<int>{}; }
  base::Result<platform::processStartMicros> startTime(int pid) const override {
    const auto& p = proc(pid);
    if (p.startError) return base::fail(*p.startError);
    return p.start;
  }
  base::Status terminate(int pid, platform::processStartMicros expected,
                         std::chrono::milliseconds grace) const override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the callback runs, so failed terminations are listed too. The expected
      // start time is stored but not compared with the process's own.
      terminated_.push_back({pid, expected, grace});
    }
    // Called without mu_, so the callback may call terminated(). The fake leaves procs as it is; a
    // test that wants the process gone must erase it in the callback.
    return onTerminate(pid);
  }
  base::Result<std::vector<std::string>> environment(int pid) const override {
    const auto& p = proc(pid);
    if (p.envError) return base::fail(*p.envError);
    return p.env;
  }

 private:
  // A pid missing from procs behaves like a process that has exited: each of its queries fails.
  const FakeProcess& proc(int pid) const {
    static const FakeProcess gone = [] {
      FakeProcess p;
      // The start time fails with the platform's own "gone" error, the other queries with a plain
      // one.
      p.startError = platform::errProcessGone();
      p.exeError = p.argsError = p.envError = base::Error("no such process");
      return p;
    }();
    auto it = procs.find(pid);
    return it == procs.end() ? gone : it->second;
  }
  // Mutable because terminate is const in the interface yet has to record its call.
  mutable std::mutex mu_;
  mutable std::vector<Termination> terminated_;  // guarded by mu_
};

// Installs ops as the process-wide operations for the scope.
struct ScopedProcessOps {
  // Keeps only the pointer, so ops must outlive the scope. Leaving it sets nullptr rather than the
  // earlier operations, so scopes must not be nested.
  explicit ScopedProcessOps(const platform::processOps* ops) { platform::setProcessOpsForTesting(ops); }
  ~ScopedProcessOps() { platform::setProcessOpsForTesting(nullptr); }
};

// A private folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kavrino-server-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets a test compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
// A file that cannot be opened reads as an empty string.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the logger writes to standard error during the scope.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::log::setStderrForTesting(fd_);
  }
  ~LogCapture() {
    // The logger is detached before the descriptor is closed, or it could write to a closed or
    // reused number.
    base::log::setStderrForTesting(-1);
    ::close(fd_);
  }
  // Reads the file anew on each call, so a test can poll it while the code under test is still
  // logging.
  std::string text() const { return readWhole(dir_ / "stderr"); }
  bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }

 private:
  // As a member it exists before the constructor body opens the file in it, and is removed after
  // the destructor body has closed the file.
  TempDir dir_;
  int fd_ = -1;
};

// A loopback HTTP server on a kernel port that answers every request with handler.
class FakeHTTP {
 public:
  explicit FakeHTTP(base::net::Handler handler) {
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    // The handler is copied into the thread and runs outside the test's own thread, so state it
    // shares with the test needs synchronising.
    thread_ = std::thread([this, handler] { (void)server_->serve(handler); });
  }
  ~FakeHTTP() {
    // Closing comes first because the join waits for serve to return.
    server_->close();
    thread_.join();
  }
  std::string port() const { return std::to_string(server_->port()); }
  // Lets a test take the endpoint away early; the thread is still joined by the destructor.
  void close() { server_->close(); }

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

}  // namespace kavrino::server::testing_support
