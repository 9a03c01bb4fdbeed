/*
 * Checks how a project folder and single files become blobs with a hash and optional content, and
 * how a snapshot of them is posted to a sync endpoint. The collection tests build a small tree in
 * a temporary folder and compare the counts, omission reasons and warnings that come back. The
 * posting tests run a loopback server whose handler keeps what it received, so the request can be
 * compared with what the caller is told. The fixture redirects the environment before each of its
 * tests, because the transcript lookup and the endpoint address both depend on it. The content
 * check and the request decoding need no fixture.
 */
#include "storage/chat_sync_push.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/net/loopback_fakes_test.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/testing_deep_tree.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace chat_sync_push_test {

using base::Json;
using storage::testing::TempDir;
using storage::testing::writeText;

// Expected digests are computed here from the literal bytes, so a blob's sha256 is compared with
// the test's own input and not with the content the blob reports.
std::string sha256Hex(std::string_view s) { return base::hexEncode(base::sha256(s)); }

// Returns null when no entry has that path. The pointer refers to an element inside files, so the
// array must outlive it and must not grow while it is in use.
const Json* blobAt(const Json& files, const std::string& path) {
  for (const auto& f : files) {
    if (f["path"] == path) return &f;
  }
  return nullptr;
}

// A private HOME and CODEX_HOME so no real transcript is ever found.
class ChatSyncPushTest : public ::testing::Test {
 protected:
  // The two unset calls matter as much as the set ones: a CLAUDE_CONFIG_DIR or
  // KAVRINO_CHAT_SYNC_URL inherited from the shell would change which transcripts are found or
  // where a push goes. Only the project folder is created; home and codex are just names until
  // something writes below them.
  void SetUp() override {
    env.set("HOME", dir / "home");
    env.set("CODEX_HOME", dir / "codex");
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("KAVRINO_CHAT_SYNC_URL");
    std::filesystem::create_directories(project());
  }
  std::string project() const { return dir / "project"; }

  TempDir dir;
  // Declared after dir, so it is destroyed before dir is.
  storage::testing::ScopedEnv env;
};

