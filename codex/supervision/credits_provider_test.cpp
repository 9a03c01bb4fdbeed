/*
 * Compares the credits override block and the catalog file with fixed expected text. Each test
 * runs with TMPDIR pointing at a directory of its own, so the files found there are the ones that
 * test caused. The golden cases vary route, turn id and base URL and compare every setting except
 * the catalog path, which changes on each call. The failure cases break one step of the catalog
 * writer at a time, through the environment or the replaceable file operations, and expect the
 * rest of the block to survive.
 */
#include "codex/supervision/credits_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/env.h"
#include "agentenv/mcp_config_file.h"

namespace kavrino::codex::supervision {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text mismatch.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private TMPDIR per test; the catalog files land there.
class CreditsProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kavrino-credits-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base::env::set("TMPDIR", dir_);
    // The trailing slash is part of the test: the expected blocks carry the address without it.
    base::env::set("KAVRINO_CODEX_AI_API_BASE_URL", "http://127.0.0.1:9/api/ai/");
  }
  void TearDown() override {
    // Undoes a replaced write or close even when an assertion ended the test early.
    codexCatalogFileOps() = saved_;
    base::env::unset("KAVRINO_CODEX_AI_API_BASE_URL");
    base::env::unset("TMPDIR");
    fs::remove_all(dir_);
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    // Lists dir_ and not the current TMPDIR, so the check still looks at the right place while the
    // create case has TMPDIR pointing elsewhere.
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().string());
    return out;
  }
  // The block without the catalog pair (whose path varies), joined one setting a line.
  static std::string settings(const CodexCreditsOverrides& o) {
    std::string out;
    // Arguments come in pairs of "-c" and a setting. Testing i + 1 also makes an empty list give
    // an empty string.
    for (size_t i = 0; i + 1 < o.args.size(); i += 2) {
      EXPECT_EQ(o.args[i], "-c");
      if (o.args[i + 1].rfind("model_catalog_json=", 0) == 0) continue;
      out += o.args[i + 1] + "\n";
    }
    return out;
  }

  std::string dir_;
  // Copied while the fixture is constructed, before a test body can replace anything.
  CodexCatalogFileOps saved_ = codexCatalogFileOps();
};

// The settings that stay the same whatever route, turn or base URL is passed.
const char* const kCommon =
    "web_search=\"live\"\n"
    "features.code_mode.enabled=true\n"
    "features.unified_exec=true\n"
    "features.code_mode.excluded_tool_namespaces=[]\n"
    "features.code_mode.direct_only_tool_namespaces=[\"mcp__kavrino\",\"mcp__kavrino_harness\"]\n"
    "model_provider=\"kavrino\"\n"
    "model_providers.kavrino.name=\"Kavrino\"\n";

// The route appears twice, as a query parameter and as a header. turnLine is inserted as it
// stands, so it must be empty or bring its own line break.
std::string block(const std::string& baseURL, const std::string& route, const std::string& turnLine) {
  return std::string(kCommon) + "model_providers.kavrino.base_url=\"" + baseURL + "\"\n" +
         "model_providers.kavrino.env_key=\"KAVRINO_API_KEY\"\n"
         "model_providers.kavrino.env_http_headers.X-Kavrino-API-Key=\"KAVRINO_API_KEY\"\n"
         "model_providers.kavrino.wire_api=\"responses\"\n"
         "model_providers.kavrino.supports_websockets=false\n"
         "model_providers.kavrino.stream_max_retries=1\n"
         "model_providers.kavrino.stream_idle_timeout_ms=900000\n"
         "model_providers.kavrino.query_params.routing_mode=\"" +
         route + "\"\nmodel_providers.kavrino.http_headers.X-Kavrino-Routing-Mode=\"" + route + "\"\n" + turnLine +
         "shell_environment_policy.set.KAVRINO_API_KEY=\"\"\n"
         "shell_environment_policy.set.KAVRINO_MANAGED_BILLING_AUTH=\"\"\n";
}

