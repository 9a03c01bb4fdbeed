/*
 * Runs the storage routes behind a real HTTP server on loopback and checks the replies by status
 * and, in many places, byte for byte. The fixture starts a server for each test, and call() posts
 * one body to one route. Tests also read and write files in the fixture's folder, which is how
 * damage and hand edits are staged. The root travels through a process-wide environment variable,
 * so these tests must not run side by side in one process.
 */
#include "storage/routes.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "storage/json_scan.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace routes_test {

using testing::TempDir;
using testing::writeText;

const char* const kRoutes[] = {"load", "commit", "recover", "list-backups", "delete", "sweep"};

// The storage routes on a loopback port, with KAVRINO_USERDATA pointing at a fresh folder.
class StorageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::env::set("KAVRINO_USERDATA", dir.path());
    registerStorageRoutes(mux);
    server = std::move(*base::net::HttpServer::listen("127.0.0.1", "0"));
    thread = std::thread([this] { (void)server->serve(mux.handler()); });
  }
  // The order matters: join() waits for serve() to return, which close() brings about, and the
  // variable goes last, when the serving thread has ended. Leaving the thread unjoined would end
  // the process, as a joinable std::thread calls std::terminate when destroyed.
  void TearDown() override {
    server->close();
    thread.join();
    base::env::unset("KAVRINO_USERDATA");
  }

  // A transport failure is recorded without stopping the test, and the caller gets a default
  // response. An error status such as 400 is still a response and is left to the caller to check.
  base::net::ClientResponse call(const std::string& route, const std::string& body, const std::string& method = "POST") {
    base::net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/storage/v1/" + route;
    req.body = body;
    req.timeout = std::chrono::seconds(60);
    auto res = base::net::fetch(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    return res ? *res : base::net::ClientResponse{};
  }
  base::Json json(const base::net::ClientResponse& res) {
    auto j = base::parseJson(res.body);
    EXPECT_TRUE(j) << res.body;
    return j ? *j : base::Json();
  }

  TempDir dir;
  base::net::Router mux;
  std::unique_ptr<base::net::HttpServer> server;
  std::thread thread;
};

TEST_F(StorageRoutesTest, PostOnlyAndUnavailableWithoutARoot) {
  // Removing the variable after the server has started shows that the root is looked up per
  // request. The GETs get 405 even so, since the method is judged first.
  base::env::unset("KAVRINO_USERDATA");
  for (const char* route : kRoutes) {
    auto get = call(route, "", "GET");
    EXPECT_EQ(get.status, 405) << route;
    EXPECT_EQ(get.body, "Method not allowed\n");
    auto post = call(route, R"({"kind":"settings"})");
    EXPECT_EQ(post.status, 503) << route;
    auto j = json(post);
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["code"], "STORAGE_UNAVAILABLE");
    EXPECT_EQ(j["error"], "KAVRINO_USERDATA is not set");
  }
  EXPECT_EQ(json(call("sweep", ""))["swept"], 0);
  base::env::set("KAVRINO_USERDATA", dir.path());
  EXPECT_EQ(call("load", R"({"kind":"settings"})").status, 200);
}