TEST(ChatSyncContent, TextOrBase64) {
  // Content is text only if it is complete UTF-8 without a NUL byte. In the last case \xe2\x82 is
  // the first two bytes of a three-byte character, so a character cut off at the end makes the
  // whole content binary. Empty content counts as text.
  struct Case {
    std::string bytes;
    bool text;
  } cases[] = {
      {"", true},
      {"plain\n", true},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xae", true},
      {std::string("a\0b", 3), false},
      {"\xff\xfe", false},
      {"cut \xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeText(c.bytes), c.text) << base::hexEncode(c.bytes);

  chatSyncFileBlob blob;
  // The explicit length 3 is needed because the data starts with a NUL, which would end a plain C
  // string at once. The bytes 00 01 02 split into the 6-bit groups 0, 0, 4, 2, which base64 writes
  // as AAEC. The hash covers the raw bytes, not the encoded form.
  fillBlobContent(blob, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(blob.encoding, "base64");
  EXPECT_EQ(blob.content, "AAEC");
  EXPECT_EQ(blob.sha256, sha256Hex(std::string("\x00\x01\x02", 3)));
}

// One tree with every kind of entry the walk must tell apart.
TEST_F(ChatSyncPushTest, ProjectWalkCountsReasonsAndWarnings) {
  // The regular files that count carry sizes chosen around a file cap of 16 and a total budget of
  // 40. The two files in .git and node_modules must leave no trace in the list, the counts or the
  // warnings, whereas the link and the pipe must each leave a warning. The plain file named bin
  // must be kept.
  const std::string p = project();
  writeText(p + "/.git/HEAD", "ref\n");
  writeText(p + "/src/node_modules/deep/a/b/c.js", "x");
  writeText(p + "/src/main.lua", "print('hi')\n");
  writeText(p + "/bin", "bin file\n");
  writeText(p + "/empty.txt", "");
  writeText(p + "/image.bin", std::string("\x89PNG\0\x01", 6));
  writeText(p + "/at-cap.txt", std::string(16, 'a'));
  writeText(p + "/over-cap.txt", std::string(17, 'b'));
  writeText(p + "/z-budget.txt", std::string(9, 'z'));
  writeText(dir / "outside/secret.txt", "secret\n");
  std::filesystem::create_directory_symlink(dir / "outside", p + "/linked");
  ASSERT_EQ(::mkfifo((p + "/pipe").c_str(), 0600), 0);

  std::vector<std::string> warnings;
  // The budget of 40 goes in walk order: at-cap 16, bin 9, empty 0, image 6, main.lua
  // would make 43, z-budget fills it to exactly 40.
  auto section = collectProjectFiles(nullptr, p, 16, 40, warnings);
  ASSERT_TRUE(section.has_value()) << section.error().text();
  // The blobs are copied into JSON objects so that blobAt can find them by path, whatever their
  // position in the section.
  Json files = Json::array();
  for (const auto& f : section->files) {
    Json j{{"path", f.path}, {"sha256", f.sha256}, {"encoding", f.encoding}, {"content", f.content},
           {"reason", f.content_omitted_reason}, {"size", f.size}};
    files.push_back(j);
  }
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f["path"]);
  // The order is part of the result, since the budget is spent in this order. Files whose content
  // was left out are still listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"at-cap.txt", "bin", "empty.txt", "image.bin", "over-cap.txt",
                                             "src/main.lua", "z-budget.txt"}));
  // Seven files are listed: five with content and two without, over-cap.txt for its size and
  // src/main.lua for the budget. The included bytes are 16 + 9 + 0 + 6 + 9 = 40, so reaching the
  // budget exactly is allowed.
  EXPECT_EQ(section->total_files, 7);
  EXPECT_EQ(section->included_files, 5);
  EXPECT_EQ(section->skipped_files, 2);
  EXPECT_EQ(section->included_bytes, 40);

  EXPECT_EQ((*blobAt(files, "at-cap.txt"))["content"], std::string(16, 'a'));
  const Json& empty = *blobAt(files, "empty.txt");
  // An empty file still has an encoding, which tells it apart from a file whose content was
  // omitted: both have empty content, but the omitted one has an empty encoding too.
  EXPECT_EQ(empty["encoding"], "utf8");
  EXPECT_EQ(empty["content"], "");
  EXPECT_EQ(empty["sha256"], sha256Hex(""));
  EXPECT_EQ((*blobAt(files, "image.bin"))["encoding"], "base64");
  const Json& over = *blobAt(files, "over-cap.txt");
  EXPECT_EQ(over["reason"], "file exceeds max_file_bytes (17 > 16)");
  // The hash covers the full 17 bytes even though none of them are sent, so a receiver can still
  // tell whether the file changed.
  EXPECT_EQ(over["sha256"], sha256Hex(std::string(17, 'b')));
  EXPECT_EQ(over["encoding"], "");
  EXPECT_EQ((*blobAt(files, "bin"))["content"], "bin file\n");
  // Running out of budget does not end the walk. This file would take the total from 31 to 43 and
  // is passed over, then the smaller z-budget.txt still fits at 31 + 9 = 40.
  EXPECT_EQ((*blobAt(files, "src/main.lua"))["reason"], "sync budget exhausted (31 + 12 > 40)");
  EXPECT_EQ((*blobAt(files, "z-budget.txt"))["content"], std::string(9, 'z'));

  EXPECT_EQ(warnings, (std::vector<std::string>{"skipped symlink \"" + p + "/linked\"",
                                                "skipped \"" + p + "/pipe\": not a regular file"}));
}

