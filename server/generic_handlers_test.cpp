/*
 * Runs the HTTP handlers behind real servers on the loopback address and checks status, headers
 * and body as a client sees them. Served owns a server and its thread, and call sends one request
 * and waits for the answer. The tests steer the handlers through process-wide state, namely the
 * hook table and the variables KAVRINO_EDGE_URL and TMPDIR, which they save first and put back at
 * the end. Because that state is shared, tests that change it must not run at the same time in one
 * process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "server/handlers.h"
#include "server/hooks.h"
#include "server/routes.h"

namespace kavrino::server {
namespace generic_handlers_test {

namespace fs = std::filesystem;

class Served {
 public:
  explicit Served(base::net::Handler h) {
    // Port "0" lets the system pick a free port, which url() then reads back from the server.
    server_ = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread_ = std::thread([this, h] { (void)server_->serve(h); });
  }
  ~Served() {
    // Closing comes before joining: serve() runs on that thread, and join would wait for as long
    // as it keeps running.
    server_->close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }

 private:
  std::unique_ptr<base::net::HttpServer> server_;
  std::thread thread_;
};

base::net::ClientResponse call(const std::string& method, const std::string& url, const std::string& body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  for (auto& [k, v] : headers) req.headers.set(k, v);
  req.timeout = std::chrono::seconds(10);
  auto resp = base::net::fetch(req);
  // A failed fetch is recorded without stopping the test. The caller then gets an empty response,
  // so its own checks fail too instead of reading a missing value.
  EXPECT_TRUE(resp) << resp.error().text();
  return resp ? *resp : base::net::ClientResponse{};
}

TEST(EdgeEventsSubscribe, StartsTheBridgeWithTheTrimmedKey) {
  std::vector<std::string> keys;
  auto saved = hooks().ensureEventBridge;
  hooks().ensureEventBridge = [&](const std::string& k) { keys.push_back(k); };
  Served s(handleEdgeEventsSubscribe);
  // Only the first case reaches the hook. Three blanks trim to an empty key and count as missing,
  // the number 5 is refused for its type, and GET is refused before the body is read.
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"POST", R"({"api_key":"  kavrino_k1  "})", 200, "{\"success\":true}\n"},
      {"POST", R"({"api_key":"   "})", 400, "Missing api_key\n"},
      {"POST", R"({})", 400, "Missing api_key\n"},
      {"POST", R"({"api_key":5})", 400, "Invalid JSON\n"},
      {"POST", "nope", 400, "Invalid JSON\n"},
      {"GET", "", 405, "Method not allowed\n"},
  };
  for (const auto& [method, body, status, want] : cases) {
    auto resp = call(method, s.url("/edge-events/subscribe"), body);
    EXPECT_EQ(resp.status, status) << body;
    EXPECT_EQ(resp.body, want) << body;
  }
  // One entry after six requests shows that none of the refused ones started a bridge.
  EXPECT_EQ(keys, std::vector<std::string>{"kavrino_k1"});
  hooks().ensureEventBridge = saved;
}

TEST(OpenScript, RelaysToTheServiceAndReportsItsAnswer) {
  std::string seenPath, seenBody;
  int serviceStatus = 200;
  std::string serviceBody = R"({"success":true,"message":"opened"})";
  // Declared after the strings it captures by reference, so it is destroyed first and its thread
  // has ended before they go. Changing the status and body between posts works because each post
  // waits for its answer.
  Served service([&](base::net::ResponseWriter& w, base::net::Request& r) {
    seenPath = r.target;
    seenBody = *r.readBody(1 << 20);
    w.writeHeader(serviceStatus);
    w.write(serviceBody);
  });
  auto savedEdge = base::env::lookup("KAVRINO_EDGE_URL");
  base::env::set("KAVRINO_EDGE_URL", service.url("/edge"));
  Served s(handleOpenScript);
  auto post = [&](const std::string& body) { return call("POST", s.url("/open-script"), body); };

  auto ok = post(R"({"path":"Workspace.Script","api_key":"plain key/x","start_line":3,"end_line":9})");
  EXPECT_EQ(ok.status, 200);
  // The service sent no "error", so the handler's default of an empty string shows up in the
  // reply.
  EXPECT_EQ(ok.body, "{\"success\":true,\"message\":\"opened\",\"error\":\"\"}\n");
  // The key travels as one escaped path segment.
  EXPECT_EQ(seenPath, "/edge/open-script/plain%20key%2Fx");
  // The body carries the path and the two line numbers but not the key, which travels in the URL
  // alone.
  EXPECT_EQ(seenBody, R"({"end_line":9,"path":"Workspace.Script","start_line":3})");

  // The handler goes by the service's JSON and not by its status, so the message sent with a 500
  // still gets through.
  serviceStatus = 500;
  serviceBody = R"({"success":false,"error":"no studio"})";
  EXPECT_EQ(post(R"({"path":"p","api_key":"k"})").body, "{\"success\":false,\"message\":\"\",\"error\":\"no studio\"}\n");
  serviceBody = "<html>";
  EXPECT_EQ(post(R"({"path":"p","api_key":"k"})").body, "{\"success\":false,\"error\":\"Failed to parse edge response\"}\n");
  EXPECT_EQ(post(R"({"path":"p"})").body, "{\"success\":false,\"error\":\"Missing path or api_key\"}\n");
  EXPECT_EQ(post(R"({"path":1,"api_key":"k"})").body, "{\"success\":false,\"error\":\"Invalid request body\"}\n");

  // Nothing is expected to listen on this port, so the fetch fails. Only the fixed start of the
  // message is compared, as the rest is the transport's own wording.
  base::env::set("KAVRINO_EDGE_URL", "http://127.0.0.1:1/edge");
  auto down = post(R"({"path":"p","api_key":"k"})");
  EXPECT_NE(down.body.find("Failed to contact edge server: "), std::string::npos) << down.body;
  // A variable that was not set before is removed again, since setting it to an empty string would
  // not be the same state.
  if (savedEdge) base::env::set("KAVRINO_EDGE_URL", *savedEdge); else base::env::unset("KAVRINO_EDGE_URL");
}

// Gives each test a temporary folder of its own and points TMPDIR at it, because the image check
// accepts paths below the temporary folder. The run folder is named in capitals on purpose: its
// prefix is compared in lower case. TearDown restores TMPDIR and deletes the folder.
class PlaytestImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/playtest-img-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    saved_ = base::env::lookup("TMPDIR");
    base::env::set("TMPDIR", tmp_);
    run_ = tmp_ + "/KAVRINO-RUN-1";
    fs::create_directories(run_ + "/deeper");
    std::ofstream(run_ + "/shot.gif") << "GIF89a-0123456789";
  }
  void TearDown() override {
    if (saved_) base::env::set("TMPDIR", *saved_); else base::env::unset("TMPDIR");
    fs::remove_all(tmp_);
  }
  std::string tmp_, run_;
  std::optional<std::string> saved_;
};

TEST_F(PlaytestImageTest, AllowedPaths) {
  // The check works on the path's text, so a.PNG is allowed although no such file exists. In
  // deeper/a.png the image's direct parent is "deeper", which lacks the run prefix, and so it is
  // refused even inside a run folder.
  const std::pair<std::string, bool> cases[] = {
      {run_ + "/shot.gif", true},
      {"  " + run_ + "/a.PNG  ", true},
      {run_ + "/deeper/a.png", false},
      {run_ + "/a.txt", false},
      {"KAVRINO-RUN-1/a.png", false},
      {tmp_ + "/other/a.png", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isAllowedPlaytestImagePath(path), want) << path;
}

TEST_F(PlaytestImageTest, ServesWithRangesAndRefusesLinks) {
  fs::create_symlink(run_ + "/shot.gif", run_ + "/link.gif");
  Served s(handlePlaytestImage);
  auto get = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("GET", s.url("/playtest-image?path=" + path), "", headers);
  };
  auto full = get(run_ + "/shot.gif");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "GIF89a-0123456789");
  EXPECT_EQ(full.headers.get("Content-Type"), "image/gif");
  EXPECT_EQ(full.headers.get("Cache-Control"), "no-store");

  // "GIF89a-" fills offsets 0 to 6, so bytes 7 to 9 are "012" of 17 in total. A range starting at
  // 99 lies past the end and gives 416.
  auto part = get(run_ + "/shot.gif", {{"Range", "bytes=7-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "012");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 7-9/17");
  EXPECT_EQ(get(run_ + "/shot.gif", {{"Range", "bytes=99-"}}).status, 416);
  EXPECT_EQ(get(run_ + "/shot.gif", {{"If-Modified-Since", full.headers.get("Last-Modified")}}).status, 304);

  EXPECT_EQ(get(run_ + "/missing.png").status, 404);
  // The link's name passes the path check; opening it fails because links are not followed, which
  // is reported as 500 and not as 404.
  EXPECT_EQ(get(run_ + "/link.gif").status, 500);
  EXPECT_EQ(get(run_ + "/deeper/a.png").body, "Invalid image path\n");
  // Through the route table a HEAD is the GET without its body.
  base::net::Router mux;
  registerHTTPRoutes(mux);
  Served routed(mux.handler());
  // Called directly, handlePlaytestImage answers 405 to any method but GET, so HEAD is tested
  // through the registered routes. The length is still 17 though no body comes.
  auto head = call("HEAD", routed.url("/playtest-image?path=" + run_ + "/shot.gif"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "17");
  EXPECT_EQ(head.headers.get("Content-Type"), "image/gif");
  EXPECT_EQ(head.body, "");
}


TEST_F(PlaytestImageTest, RefusesTricksThatReachOtherFiles) {
  // Look-alikes of the temporary folder beside it, and a link from inside it to elsewhere.
  const std::string sibling = tmp_ + "x/kavrino-run-1";
  fs::create_directories(sibling);
  std::ofstream(sibling + "/shot.png") << "not yours";
  const std::string elsewhere = tmp_ + "-elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/secret.png") << "secret";
  fs::create_directory_symlink(elsewhere, tmp_ + "/kavrino-run-link");
  // Only the direct parent's name is tested, so this link passes the path check although it sits
  // under "deeper"; the refusal has to come from opening the file.
  fs::create_directory_symlink(elsewhere, run_ + "/deeper/kavrino-run-2");

  std::string upper = tmp_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, bool> allowed[] = {
      {run_ + std::string("/shot.gif\0.png", 14), false},
      {run_ + std::string("\0/../x.png", 10), false},
      {sibling + "/shot.png", false},
      {upper + "/KAVRINO-RUN-1/shot.png", false},
  };
  for (const auto& [path, want] : allowed) EXPECT_EQ(isAllowedPlaytestImagePath(path), want) << path;

  Served s(handlePlaytestImage);
  auto get = [&](const std::string& query) { return call("GET", s.url("/playtest-image?path=" + query)); };
  // A 400 means the path check refused the text, with %00 decoded to a NUL. A 500 means the name
  // was accepted but a folder link on the way was not followed.
  const std::pair<std::string, int> requests[] = {
      {run_ + "/shot.gif%00.png", 400},
      {run_ + "%00/../shot.png", 400},
      {sibling + "/shot.png", 400},
      {tmp_ + "/kavrino-run-link/secret.png", 500},
      {run_ + "/deeper/kavrino-run-2/secret.png", 500},
  };
  for (const auto& [query, status] : requests) {
    auto resp = get(query);
    EXPECT_EQ(resp.status, status) << query;
    EXPECT_EQ(resp.body.find("secret"), std::string::npos) << query;
    EXPECT_EQ(resp.body.find("not yours"), std::string::npos) << query;
  }
  // Another account's picture, in a playtest folder of its own or planted in ours, is
  // never shown to the desktop (giving files away needs root).
  if (::geteuid() == 0) {
    // One file lies in a folder that is also given away, the other in our own run folder. Both get
    // 403, because the handler compares the owner of the opened file with its own user.
    const std::string theirs[] = {tmp_ + "/kavrino-run-theirs/shot.png", run_ + "/theirs.png"};
    fs::create_directories(tmp_ + "/kavrino-run-theirs");
    ASSERT_EQ(::lchown((tmp_ + "/kavrino-run-theirs").c_str(), 65534, 65534), 0);
    for (const auto& file : theirs) {
      // The temporary stream closes at the end of this statement, so the content is on file before
      // the owner changes and the request is made.
      std::ofstream(file) << "not yours";
      ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
      auto resp = get(file);
      EXPECT_EQ(resp.status, 403) << file;
      EXPECT_EQ(resp.body.find("not yours"), std::string::npos) << file;
    }
  }
  // The real playtest image is still served, also when TMPDIR names the folder through a link.
  EXPECT_EQ(get(run_ + "/shot.gif").status, 200);
  const std::string viaLink = tmp_ + "-link";
  fs::create_directory_symlink(tmp_, viaLink);
  // The handler resolves the temporary folder itself to its real location and refuses links only
  // below it, so this path works. TearDown puts TMPDIR back.
  base::env::set("TMPDIR", viaLink);
  EXPECT_EQ(get(viaLink + "/KAVRINO-RUN-1/shot.gif").body, "GIF89a-0123456789");
  // This removes the link and not the folder it points to. The two folders after it lie beside
  // tmp_, where TearDown's cleanup does not reach.
  fs::remove(viaLink);
  fs::remove_all(tmp_ + "x");
  fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace kavrino::server