TEST_F(StorageRoutesTest, BodiesThatCannotBeDecoded) {
  for (const char* route : {"load", "commit", "recover", "list-backups", "delete"}) {
    auto res = call(route, "");
    EXPECT_EQ(res.status, 400) << route;
    EXPECT_EQ(json(res)["code"], "STORAGE_INVALID_REQUEST") << route;
  }
  // Each body is paired with its exact error text. After a complete first value, a second complete
  // value is reported as "multiple values", while text that is no value or is cut off is "invalid
  // trailing JSON"; faults inside the first value give "invalid JSON".
  const std::pair<std::string, std::string> commits[] = {
      {R"({"kind":"settings"} {"kind":"settings"})", "invalid JSON: multiple values in request body"},
      {R"({"kind":"settings"} xyz)", "invalid trailing JSON: invalid character 'x' looking for beginning of value"},
      {R"({"kind":"settings"} {)", "invalid trailing JSON: unexpected EOF"},
      {R"({"kind":"settings")", "invalid JSON: unexpected EOF"},
      {R"({"kind":"settings","expected_revision":-1})",
       "invalid JSON: cannot unmarshal number -1 into field expected_revision of type uint64"},
      {R"({"kind":"settings","expected_revision":1.5})",
       "invalid JSON: cannot unmarshal number 1.5 into field expected_revision of type uint64"},
      {R"({"kind":"settings","expected_revision":"3"})",
       "invalid JSON: cannot unmarshal string into field expected_revision of type uint64"},
      {R"({"kind":7})", "invalid JSON: cannot unmarshal number into field kind of type string"},
      {R"([])", "invalid JSON: cannot unmarshal array into a storage request"},
  };
  for (const auto& [body, error] : commits) {
    auto res = call("commit", body);
    EXPECT_EQ(res.status, 400) << body;
    auto j = json(res);
    EXPECT_EQ(j["code"], "STORAGE_INVALID_REQUEST") << body;
    EXPECT_EQ(j["error"], error) << body;
  }
  // The same kind of input as the first commit case gets another message on load, whose decoder
  // takes exactly one value and objects to the first character after it.
  auto trailing = call("load", R"({"kind":"settings"} {})");
  EXPECT_EQ(json(trailing)["error"], "invalid JSON: invalid character '{' after top-level value");

  // Null is an empty request: its kind is then refused as a target.
  auto empty = json(call("load", "null"));
  EXPECT_EQ(empty["code"], "STORAGE_INVALID_TARGET");
  EXPECT_EQ(empty["error"], "unsupported storage kind \"\"");
}

TEST_F(StorageRoutesTest, RequestBodiesAreCapped) {
  std::string exact = R"({"kind":"settings"})";
  // White space after the value is allowed but still counts: the padding brings the body to
  // exactly 16 << 20 = 16777216 bytes, which passes, and one more space is refused.
  exact.resize(kStorageRequestBodyLimit, ' ');
  EXPECT_EQ(call("load", exact).status, 200);
  auto over = call("load", exact + " ");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json(over)["code"], "STORAGE_INVALID_REQUEST");
  EXPECT_EQ(json(over)["error"], "request body exceeds 16777216 bytes");

  std::string commit = R"({"kind":"settings","expected_revision":0,"content":{"storageRevision":1}})";
  // One byte over 64 << 20 = 67108864; the JSON in front is a valid first commit, so only its size
  // is refused.
  commit.resize(kStorageCommitBodyLimit + 1, ' ');
  auto big = call("commit", commit);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(json(big)["error"], "request body exceeds 67108864 bytes");
}

TEST_F(StorageRoutesTest, CommitAndLoadKeepTheDocumentsOwnText) {
  // Parsing into a double would lose digits of the 30-digit number and the trailing zero of 1.50,
  // so this content shows whether the text was ever rebuilt from parsed values. The inner spaces
  // do the same for the layout.
  const std::string content = R"({ "id": "c1", "storageRevision": 2, "n": 1.50, "big": 123456789012345678901234567890, "t": "<b>&" })";
  // The chat id is sent as " c1": the reply repeats it with its space, while the file is named
  // after the trimmed id.
  auto res = call("commit", R"({"kind":"chat","project_id":"p1","chat_id":" c1","expected_revision":0,"content":)" +
                                content + "}\n  ");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"success":true,"status":"healthy","kind":"chat","project_id":"p1","chat_id":" c1","revision":2})"
                      "\n");
  EXPECT_EQ(testing::readText(dir / "projects/p1/chats/c1.json"), content);

  auto load = call("load", R"({"kind":"chat","project_id":"p1","chat_id":"c1"})");
  EXPECT_EQ(load.body,
            R"({"success":true,"status":"healthy","kind":"chat","project_id":"p1","chat_id":"c1","revision":2,)"
            R"("content":{"id":"c1","storageRevision":2,"n":1.50,"big":123456789012345678901234567890,"t":"\u003cb\u003e\u0026"}})"
            "\n");

  ASSERT_EQ(call("commit", R"({"kind":"settings","expected_revision":0,"content":{"storageRevision":0}})").status, 400);
  // Null counts as a missing expected_revision, so the error asks for one instead of naming a
  // wrong type.
  auto nullRevision = call("commit", R"({"kind":"settings","expected_revision":null,"content":{"storageRevision":1}})");
  EXPECT_EQ(nullRevision.status, 400);
  EXPECT_EQ(json(nullRevision)["code"], "STORAGE_REVISION_REQUIRED");
  // Written past the routes, this file has no storageRevision. It still loads, as revision 0,
  // which the reply leaves out.
  writeText(dir / "settings.json", R"({"theme":"dark"})");
  auto zero = json(call("load", R"({"kind":"settings"})"));
  EXPECT_FALSE(zero.contains("revision"));
  EXPECT_TRUE(zero["content"].is_object());
}