// A project nested past the depth cap is walked down to the cap; the folder below it is
// named in the warnings, not entered.
TEST_F(ChatSyncPushTest, TooDeepAFolderIsReportedNotEntered) {
  // Two levels past the cap, so there is a folder below the one that is reported. It must produce
  // no warning of its own, because its parent was never entered.
  const int levels = base::kMaxTreeDepth + 2;
  ASSERT_TRUE(base::makeDeepTreeForTesting(project(), levels, "f.txt"));
  std::vector<std::string> warnings;
  auto section = collectProjectFiles(nullptr, project(), 100, 1 << 20, warnings);
  ASSERT_TRUE(section.has_value());
  // Each folder from level 1 down to the cap contributes one f.txt, so the file count equals the
  // cap.
  EXPECT_EQ(section->total_files, base::kMaxTreeDepth);
  std::string deepest;
  for (int i = 0; i < base::kMaxTreeDepth; ++i) deepest += "d/";
  // The deepest file comes first because "d" sorts before "f.txt": at every level the walk goes
  // down into the subfolder before it lists the file beside it.
  EXPECT_EQ(section->files.front().path, deepest + "f.txt");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "skipped " + base::folderTooDeepText(base::deepTreePathForTesting(project(), base::kMaxTreeDepth + 1))}));
}

TEST_F(ChatSyncPushTest, ProjectLinkIsNotEnteredAndCancelStopsTheWalk) {
  writeText(project() + "/a.txt", "a");
  std::filesystem::create_directory_symlink(project(), dir / "link");
  std::vector<std::string> warnings;
  // The link is passed as the project folder itself. The result is an empty section without an
  // error or a warning, although a.txt would be found through the real path.
  auto viaLink = collectProjectFiles(nullptr, dir / "link", 100, 100, warnings);
  ASSERT_TRUE(viaLink.has_value());
  EXPECT_EQ(viaLink->total_files, 0);
  EXPECT_TRUE(warnings.empty());

  auto ctx = base::Context::withCancel(base::Context::background());
  // Cancelled before the call, so the outcome does not depend on timing. The walk has to report
  // the cancellation as an error and not return a section with whatever it had gathered.
  ctx->cancel();
  auto cancelled = collectProjectFiles(ctx, project(), 100, 100, warnings);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().hasKind("canceled"));
}

TEST_F(ChatSyncPushTest, StandaloneFiles) {
  writeText(dir / "t.jsonl", "{\"a\":1}\n");
  auto blob = collectStandaloneFile(dir / "t.jsonl", 100);
  ASSERT_TRUE(blob.has_value());
  // The path is the bare file name, without the folder it was read from.
  EXPECT_EQ(blob->path, "t.jsonl");
  EXPECT_EQ(blob->content, "{\"a\":1}\n");
  // The file is 8 bytes long, so a cap of 4 omits its content. That is a successful result with a
  // reason and the hash of the whole file, not an error.
  auto over = collectStandaloneFile(dir / "t.jsonl", 4);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->content_omitted_reason, "file exceeds max_file_bytes (8 > 4)");
  EXPECT_EQ(over->sha256, sha256Hex("{\"a\":1}\n"));

  auto folder = collectStandaloneFile(project(), 100);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "\"" + project() + "\" is a directory");
  // A pipe without a writer would block a plain open for reading, so it has to be refused by its
  // type. Here that is an error, whereas the project walk only adds a warning.
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  auto fifo = collectStandaloneFile(dir / "fifo.jsonl", 100);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text(), "read \"" + dir / "fifo.jsonl" + "\": read " + dir / "fifo.jsonl" + ": not a regular file");
}

// The sync endpoint: records each request and answers as the test says.
struct Sink {
  struct Seen {
    std::string method, contentType, version, authorization, body;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  int status = 200;
  std::string answer = "ok";
  std::string location;

