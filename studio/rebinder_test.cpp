#include "studio/rebinder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/testing_eventually.h"
#include "internal/studiomcp/records.h"
#include "platform/process_inspect.h"

namespace kavrino::studio {
namespace {

using namespace std::chrono_literals;

using base::eventually;

// Process operations that report one holder of every port; tests change who it is.
class HolderOps : public platform::processOps {
 public:
  base::Result<std::vector<std::string>> commandLine(int) const override { return std::vector<std::string>{"x"}; }
  base::Result<std::string> executablePath(int) const override {
    std::lock_guard lock(mu);
    return exe;
  }
  base::Result<std::vector<int>> listeningPIDs(const std::string&) const override {
    std::lock_guard lock(mu);
    return std::vector<int>{pid};
  }
  base::Result<std::vector<int>> pidsWithExecutable(const std::string&) const override { return std::vector<int>{}; }
  base::Result<platform::processStartMicros> startTime(int) const override {
    std::lock_guard lock(mu);
    return start;
  }
  base::Status terminate(int, platform::processStartMicros, std::chrono::milliseconds) const override {
    ADD_FAILURE() << "the holder was signalled";
    return base::fail("no");
  }
  base::Result<std::vector<std::string>> environment(int) const override { return std::vector<std::string>{}; }

  void set(std::string e, int p, platform::processStartMicros s) {
    std::lock_guard lock(mu);
    exe = std::move(e);
    pid = p;
    start = s;
  }

 private:
  mutable std::mutex mu;
  std::string exe = "/opt/tools/holder";
  int pid = 4242;
  platform::processStartMicros start = 7;
};

// A listening socket on a kernel port, closed on demand.
struct PortHolder {
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~PortHolder() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  std::string port;
};

TEST(ConfiguredServer, NamesTheFirstEnabledStudioMCPLaunch) {
  std::vector<UserMCPServer> servers = {
      {"off", false, "", "", "C:\\Roblox\\StudioMCP.exe", {}},
      {"web", true, "http", "", "studiomcp", {}},
      {"preset", true, "", "roblox", "studiomcp", {}},
      {"other", true, "stdio", "", "node", {"server.js"}},
      {"bat", true, "", "", "cmd", {"/c", "C:\\Users\\me\\Roblox\\mcp.bat"}},
      {"later", true, "", "", "/Applications/StudioMCP", {}},
  };
  EXPECT_EQ(configuredRobloxStudioMCPServer(servers), "bat");
  EXPECT_EQ(configuredRobloxStudioMCPServer({servers[0], servers[1], servers[2], servers[3]}), "");
  EXPECT_TRUE(isRobloxStudioMCPLaunch("C:\\Program Files\\Roblox\\StudioMCP.exe"));
  EXPECT_FALSE(isRobloxStudioMCPLaunch("C:/tools/mcp.bat"));
  EXPECT_EQ(executableImageName(" \"C:\\Program Files\\node.exe\" "), "node.exe");
  EXPECT_EQ(executableImageName("/usr/bin/node"), "node");
}

// The whole life of one rebinder: the held port recorded, the holder looked up again when
// its pid is reused, the port taken once free, then shutdown. Shutdown is for good in a
// process, so this is the one test that reaches it.
TEST(Rebinder, RecordsRetriesPublishesAndShutsDown) {
  HolderOps ops;
  platform::setProcessOpsForTesting(&ops);
  base::ManualClock clock;
  base::setClockForTesting(&clock);
  PortHolder held;
  std::string addr = "127.0.0.1:" + held.port;

  startStudioProxyRebinder("127.0.0.1:", true);  // no port: nothing starts
  EXPECT_FALSE(studioProxyUnavailableRecorded());

  startStudioProxyRebinder(addr, true);
  auto record = currentStudioProxyUnavailable();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Owner, "holder");
  EXPECT_EQ(record->OwnerPID, 4242);
  EXPECT_TRUE(record->Retrying);
  auto json = toJson(*record);
  EXPECT_EQ(json["port"], held.port);
  EXPECT_FALSE(json.contains("configured_server"));
  startStudioProxyRebinder(addr, true);  // a second start changes nothing

  // The pid now names another process: looked up again at the next 60-second check.
  ops.set("/opt/tools/newcomer", 5151, 8);
  for (int i = 0; i < 62; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(eventually([] { return recordedStudioProxyOwnerPID() == 5151; }));
  EXPECT_EQ(currentStudioProxyUnavailable()->Owner, "newcomer");
  EXPECT_EQ(studiomcp::currentStudioMCPProxy(), nullptr);

  held.release();
  ASSERT_TRUE(eventually([&] {
    clock.advance(1s);
    return studiomcp::currentStudioMCPProxy() != nullptr;
  }));
  EXPECT_FALSE(studioProxyUnavailableRecorded());
  EXPECT_EQ(studiomcp::currentStudioMCPProxy()->port(), held.port);

  base::setClockForTesting(nullptr);
  platform::setProcessOpsForTesting(nullptr);
  EXPECT_TRUE(shutdownStudioMCPProxy(base::Context::withTimeout(base::Context::background(), 5s)));
}

}  // namespace
}  // namespace kavrino::studio