TEST_F(CreditsProvider, GoldenBlocks) {
  struct Case {
    const char* name;
    std::string route, turn, override;
    std::string want;
  };
  const std::string gw = "http://127.0.0.1:9/api/ai";
  // "PRIORITY " is trimmed and lowered, while an unknown route such as "x" becomes economy, and a
  // blank override counts as none. In the turn id, quotes, backslashes, control characters and
  // U+2028 are escaped, é and the emoji pass unchanged, and each invalid byte turns into U+FFFD.
  // The literals are split before "b" because a hex escape would otherwise take that letter as one
  // more digit.
  const Case cases[] = {
      {"defaults", "", "", "", block(gw, "economy", "")},
      {"priority", "PRIORITY ", " t-1 ", "  ", block(gw, "priority", "model_providers.kavrino.query_params.turn_id=\"t-1\"\n")},
      {"proxy override", "economy", "", " http://127.0.0.1:7/v1// ", block("http://127.0.0.1:7/v1", "economy", "")},
      {"quote and backslash", "x", "a\"b\\c", "", block(gw, "economy", "model_providers.kavrino.query_params.turn_id=\"a\\\"b\\\\c\"\n")},
      {"controls", "", "a\tb\nc\x01\x7f\b\f\rz", "",
       block(gw, "economy", "model_providers.kavrino.query_params.turn_id=\"a\\tb\\nc\\u0001\\u007F\\b\\f\\rz\"\n")},
      {"non-ASCII", "", "t\xC3\xA9-\xE2\x80\xA8-\xF0\x9F\x98\x80", "",
       block(gw, "economy", "model_providers.kavrino.query_params.turn_id=\"t\xC3\xA9-\\u2028-\xF0\x9F\x98\x80\"\n")},
      {"invalid UTF-8", "", "a\xFF" "b\xC3", "",
       block(gw, "economy", "model_providers.kavrino.query_params.turn_id=\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"\n")},
  };
  for (const auto& c : cases) {
    auto got = codexKavrinoCreditsProviderOverrides("kavrino_test_k", true, c.route, c.turn, c.override);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(settings(*got), c.want) << c.name;
    // The catalog pair comes first and names the written file; the key is nowhere.
    ASSERT_GE(got->args.size(), 2u);
    EXPECT_EQ(got->args[1], "model_catalog_json=\"" + got->catalogPath + "\"") << c.name;
    for (const auto& a : got->args) EXPECT_EQ(a.find("kavrino_test_k"), std::string::npos) << a;
  }
}

TEST_F(CreditsProvider, CreditsOffAndBlankKey) {
  // With credits off an empty key is no error, and the result is an empty block.
  auto off = codexKavrinoCreditsProviderOverrides("", false, "priority", "t", "");
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->args.empty());
  // Spaces and tabs alone count as a blank key.
  auto blank = codexKavrinoCreditsProviderOverrides(" \t ", true, "priority", "t", "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().text(), "Kavrino API key is required to use Kavrino credits");
  // Neither call leaves a catalog behind, so a caller that gets the error has no file to remove.
  EXPECT_TRUE(files().empty());
}

TEST_F(CreditsProvider, CatalogMatchesTheGoldenFileAndIsPrivateUniqueAndRegistered) {
  std::string a = writeCodexKavrinoCreditsModelCatalog();
  std::string b = writeCodexKavrinoCreditsModelCatalog();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(dir_));
    EXPECT_EQ(fs::path(p).filename().string().rfind("kavrino-codex-model-catalog-", 0), 0u) << p;
    EXPECT_EQ(fs::path(p).extension(), ".json");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto tracked = agentenv::trackedMCPTempFilesForTesting();
    EXPECT_NE(std::find(tracked.begin(), tracked.end(), p), tracked.end());
  }
  // The whole text is compared, so key order and indentation count too; a change to a catalog
  // entry needs the same change in the golden file.
  EXPECT_EQ(readAll(a), readAll(std::string(KAVRINO_SOURCE_DIR) + "/codex/supervision/testdata/model_catalog.golden.json"));
}

TEST_F(CreditsProvider, CatalogFailuresLeaveNoFileAndDropOnlyTheCatalogPair) {
  struct Case {
    const char* name;
    // Breaks one step of the writer; the end of the loop body repairs it for the next case.
    std::function<void()> arrange;
    const char* line;
  };
  const Case cases[] = {
      {"create", [&] { base::env::set("TMPDIR", dir_ + "/missing"); }, "[CODEX] Failed to create Kavrino model catalog: "},
      {"write",
       [] {
         // Behaves like a failing write(2): returns -1 and leaves the reason in errno.
         codexCatalogFileOps().write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       "[CODEX] Failed to write Kavrino model catalog \""},
      {"close",
       [] {
         codexCatalogFileOps().close = [](int fd) {
           ::close(fd);
           // Set after the real close, which releases the descriptor and could itself change
           // errno.
           errno = EIO;
           return -1;
         };
       },
       "[CODEX] Failed to close Kavrino model catalog \""},
  };
  for (const auto& c : cases) {
    c.arrange();
    ::testing::internal::CaptureStdout();
    // A catalog that cannot be written is not an error of the block: a value still comes back,
    // with an empty path and all the other settings.
    auto got = codexKavrinoCreditsProviderOverrides("kavrino_test_k", true, "", "", "");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->catalogPath, "") << c.name;
    EXPECT_EQ(settings(*got), block("http://127.0.0.1:9/api/ai", "economy", "")) << c.name;
    // An even count shows that "-c" was dropped together with its setting; a stray "-c" would take
    // the next argument as its value.
    EXPECT_EQ(got->args.size() % 2, 0u);
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
    EXPECT_TRUE(files().empty()) << c.name;
    // The create case moved TMPDIR and the other two replaced a file operation, so both are put
    // back before the next case.
    base::env::set("TMPDIR", dir_);
    codexCatalogFileOps() = saved_;
  }
}

}  // namespace
}  // namespace kavrino::codex::supervision
