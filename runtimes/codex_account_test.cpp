#include "runtimes/codex_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "runtimes/recording_writer_for_testing.h"

namespace kavrino::runtimes {
namespace codex_account_test {

// A private HOME, CODEX_HOME and USERPROFILE, restored afterwards.
class CodexHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavrino-codex-account-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    home = dir + "/home";
    std::filesystem::create_directories(home + "/.codex");
    for (const char* name : {"HOME", "CODEX_HOME", "USERPROFILE"}) saved.emplace_back(name, base::env::lookup(name));
    base::env::set("HOME", home);
    base::env::unset("CODEX_HOME");
    base::env::unset("USERPROFILE");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) base::env::set(name, *value);
      else base::env::unset(name);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(CodexHomes, ListsCodexHomeThenHomeThenProfileOnceEach) {
  std::filesystem::create_directories(home + "/.CODEX");
  std::filesystem::create_directories(dir + "/linked");
  std::filesystem::create_symlink(home + "/.codex", dir + "/linked/.codex");
  struct Case {
    const char* name;
    std::optional<std::string> codexHome, profile;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"home only", std::nullopt, std::nullopt, {home + "/.codex"}},
      {"all three, CODEX_HOME trimmed and kept as written", "  " + dir + "/c//x/  ", dir + "/p",
       {dir + "/c//x/", home + "/.codex", dir + "/p/.codex"}},
      {"blank variables add nothing", "  ", " ", {home + "/.codex"}},
      {"same cleaned path", home + "//.codex/", home, {home + "//.codex/"}},
      {"same folder through a link", dir + "/linked/.codex", dir + "/linked", {dir + "/linked/.codex"}},
      // Another folder on this system: skipping it would leave its credentials behind.
      {"other letter case", home + "/.CODEX", std::nullopt, {home + "/.CODEX", home + "/.codex"}},
      {"other letter case, profile", std::nullopt, dir + "/HOME", {home + "/.codex", dir + "/HOME/.codex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.codexHome) base::env::set("CODEX_HOME", *c.codexHome);
    else base::env::unset("CODEX_HOME");
    if (c.profile) base::env::set("USERPROFILE", *c.profile);
    else base::env::unset("USERPROFILE");
    EXPECT_EQ(codexHomeCandidates(), c.want);
  }
}

// An unsigned token whose payload is the object; padded keeps base64's "=".
std::string token(const base::Json& payload, bool padded = false) {
  std::string b = base::base64Encode(base::dumpJson(payload));
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!padded) b.erase(b.find_last_not_of('=') + 1);
  return "eyJhbGciOiJub25lIn0." + b + ".sig";
}

TEST(CodexAccountPlan, NamesComeFromTheTableOnTheTrimmedLowerCaseValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ProLite ", "Pro Lite"}, {"hc", "Enterprise"}, {"EDUCATION", "Edu"}, {"plus", "Plus"},
      {"self_serve_business_usage_based", "Self Serve Business Usage Based"}, {"Ultra Max", "ultra max"}, {"", ""}};
  for (const auto& [plan, name] : cases) EXPECT_EQ(codexAccountPlanDisplayName(plan), name) << plan;
  EXPECT_EQ(normalizeCodexAccountPlan("  ProLite\t"), "prolite");
}

TEST(CodexAccountPlan, TokenPayloadsDecodeWithOrWithoutPaddingAndNothingElse) {
  base::Json payload = {{"email", "a@b.c"}, {"n", 1}};
  EXPECT_EQ(decodeJWTPayload(token(payload)), payload);
  EXPECT_EQ(decodeJWTPayload(token(payload, true)), payload);
  for (const std::string& bad : std::vector<std::string>{"", "nodot", "a.!!!.c", "a." + base::base64Encode("[1,2]") + ".c", "a.e30x.c"})
    EXPECT_FALSE(decodeJWTPayload(bad)) << bad;
}