// A chat of many reply pieces, laid out with white space and with characters the reply
// escapes.
std::string largeChat(uint64_t revision) {
  std::string doc = "{\n  \"id\": \"c1\",\n  \"storageRevision\": " + std::to_string(revision) + ",\n  \"messages\": [";
  // The filler alone is 4000 * 150 = 600000 bytes, and the rest of each message takes the compact
  // form past the 3 << 18 = 786432 bytes asserted below. The text includes U+2028 and a lone 0xff
  // byte, which is not valid UTF-8.
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) doc += ',';
    doc += "\n    { \"role\": \"assistant\", \"text\": \"line " + std::to_string(i) +
           " <b>&</b> caf\xc3\xa9 \xe2\x80\xa8 \\\"q\\\" \\u0041 \xff " + std::string(150, 'x') + "\" }";
  }
  return doc + "\n  ]\n}\n";
}

TEST_F(StorageRoutesTest, ALargeChatLoadsAsTheSameTextAsASmallOne) {
  const std::string one = largeChat(1), two = largeChat(2);
  std::string compactOne, compactTwo;
  // The expected content comes from compacting the whole document in one go, so a reply sent in
  // pieces must join to the same bytes.
  appendCompactJson(compactOne, one);
  appendCompactJson(compactTwo, two);
  ASSERT_GT(compactTwo.size(), 3u << 18);
  const std::string echo = R"("kind":"chat","project_id":"p1","chat_id":"c1")";
  const std::string target = "{" + echo + "}";
  ASSERT_EQ(call("commit", "{" + echo + R"(,"expected_revision":0,"content":)" + one + "}").status, 200);
  // The second commit is what leaves revision 1 behind as a backup, which the load of the damaged
  // file falls back to.
  ASSERT_EQ(call("commit", "{" + echo + R"(,"expected_revision":1,"content":)" + two + "}").status, 200);

  auto healthy = call("load", target);
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, R"({"success":true,"status":"healthy",)" + echo + R"(,"revision":2,"content":)" + compactTwo + "}\n");

  // Members after the content: a damaged file comes back from its backup.
  writeText(dir / "projects/p1/chats/c1.json", "[garbage");
  auto recovered = call("load", target);
  EXPECT_EQ(recovered.status, 200);
  auto j = json(recovered);
  std::string backup, quarantine;
  // The backup and quarantine paths are not known in advance, so they are taken from the reply and
  // escaped again to compare the whole body.
  appendJsonString(backup, j.value("backup", ""));
  appendJsonString(quarantine, j.value("quarantine", ""));
  EXPECT_EQ(recovered.body, R"({"success":true,"status":"corrupt",)" + echo + R"(,"revision":1,"content":)" + compactOne +
                                R"(,"recovered":true,"backup":)" + backup + R"(,"quarantine":)" + quarantine + "}\n");
}

