/*
 * Checks how the local API token is stored and read, how the auth mode is chosen, and which
 * requests count as proven, local or from an accepted origin. The token tests run against a
 * temporary user data folder that the library finds through KAVRINO_USERDATA, so the fixture must
 * set that variable before any token call. The remaining tests are mostly tables of headers or
 * variable values with the expected answer, and they touch no files. Environment changes go
 * through a scope object that puts the earlier value back, since the overlay is shared by every
 * test in the process.
 */
#include "internal/localapi/localapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/fs.h"
#include "base/net/http_client.h"

namespace kavrino::localapi {
namespace localapi_test {

namespace fs = std::filesystem;

// Sets an environment variable in the process overlay for one test.
class ScopedEnv {
 public:
  // The members are initialised in declaration order, so name_ has already taken the moved string
  // when lookup(name_) runs; declaring old_ before name_ would look up an empty name. A nullopt
  // value removes the variable, which differs from setting it to "".
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(base::env::lookup(name_)) {
    if (value) {
      base::env::set(name_, *value);
    } else {
      base::env::unset(name_);
    }
  }
  // Two objects for the same name may overlap, because scope exit destroys them in reverse order
  // and each one puts back what it found.
  ~ScopedEnv() {
    if (old_) {
      base::env::set(name_, *old_);
    } else {
      base::env::unset(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Gives each test its own root folder and a KAVRINO_USERDATA pointing two levels below it. Those
// levels do not exist at first, so creating a token also has to create the missing parents.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/localapi-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    userData_ = root_ + "/data/nested";
    // The padding spaces make every test of this fixture depend on the variable being trimmed.
    env_ = std::make_unique<ScopedEnv>("KAVRINO_USERDATA", "  " + userData_ + "  ");
  }
  void TearDown() override {
    // The variable is restored before the folder goes, so it never names a deleted path; this
    // early end is why env_ is a pointer and not a plain member.
    env_.reset();
    // Removal needs owner access to the root, so it is added back in case a test took it away.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  std::string tokenPath() const { return userData_ + "/local-api-token-v1"; }
  void writeTokenFile(const std::string& content) {
    fs::create_directories(userData_);
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the next read. Existing content is truncated.
    std::ofstream(tokenPath()) << content;
  }

  std::string root_;
  std::string userData_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(TokenTest, CreatesPrivateTokenOnceAndReusesIt) {
  auto first = LoadOrCreateToken();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
  // 64 hex digits plus the line feed make 65 bytes.
  EXPECT_EQ(st.st_size, 65);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(userData_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(*base::readFile(tokenPath()), *first + "\n");

  auto second = LoadOrCreateToken();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto read = ReadToken();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *first);
}

// The 64 letters come back without the three spaces and two line feeds, but still in upper case:
// reading accepts either case and does not convert it.
TEST_F(TokenTest, ReadAcceptsSurroundingWhiteSpaceAndUpperCase) {
  std::string token(64, 'A');
  writeTokenFile(token + "   \n\n");
  auto read = ReadToken();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, token);
}

TEST_F(TokenTest, InvalidContentIsRejectedOnReadAndReplacedOnLoad) {
  // One digit short, one digit long, the right length with a non-hex letter, and an empty file.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string("")}) {
    SCOPED_TRACE(bad);
    writeTokenFile(bad);
    auto read = ReadToken();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "invalid local API token file");
  }
  writeTokenFile("zz\n");
  auto loaded = LoadOrCreateToken();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*base::readFile(tokenPath()), *loaded + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
  // writeTokenFile sets no mode of its own, so 0600 here has to come from the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// The load cannot put a file where a folder stands, so it must report the error, still return an
// authenticator without a token, and leave the folder in place.
TEST_F(TokenTest, TokenPathThatIsAFolderFailsWithoutCrashing) {
  fs::create_directories(tokenPath());
  auto loaded = LoadOrCreateAuthenticator();
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->text(), "local API token file is unavailable or invalid");
  EXPECT_FALSE(Available(loaded.auth));
  EXPECT_TRUE(fs::is_directory(tokenPath()));
}

TEST_F(TokenTest, AddTokenHeaderNeverCreatesAToken) {
  base::net::ClientRequest req;
  EXPECT_FALSE(AddTokenHeader(&req));
  EXPECT_FALSE(req.headers.has(std::string(kTokenHeader)));
  EXPECT_FALSE(fs::exists(tokenPath()));
  EXPECT_FALSE(AddTokenHeader(nullptr));

  auto token = LoadOrCreateToken();
  ASSERT_TRUE(token);
  // The stale value must be replaced and not joined by a second one, hence the comparison with a
  // one-element list.
  req.headers.set(std::string(kTokenHeader), "stale");
  EXPECT_TRUE(AddTokenHeader(&req));
  EXPECT_EQ(req.headers.values(kTokenHeader), std::vector<std::string>{*token});
}

TEST(UserDataDir, FallsBackToConfigFolder) {
  ScopedEnv ud("KAVRINO_USERDATA", "   ");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(ResolveUserDataDir(), "/cfg/kavrino");
  // Hides the "/cfg" value set above until the end of the test. With HOME gone too, nothing is
  // left to build a folder from.
  ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(ResolveUserDataDir(), "");
  auto path = TokenPath();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "could not resolve Kavrino user data directory");
}

TEST(AuthMode, FromEnvironment) {
  const std::pair<std::optional<std::string>, AuthMode> cases[] = {
      {" Enforce ", AuthMode::Required}, {"1", AuthMode::Required},     {"required", AuthMode::Required},
      {"OFF", AuthMode::Disabled},       {"0", AuthMode::Disabled},     {"disabled", AuthMode::Disabled},
      {"observe", AuthMode::Observe},    {" OBSERVE ", AuthMode::Observe},
      // Anything unrecognised asks for the token rather than letting local processes in.
      {"2", AuthMode::Required},         {"true", AuthMode::Required},  {"", AuthMode::Required},
      {std::nullopt, AuthMode::Required},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv e("KAVRINO_LOCAL_API_AUTH", value);
    EXPECT_EQ(AuthModeFromEnvironment(), want);
  }
}

// Uses add and not set, so a name listed twice stays two separate headers, which the repeated
// Origin and subprotocol cases rely on.
base::net::Request requestWith(std::vector<std::pair<std::string, std::string>> headers, std::string path = "/x") {
  base::net::Request r;
  r.path = std::move(path);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Four runs of 16 digits give the required 64; the letters let the upper-case variant differ.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The header value is trimmed but compared with case, so the upper-cased token fails. An empty
// token never matches, not even an empty header.
TEST(Proofs, HeaderProof) {
  auto auth = std::make_shared<const Authenticator>(kToken, AuthMode::Required);
  EXPECT_TRUE(HTTPAuthenticated(auth, requestWith({{"X-Kavrino-Local-Token", "  " + kToken + " "}})));
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(HTTPAuthenticated(auth, requestWith({{"X-Kavrino-Local-Token", upper}})));
  EXPECT_FALSE(HTTPAuthenticated(auth, requestWith({{"X-Kavrino-Local-Token", ""}})));
  EXPECT_FALSE(HTTPAuthenticated(auth, requestWith({})));
  EXPECT_FALSE(HTTPAuthenticated(nullptr, requestWith({{"X-Kavrino-Local-Token", kToken}})));

  auto empty = std::make_shared<const Authenticator>("", AuthMode::Required);
  EXPECT_FALSE(HTTPAuthenticated(empty, requestWith({{"X-Kavrino-Local-Token", ""}})));
  EXPECT_FALSE(Available(empty));
  EXPECT_EQ(Mode(nullptr), AuthMode::Disabled);
  EXPECT_FALSE(Required(nullptr));
}

// Entries may share one header or be spread over several. The prefix is matched with case, a token
// of 63 digits fails, and the HTTP token header does not count here.
TEST(Proofs, SubprotocolProof) {
  auto auth = std::make_shared<const Authenticator>(kToken, AuthMode::Required);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {{{"Sec-WebSocket-Protocol", "kavrino.v1, kavrino.auth." + kToken}}, true},
      {{{"Sec-WebSocket-Protocol", "kavrino.v1"}, {"Sec-WebSocket-Protocol", "kavrino.auth." + kToken}}, true},
      {{{"Sec-WebSocket-Protocol", "kavrino.v1, kavrino.auth."}}, false},
      {{{"Sec-WebSocket-Protocol", "Kavrino.auth." + kToken}}, false},
      {{{"Sec-WebSocket-Protocol", "kavrino.auth." + kToken.substr(1)}}, false},
      {{{"X-Kavrino-Local-Token", kToken}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebSocketAuthenticated(auth, requestWith(c.headers, "/ws")), c.want);
  }
}

// The port must be present and equal, the name may be in any case, and the IPv6 loopback address
// needs its brackets.
TEST(HostRule, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"LOCALHOST:8765", true},  {"127.0.0.1:8765", true},   {"[::1]:8765", true},
      {"localhost", false},      {"127.0.0.1:8766", false},  {"0.0.0.0:8765", false},
      {"[::ffff:127.0.0.1]:8765", false}, {"::1:8765", false}, {"", false},
      {"localhost:", false},     {"[::1]", false},           {"example.com:8765", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(IsAllowedHost(host, "8765"), want) << host;
  }
}

TEST(OriginRule, Table) {
  const std::string electron = "Mozilla/5.0 KavrinoDesktop/1.0 Electron/31.2.0 Safari/537.36";
  const std::string browser = "Mozilla/5.0 (X11; Linux x86_64) Chrome/126.0 Safari/537.36";
  struct Case {
    std::optional<std::string> dev;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, {{"Origin", "null"}, {"User-Agent", browser}}, false},
      {std::nullopt, {{"Origin", "null"}, {"User-Agent", electron}}, true},
      {std::nullopt, {{"Origin", "file://"}, {"User-Agent", "Electron/31.0"}}, true},
      {std::nullopt, {{"Origin", "http://localhost:3000"}}, false},
      {"yes", {{"Origin", "http://localhost:3000"}}, true},
      {"TRUE", {{"Origin", "http://127.0.0.1:3000"}}, true},
      {"1", {{"Origin", "http://localhost:3000/"}}, false},
      {std::nullopt, {{"Origin", "https://app.kavrino.com"}}, true},
      {std::nullopt, {{"Origin", "https://app.kavrino.com/"}}, false},
      {std::nullopt, {{"Origin", "https://app.kavrino.com"}, {"Origin", "https://app.kavrino.com"}}, false},
      {std::nullopt, {{"Origin", "https://app.kavrino.com, https://evil.example"}}, false},
      {std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    // A nullopt entry unsets the variable, so a value from the developer's own shell cannot change
    // the result.
    ScopedEnv dev("KAVRINO_DEV", c.dev);
    auto r = requestWith(c.headers);
    EXPECT_EQ(IsAllowedBrowserOrigin(r), c.allowed) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// Any listed site value except "none" marks a browser, unless the user agent names Electron or a
// well-formed Origin is present.
TEST(BrowserWithoutOrigin, Table) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {{{"Sec-Fetch-Site", " Cross-Site "}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{}, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"User-Agent", "x Electron/1"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://app.kavrino.com"}}, false},
      // A malformed origin counts as none: the site header decides.
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "a"}, {"Origin", "b"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBrowserRequestWithoutOrigin(requestWith(c.headers)), c.want);
  }
}

TEST(TokenEqual, RequiresValidExpectedToken) {
  EXPECT_TRUE(tokenEqual(kToken, " " + kToken));
  EXPECT_FALSE(tokenEqual("", ""));
  // Equal strings still fail when the expected one is not 64 hex digits.
  EXPECT_FALSE(tokenEqual(std::string(64, 'z'), std::string(64, 'z')));
  EXPECT_FALSE(tokenEqual(kToken, kToken + "0"));
}

}  // namespace
}  // namespace kavrino::localapi
