/*
 * Tests the refusal check, the choice of reason and the rewriting of results, using real files and
 * a loopback server in place of the desktop application's. The fixture points the environment at a
 * temporary folder and at that server, so the code under test finds its preferences, marker and
 * port there. Tests then write a feature state or a marker, run the handler on a made-up result,
 * and inspect the response, the recorded posts, the log or the marker.
 */
#include "studio/upload_guidance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/env.h"
#include "base/json.h"
#include "base/net/loopback_fakes_test.h"
#include "mcp/proxy.h"
#include "mcp/tool_results.h"
#include "platform/user_dirs.h"

namespace kavrino::studio {
namespace upload_guidance_test {

using base::net::testing_support::LoopbackServer;

// The last two cases each hold one phrase alone, which must not count as a refusal.
TEST(UploadRefusal, NeedsBothPhrasesInAnyCase) {
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"CreateAssetAsync is not available yet", true},
      {"error: CREATEASSETASYNC ... NOT AVAILABLE YET.", true},
      {"CreateAssetAsync failed", false},
      {"this is not available yet", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStudioAssetUploadUnavailable(c.text), c.want) << c.text;
}

TEST(UploadRefusal, GuidanceReasonFollowsTheReadState) {
  auto now = std::chrono::system_clock::now();
  studioAssetUploadBetaState on;
  on.readOnly = true;
  on.enabled = true;
  studioAssetUploadBetaState off = on;
  off.enabled = false;
  // Here only the error is filled in, as after a failed read; it must lead to the same reason as a
  // feature that is off.
  studioAssetUploadBetaState failed;
  failed.error = "read Studio preferences: boom";
  EXPECT_EQ(studioUploadBlockedGuidanceReason(on, now, now), "blocked_beta_on");
  EXPECT_EQ(studioUploadBlockedGuidanceReason(off, std::nullopt, now), "beta_off");
  EXPECT_EQ(studioUploadBlockedGuidanceReason(failed, std::nullopt, now), "beta_off");
}

class GuidanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/upload-guidance-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    dir_ = ::mkdtemp(pattern);
    ::mkdir((dir_ + "/userdata").c_str(), 0700);
    ::mkdir((dir_ + "/config").c_str(), 0700);
    ::mkdir((dir_ + "/config/Roblox").c_str(), 0700);
    base::env::set("KAVRINO_USERDATA", dir_ + "/userdata");
    base::env::set("XDG_CONFIG_HOME", dir_ + "/config");
    // The server is a fixture member, so it exists before SetUp runs and its port can be handed on
    // here.
    base::env::set("PORT", std::to_string(server_.port()));
    proxy_ = std::make_unique<mcp::MCPProxy>("kavrino_abcdefghijkl", dir_, "chat-7", 0, "", dir_ + "/mcp.log", "", "",
                                             "");
  }
  void TearDown() override {
    // The proxy goes first, while its log folder and the environment are still in place.
    proxy_.reset();
    // These variables belong to the whole process, so leaving them set would leak into later
    // tests.
    for (const char* n : {"KAVRINO_USERDATA", "XDG_CONFIG_HOME", "PORT"}) base::env::unset(n);
    (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The argument is pasted in as raw JSON, so a string value must bring its own quotes, as
  // "\"YES\"" does. The temporary stream closes at the end of the statement, so the file is
  // complete on return.
  void setFeature(const std::string& enabledJSON) {
    std::ofstream(dir_ + "/config/Roblox/com.roblox.RobloxStudio.json")
        << R"({"BetaFeatureInformation":{"betaFeaturesMap":{"allBetaFeatures":{"CreateAssetAsync":{"enabled":)"
        << enabledJSON << "}}}}}";
  }
  std::string marker() const { return dir_ + "/userdata/studio-upload-restart-asked"; }
  bool markerExists() const {
    struct stat st {};
    return ::stat(marker().c_str(), &st) == 0;
  }
  std::string log() const {
    std::ifstream in(dir_ + "/mcp.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The image item and the "meta" key are there to show what a rewrite drops and what it keeps.
  static mcpwire::Response result(const std::string& text, bool isError) {
    base::Json item = base::Json::object();
    item["type"] = "text";
    item["text"] = text;
    base::Json image = base::Json::object();
    image["type"] = "image";
    image["data"] = "AAAA";
    base::Json r = base::Json::object();
    r["content"] = base::Json::array({item, image});
    r["meta"] = 1;
    if (isError) r["isError"] = true;
    mcpwire::Response resp;
    resp.ID = "1";
    resp.Result = base::dumpJson(r);
    return resp;
  }

  // Guards posts_, which the server's handler fills while the test clears and reads it. Both are
  // declared before the server and so are destroyed after it, which keeps them valid for its
  // handler.
  std::mutex mu_;
  std::vector<std::string> posts_;
  LoopbackServer server_{[this](base::net::ResponseWriter& w, base::net::Request& r) {
    // Reads at most 65536 bytes; if the read fails, the post is recorded with an empty body.
    auto body = r.readBody(1 << 16);
    std::lock_guard lock(mu_);
    // Recorded before the 200 is sent, so a client that has its reply can rely on the entry being
    // there.
    posts_.push_back(r.path + " " + (body ? *body : ""));
    w.writeHeader(200);
  }};
  std::string dir_;
  std::unique_ptr<mcp::MCPProxy> proxy_;
};

TEST_F(GuidanceTest, RefusalGetsGuidanceAndANoticeOnlyWhenTheFeatureIsOff) {
  struct Case {
    std::string feature;  // empty: no preferences file
    bool images;
    std::string wantReason;
    bool wantNotice;
  };
  // The "YES" case shows that a string value in the preferences can also count as on; a missing
  // file counts as off.
  std::vector<Case> cases = {
      {"", true, "beta_off", true},
      {"false", false, "beta_off", true},
      {"\"YES\"", false, "blocked_beta_on", false},
      {"true", true, "blocked_beta_on", false},
  };
  for (const auto& c : cases) {
    ::unlink((dir_ + "/config/Roblox/com.roblox.RobloxStudio.json").c_str());
    if (!c.feature.empty()) setFeature(c.feature);
    {
      std::lock_guard lock(mu_);
      posts_.clear();
    }
    // The handler runs twice per case, with and without the error flag, to show that the flag is
    // kept either way.
    for (bool isError : {true, false}) {
      auto resp = result("  Upload failed: CreateAssetAsync is NOT available yet  ", isError);
      ASSERT_TRUE(handleStudioAssetUploadBlockedFor(*proxy_, &resp, c.images));
      auto doc = base::parseJson(resp.Result);
      ASSERT_TRUE(doc.has_value());
      // The original result had two items, so a size of one proves that the image was dropped.
      ASSERT_EQ((*doc)["content"].size(), 1u);
      EXPECT_EQ((*doc)["content"][0]["text"].get<std::string>(),
                "Upload failed: CreateAssetAsync is NOT available yet\n\n" +
                    studioAssetUploadBlockedGuidanceFor(c.wantReason, c.images));
      EXPECT_EQ(mcp::hasToolError(&resp), isError);
      EXPECT_EQ((*doc)["meta"], 1);
    }
    std::lock_guard lock(mu_);
    if (!c.wantNotice) {
      EXPECT_TRUE(posts_.empty()) << c.feature;
      continue;
    }
    // One notice for each of the two runs above, so the notice does not depend on the error flag.
    ASSERT_EQ(posts_.size(), 2u) << c.feature;
    // Compared as text, so the order of the keys matters as well as their values.
    std::string want = std::string("/studio/restart-needed ") + R"({"reason":"beta_off","platform":")" +
                       platform::osName() + "\"" + (c.images ? R"(,"upload":"images")" : "") +
                       R"(,"session_id":"chat-7"})";
    EXPECT_EQ(posts_[0], want);
  }
  // The log gathers lines from all the cases, so it is searched once after the loop.
  EXPECT_NE(log().find("tools/call studio_upload_blocked guidance=blocked_beta_on"), std::string::npos);
  EXPECT_NE(log().find("tools/call studio_upload_blocked guidance=beta_off"), std::string::npos);
}

// A refusal keeps the marker even when the result is not flagged as an error, as the third case
// shows.
TEST_F(GuidanceTest, OnlyACleanResultClearsTheMarker) {
  struct Case {
    mcpwire::Response resp;
    bool wantMarker;
  };
  mcpwire::Response rpcError;
  rpcError.Error = mcpwire::Error{-32000, "x"};
  std::vector<Case> cases = {
      {result("Studio said something else", true), true},
      {rpcError, true},
      {result("CreateAssetAsync not available yet", false), true},
      {result("Imported 3 meshes", false), false},
  };
  for (auto& c : cases) {
    // Recreated for every case, since an earlier one may have removed it. An empty file is enough
    // because the check looks at existence alone.
    std::ofstream(marker()) << "";
    bool changed = handleStudioAssetUploadBlockedFor(*proxy_, &c.resp, false);
    EXPECT_EQ(markerExists(), c.wantMarker) << c.resp.Result;
    // Looked up after the call, which still works because the rewritten result keeps Studio's
    // message. The protocol error has an empty result, so false is expected there.
    EXPECT_EQ(changed, c.resp.Result.find("not available yet") != std::string::npos);
  }
}

TEST(SetToolResultText, ReplacesContentAndSetsOrDropsTheErrorFlag) {
  struct Case {
    std::string in;
    bool isError;
    std::string want;
  };
  // An empty or unparsable result is replaced by a fresh object, while a valid one keeps its
  // unrelated keys, such as "k".
  std::vector<Case> cases = {
      {R"({"content":[{"type":"image"}],"isError":true,"k":1})", false, R"({"content":[{"type":"text","text":"t"}],"k":1})"},
      {"", true, R"({"content":[{"type":"text","text":"t"}],"isError":true})"},
      {"not json", false, R"({"content":[{"type":"text","text":"t"}]})"},
  };
  for (const auto& c : cases) {
    mcpwire::Response r;
    r.Result = c.in;
    mcp::setToolResultText(&r, "t", c.isError);
    EXPECT_EQ(r.Result, c.want) << c.in;
  }
}

}  // namespace upload_guidance_test
}  // namespace kavrino::studio