// A large chat already in the reply's form goes out as stored; after a hand edit that
// keeps it valid, as the edited text; one that quotes code, with <, > and & escaped.
TEST_F(StorageRoutesTest, ALargeCompactChatLoadsAsItsOwnText) {
  std::string doc = R"({"id":"c1","storageRevision":1,"messages":[)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) doc += ',';
    doc += R"({"text":"line )" + std::to_string(i) + " " + std::string(200, 'x') + "\"}";
  }
  doc += "]}";
  std::string compact;
  appendCompactJson(compact, doc);
  // If compaction changed this document, the test would no longer cover content that is sent as
  // stored.
  ASSERT_EQ(compact, doc);
  ASSERT_GT(doc.size(), 3u << 18);
  const std::string echo = R"("kind":"chat","project_id":"p1","chat_id":"c1")";
  ASSERT_EQ(call("commit", "{" + echo + R"(,"expected_revision":0,"content":)" + doc + "}").status, 200);
  auto load = call("load", "{" + echo + "}");
  EXPECT_EQ(load.status, 200);
  EXPECT_EQ(load.body, R"({"success":true,"status":"healthy",)" + echo + R"(,"revision":1,"content":)" + doc + "}\n");

  std::string edited = doc;
  edited.replace(edited.find("line 7 "), 7, "line <7>");
  writeText(dir / "projects/p1/chats/c1.json", edited);
  std::string editedCompact;
  appendCompactJson(editedCompact, edited);
  EXPECT_NE(editedCompact, edited);
  auto again = call("load", "{" + echo + "}");
  EXPECT_EQ(again.body, R"({"success":true,"status":"healthy",)" + echo + R"(,"revision":1,"content":)" + editedCompact + "}\n");

  // Compact but quoting code: only <, > and & change on the way out.
  std::string code = R"({"id":"c1","storageRevision":2,"messages":[)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) code += ',';
    code += R"({"text":"if (a < b && c > d) { return <div/>; } )" + std::to_string(i) + " caf\xc3\xa9 \\u0026\"}";
  }
  code += "]}";
  std::string codeCompact;
  appendCompactJson(codeCompact, code);
  ASSERT_TRUE(compactJsonForm(code).escapesOnly);
  // The hand edit left storageRevision at 1, so a commit that expects 1 still fits the file on
  // disk.
  ASSERT_EQ(call("commit", "{" + echo + R"(,"expected_revision":1,"content":)" + code + "}").status, 200);
  auto quoted = call("load", "{" + echo + "}");
  EXPECT_EQ(quoted.body, R"({"success":true,"status":"healthy",)" + echo + R"(,"revision":2,"content":)" + codeCompact + "}\n");
}

TEST_F(StorageRoutesTest, ListBackupsDeleteAndSweep) {
  auto none = call("list-backups", R"({"kind":"settings"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"success\":true,\"backups\":[]}\n");
  auto bad = call("list-backups", R"({"kind":"chat","project_id":"p","chat_id":"a|b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json(bad)["code"], "STORAGE_INVALID_TARGET");
  EXPECT_EQ(json(bad)["error"], "invalid chat_id");

  // The first commit replaces nothing and leaves no backup; the second keeps revision 1, hence
  // exactly one entry.
  ASSERT_EQ(call("commit", R"({"kind":"settings","expected_revision":0,"content":{"storageRevision":1}})").status, 200);
  ASSERT_EQ(call("commit", R"({"kind":"settings","expected_revision":1,"content":{"storageRevision":2}})").status, 200);
  auto one = json(call("list-backups", R"({"kind":"settings"})"));
  ASSERT_EQ(one["backups"].size(), 1u);
  EXPECT_TRUE(one["backups"][0].get<std::string>().starts_with(dir.path() + "/settings.json.backups/00000000000000000001-"));

  auto refused = call("delete", R"({"kind":"manifest"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"success":false,"kind":"manifest","error":"storage kind \"manifest\" cannot be deleted","code":"STORAGE_DELETE_UNSUPPORTED"})"
            "\n");
  // Deleting a chat that was never stored succeeds, with "missing" as its status.
  auto deleted = call("delete", R"({"kind":"chat","project_id":"p","chat_id":"c"})");
  EXPECT_EQ(deleted.body, R"({"success":true,"status":"missing","kind":"chat","project_id":"p","chat_id":"c","deleted":true})"
                          "\n");

  // With no manifest in the folder the sweep examines nothing, gives the reason in "skipped" and
  // still counts as a success.
  auto sweep = call("sweep", "");
  EXPECT_EQ(sweep.status, 200);
  EXPECT_EQ(sweep.body, "{\"success\":true,\"swept\":0,\"examined\":0,\"skipped\":\"manifest_unavailable\"}\n");
}

}  // namespace
}  // namespace kavrino::storage