  // The handler captures this, so the Sink must outlive the server that uses it. The tests declare
  // the sink first, which makes the server go away first. The lock is held from recording the
  // request to writing the answer.
  base::net::Handler handler() {
    return [this](base::net::ResponseWriter& w, base::net::Request& r) {
      auto body = r.readBody(64 << 20);
      std::lock_guard lock(mu);
      seen.push_back({r.method, r.headers.get("Content-Type"), r.headers.get("X-Kavrino-Chat-Sync-Version"),
                      r.headers.get("Authorization"), body.value_or("")});
      // Sent only when a test sets it, so ordinary answers carry no Location header.
      if (!location.empty()) w.header().set("Location", location);
      w.writeHeader(status);
      if (!answer.empty()) w.write(answer);
    };
  }
};

TEST_F(ChatSyncPushTest, PushPostsTheSnapshotItReports) {
  writeText(project() + "/main.lua", "<b>&</b>\n");
  Sink sink;
  sink.answer = "  accepted  \n";
  base::net::testing_support::LoopbackServer server(sink.handler());
  chatSyncPushRequest req;
  req.project_dir = project();
  req.sync_url = fmt::format("http://127.0.0.1:{}/sync", server.port());
  // The blanks around the key and around the answer text must be trimmed: the header is expected
  // as "Bearer key-1" and the preview as "accepted".
  req.api_key = " key-1 ";
  req.include_payload = true;
  auto out = buildChatSyncResponse(nullptr, req);
  EXPECT_EQ(out.status, 200) << out.response.error;
  EXPECT_TRUE(out.response.pushed);
  EXPECT_EQ(out.response.remote_status_code, 200);
  EXPECT_EQ(out.response.remote_response_preview, "accepted");
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].method, "POST");
  EXPECT_EQ(sink.seen[0].contentType, "application/json");
  EXPECT_EQ(sink.seen[0].version, "1");
  EXPECT_EQ(sink.seen[0].authorization, "Bearer key-1");
  ASSERT_TRUE(out.response.snapshot);
  // The reported snapshot must be byte for byte what was posted, and payload_bytes its length, so
  // the caller can check exactly what left the machine.
  EXPECT_EQ(sink.seen[0].body, *out.response.snapshot);
  EXPECT_EQ(out.response.summary.payload_bytes, static_cast<int64_t>(sink.seen[0].body.size()));

  auto snap = base::parseJson(sink.seen[0].body);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)["version"], 1);
  EXPECT_EQ((*snap)["sections"]["project_files"]["files"][0]["content"], "<b>&</b>\n");
  EXPECT_NE(sink.seen[0].body.find("\\u003cb\\u003e\\u0026"), std::string::npos);
  // No transcripts in the private home: the push still succeeds, with warnings.
  ASSERT_EQ(out.response.warnings.size(), 2u);
  EXPECT_TRUE(base::startsWith(out.response.warnings[0], "claude chat file not resolved: "));
  EXPECT_TRUE(base::startsWith(out.response.warnings[1], "codex chat file not resolved: no Codex rollout files found"));

  auto answer = base::parseJson(chatSyncPushResponseJson(out.response));
  ASSERT_TRUE(answer.has_value());
  // The snapshot is embedded in the answer as a JSON value. If it were a quoted string, this
  // comparison with the parsed object would fail.
  EXPECT_EQ((*answer)["snapshot"], *snap);
}

TEST_F(ChatSyncPushTest, FailedPosts) {
  Sink sink;
  base::net::testing_support::LoopbackServer server(sink.handler());
  std::string local = fmt::format("http://127.0.0.1:{}/sync", server.port());

  sink.status = 500;
  sink.answer = "";
  auto failed = postChatSyncSnapshot(nullptr, local, "", "{}");
  EXPECT_EQ(failed.status, 500);
  // With an empty answer body the preview falls back to the standard text of the status code.
  EXPECT_EQ(failed.preview, "Internal Server Error");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "sync endpoint returned 500");

  // A redirect is an answer, not followed: the snapshot and key go nowhere else.
  sink.status = 307;
  sink.location = local + "/elsewhere";
  sink.answer = std::string(5000, 'r');
  auto redirected = postChatSyncSnapshot(nullptr, local, "k", "{}");
  EXPECT_EQ(redirected.status, 307);
  // The body is 5000 bytes, longer than the preview limit, so the preview is cut to
  // kChatSyncPreviewBytes.
  EXPECT_EQ(redirected.preview, std::string(kChatSyncPreviewBytes, 'r'));
  // One request for the 500 and one for the 307. Following the redirect would have made a third,
  // because Location points at the same server.
  EXPECT_EQ(sink.seen.size(), 2u);

  struct Refused {
    std::string url, key, cause;
  } refused[] = {
      {"http://sync.example.invalid/x", "k", "api_key is sent only over https or to a loopback host"},
      {"ftp://127.0.0.1/x", "", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "", "unsupported protocol scheme \"file\""},
  };
  for (const auto& c : refused) {
    auto out = postChatSyncSnapshot(nullptr, c.url, c.key, "{}");
    ASSERT_TRUE(out.error) << c.url;
    EXPECT_EQ(out.error->text(), "create sync request: " + c.cause);
    // Status 0 means no answer was received. These addresses fail while the request is being
    // built, and the sink's count is still 2 after the loop.
    EXPECT_EQ(out.status, 0);
  }
  EXPECT_EQ(sink.seen.size(), 2u);
}