class CodexAccountFiles : public CodexHomes {
 protected:
  void writeAuth(const std::string& folder, const base::Json& doc) {
    ASSERT_TRUE(base::makeDirs(folder, 0700));
    ASSERT_TRUE(base::atomicWriteFile(folder + "/auth.json", base::dumpJson(doc)));
  }
  base::Json statusJson() {
    auto [status, err] = readCodexAccountStatus();
    status.success = !err;
    if (err) status.error = err->text();
    return status.toJson();
  }
};

TEST_F(CodexAccountFiles, ClaimsOfTheFirstHomeThatHasAFileAreAnswered) {
  base::env::set("CODEX_HOME", dir + "/empty-codex-home");  // no auth.json: the next home decides
  const std::string authKey = "https://api.openai.com/auth", profileKey = "https://api.openai.com/profile";
  base::Json id = {{"email", "id@example.com"},
                   {authKey, {{"chatgpt_plan_type", " ProLite "}, {"chatgpt_account_id", "acct-claim"}}},
                   {profileKey, {{"name", "no email here"}}}};
  base::Json access = {{"email", "access@example.com"}};
  writeAuth(home + "/.codex", {{"tokens", {{"id_token", token(id, true)}, {"access_token", token(access)},
                                            {"account_id", ""}, {"refresh_token", "r"}}},
                               {"last_refresh", "2026-01-02T03:04:05Z"}});
  EXPECT_EQ(base::dumpJson(statusJson()),
            R"({"success":true,"found":true,"account_plan_raw":"prolite","account_plan":"Pro Lite",)"
            R"("account_email":"id@example.com","account_id":"acct-claim","last_refresh":"2026-01-02T03:04:05Z"})");

  // Claims missing from the ID token come from the access token; tokens.account_id wins.
  writeAuth(home + "/.codex", {{"tokens", {{"id_token", "garbage"}, {"account_id", "acct-file"},
                                            {"access_token", token({{authKey, {{"chatgpt_plan_type", "hc"}}},
                                                                    {profileKey, {{"email", "p@example.com"}}}})}}}});
  EXPECT_EQ(base::dumpJson(statusJson()),
            R"({"success":true,"found":true,"account_plan_raw":"hc","account_plan":"Enterprise",)"
            R"("account_email":"p@example.com","account_id":"acct-file"})");
}

TEST_F(CodexAccountFiles, FailuresOfTheDecidingFileAreReported) {
  EXPECT_EQ(base::dumpJson(statusJson()), R"({"success":true,"found":false})");

  // A folder in the file's place: a read failure, found false, later homes not tried.
  base::env::set("CODEX_HOME", dir + "/odd");
  std::filesystem::create_directories(dir + "/odd/auth.json");
  writeAuth(home + "/.codex", {{"tokens", base::Json::object()}});
  base::Json j = statusJson();
  EXPECT_FALSE(j["success"]);
  EXPECT_FALSE(j["found"]);
  EXPECT_NE(j.value("error", ""), "");

  std::filesystem::remove_all(dir + "/odd/auth.json");
  ASSERT_TRUE(base::atomicWriteFile(dir + "/odd/auth.json", "{not json"));
  j = statusJson();
  EXPECT_FALSE(j["success"]);
  EXPECT_TRUE(j["found"]);
  EXPECT_NE(j.value("error", ""), "");
}

TEST_F(CodexAccountFiles, RouteAnswersGetAndPostOnly) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto w = route_testing::call(handleSetupCodexAccountStatus, method);
    bool allowed = std::string(method) == "GET" || std::string(method) == "POST";
    EXPECT_EQ(w.status, allowed ? 200 : 405) << method;
    EXPECT_EQ(w.body, allowed ? "{\"success\":true,\"found\":false}\n" : "Method not allowed\n") << method;
  }
}

}  // namespace codex_account_test
}  // namespace kavrino::runtimes