TEST_F(ChatSyncPushTest, SilentEndpointEndsWithTheDeadline) {
  int port = 0;
  int fd = base::net::testing_support::listenLoopback(&port);
  // Nothing here accepts or answers on the listening socket, so the 300 ms deadline is what ends
  // the call.
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  auto out = postChatSyncSnapshot(ctx, url, "", "{}");
  ::close(fd);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(base::startsWith(out.error->text(), "push snapshot to \"" + url + "\": ")) << out.error->text();
}

TEST_F(ChatSyncPushTest, AnswersWithoutAPost) {
  Sink sink;
  base::net::testing_support::LoopbackServer server(sink.handler());
  chatSyncPushRequest req;
  req.project_dir = project();

  auto noEndpoint = buildChatSyncResponse(nullptr, req);
  // Having no endpoint is not a failure: the call succeeds with pushed false, and sync_url is left
  // out of the JSON entirely.
  EXPECT_EQ(noEndpoint.status, 200);
  EXPECT_TRUE(noEndpoint.response.success);
  EXPECT_FALSE(noEndpoint.response.pushed);
  EXPECT_EQ(chatSyncPushResponseJson(noEndpoint.response).find("sync_url"), std::string::npos);

  req.dry_run = true;
  // The request names no address, so the one from the environment is used, with its blanks
  // trimmed. A dry run reports that address but sends nothing to the sink.
  env.set("KAVRINO_CHAT_SYNC_URL", fmt::format(" http://127.0.0.1:{}/ ", server.port()));
  auto dry = buildChatSyncResponse(nullptr, req);
  env.unset("KAVRINO_CHAT_SYNC_URL");
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.response.sync_url, fmt::format("http://127.0.0.1:{}/", server.port()));
  EXPECT_FALSE(dry.response.snapshot);
  EXPECT_TRUE(sink.seen.empty());

  // A missing project folder is the caller's mistake, so it yields 400 with success false, even in
  // a dry run.
  req.project_dir = project() + "/missing";
  auto bad = buildChatSyncResponse(nullptr, req);
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.response.success);
  EXPECT_TRUE(base::startsWith(bad.response.error, "stat project_dir \"" + req.project_dir + "\": "));
}

TEST(ChatSyncRequest, Decoding) {
  // Text after the first JSON value is ignored, so the extra word and bracket do no harm.
  auto ok = decodeChatSyncPushRequest(R"({"project_dir":"/p","dry_run":true,"max_file_bytes":7} trailing)");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->project_dir, "/p");
  EXPECT_TRUE(ok->dry_run);
  EXPECT_EQ(ok->max_file_bytes, 7);
  EXPECT_TRUE(decodeChatSyncPushRequest("null").has_value());
  // Empty input, cut-off input and an array are rejected, unlike "null". Wrong types are not
  // converted: a string is no bool, 1.5 no integer and 3 no address.
  for (const char* bad : {"", "{", "[]", R"({"dry_run":"yes"})", R"({"max_file_bytes":1.5})", R"({"sync_url":3})"}) {
    EXPECT_FALSE(decodeChatSyncPushRequest(bad).has_value()) << bad;
  }
}

}  // namespace chat_sync_push_test
}  // namespace kavrino::storage
