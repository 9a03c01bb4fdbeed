/*
 * Checks how Kavrino's server section is merged into a Codex config.toml, first on plain strings
 * and then on real files. The CodexConfigMerge tests pass one shared command, argument list and
 * environment to mergeCodexMCPServerSection and mostly compare whole texts, so line endings and
 * blank lines count. The CodexConfigFile tests write a config under the test home, run
 * upsertCodexMCPServer or updateHostFile on it, then check bytes, permissions and the kind of
 * error. Python's tomllib serves as a second, independent reader of the result.
 */
#include "extensions/codex_config_toml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "extensions/host_files.h"
#include "extensions/test_home_for_testing.h"

namespace kavrino::extensions {
namespace codex_config_toml_test {

const std::string kCmd = "/opt/k/kavrino-ruroz-helper";
const std::vector<std::string> kArgs = {"mcp", "--kavrino-external-mcp"};
const EnvMap kEnv = {{"KAVRINO_USERDATA", "/u/kavrino"}};

// The block expected when the config has no Kavrino entry yet. It starts without a blank line and
// ends in a newline, so tests can simply put other text in front of it.
const std::string kFresh =
    "# Kavrino managed MCP server. This block is maintained by Kavrino.\n"
    "[mcp_servers.kavrino]\n"
    "command = \"/opt/k/kavrino-ruroz-helper\"\n"
    "args = [\"mcp\", \"--kavrino-external-mcp\"]\n"
    "startup_timeout_sec = 45\n"
    "\n"
    "[mcp_servers.kavrino.env]\n"
    "KAVRINO_USERDATA = \"/u/kavrino\"\n";

// Returns the error as text on failure, so an unexpected refusal shows up in the EXPECT_EQ output
// instead of being dereferenced.
std::string merge(const std::string& text) {
  auto m = mergeCodexMCPServerSection(text, kCmd, kArgs, kEnv);
  return m ? *m : "ERROR: " + m.error().text();
}

TEST(CodexConfigMerge, AddsTheSectionAndIsStable) {
  EXPECT_EQ(merge(""), kFresh);
  // Trailing spaces and surplus blank lines at the end are cut, then one blank line separates the
  // user's text from the new section.
  EXPECT_EQ(merge("model = \"o3\"  \n\n\n"), "model = \"o3\"\n\n" + kFresh);
  EXPECT_EQ(merge(kFresh), kFresh);
  std::string once = merge("model = \"o3\"\n[mcp_servers.github]\ncommand = \"gh\"\n");
  EXPECT_EQ(merge(once), once);
}

TEST(CodexConfigMerge, KeepsUserAdditionsAndFoldsLaterTables) {
  const std::string text =
      "a = 1\r\n"
      "\r\n"
      "# Kavrino managed MCP server. This block is maintained by Kavrino.\r\n"
      "[mcp_servers.kavrino]\r\n"
      "command = \"/old/kavrino-ruroz\"\r\n"
      "enabled = false\r\n"
      "args = [\"mcp\"]\r\n"
      "tool_timeout_sec = 60\r\n"
      "startup_timeout_sec = 90\r\n"
      "# trailing comment of the body\r\n"
      "\r\n"
      "[other]\r\n"
      "x = 1\r\n"
      "[mcp_servers.kavrino.tools.run]\r\n"
      "approve = true\r\n"
      "[mcp_servers.kavrino.env]\r\n"
      "KAVRINO_USERDATA = \"/old\"\r\n"
      "MINE = \"y\"\r\n";
  // Managed lines take the new values and end in LF, while lines kept from the user retain their
  // CRLF. The user's 90 second timeout survives, since 45 is filled in just when the key is
  // absent. Both subtables move up behind the main table, env first, and the trailing comment ends
  // up in front of [other].
  EXPECT_EQ(merge(text),
            "a = 1\n\n"
            "# Kavrino managed MCP server. This block is maintained by Kavrino.\n"
            "[mcp_servers.kavrino]\n"
            "command = \"/opt/k/kavrino-ruroz-helper\"\n"
            "args = [\"mcp\", \"--kavrino-external-mcp\"]\n"
            "enabled = false\r\n"
            "tool_timeout_sec = 60\r\n"
            "startup_timeout_sec = 90\r\n"
            "\n"
            "[mcp_servers.kavrino.env]\n"
            "KAVRINO_USERDATA = \"/u/kavrino\"\n"
            "MINE = \"y\"\r\n"
            "\n"
            "[mcp_servers.kavrino.tools.run]\r\n"
            "approve = true\r\n"
            "\n"
            "# trailing comment of the body\r\n"
            "\r\n"
            "[other]\r\n"
            "x = 1\r\n");
}

TEST(CodexConfigMerge, EnvStylesFollowTheUsersFile) {
  // An inline env table stays inline: one value is replaced in place, while MINE with its single
  // quotes and the comment are kept. A separate [mcp_servers.kavrino.env] table would define env
  // twice, which TOML forbids.
  EXPECT_EQ(merge("[mcp_servers.kavrino]\ncommand = \"kavrino-ruroz\"\nenv = { KAVRINO_USERDATA = \"/old\", MINE = 'y' } # c\n"),
            "# Kavrino managed MCP server. This block is maintained by Kavrino.\n"
            "[mcp_servers.kavrino]\n"
            "command = \"/opt/k/kavrino-ruroz-helper\"\n"
            "args = [\"mcp\", \"--kavrino-external-mcp\"]\n"
            "startup_timeout_sec = 45\n"
            "env = { KAVRINO_USERDATA = \"/u/kavrino\", MINE = 'y' } # c\n");
  // Dotted env keys stay dotted. KAVRINO_EDGE_URL is not in kEnv and disappears, unlike MINE
  // above, so a KAVRINO_ variable that is no longer passed does not linger.
  EXPECT_EQ(merge("[mcp_servers.kavrino]\ncommand = \"kavrino-ruroz\"\nenv.KAVRINO_EDGE_URL = \"https://e\"\n"),
            "# Kavrino managed MCP server. This block is maintained by Kavrino.\n"
            "[mcp_servers.kavrino]\n"
            "command = \"/opt/k/kavrino-ruroz-helper\"\n"
            "args = [\"mcp\", \"--kavrino-external-mcp\"]\n"
            "startup_timeout_sec = 45\n"
            "env.KAVRINO_USERDATA = \"/u/kavrino\"\n");
}

TEST(CodexConfigMerge, LeavesUserOwnedAndUnsafeTextsAlone) {
  struct Case {
    const char* text;
    bool userOwned;  // else unsafe
  };
  // Form decides ownership as well as the command: a url, a foreign program, headers, an inline
  // table or a dotted key make the entry the user's. The github case has no kavrino entry at all,
  // but TOML does not let a later header extend an inline mcp_servers table, so the section has no
  // place to go.
  const Case cases[] = {
      {"[mcp_servers.kavrino]\nurl = \"https://x\"\n", true},
      {"[mcp_servers.kavrino]\ncommand = \"npx\"\nargs = [\"mcp\"]\n", true},
      {"[mcp_servers.kavrino]\ncommand = 'C:\\bin\\NPX.CMD'\n", true},
      {"[mcp_servers.kavrino]\ncommand = \"/usr/bin/other\"\nargs = [\"serve\"]\n", true},
      {"[mcp_servers.kavrino]\ncommand = [\"x\"]\n", true},
      {"[mcp_servers.kavrino.http_headers]\nA = \"b\"\n", true},
      {"mcp_servers.kavrino = { command = \"kavrino-ruroz\" }\n", true},
      {"[mcp_servers]\nkavrino.command = \"kavrino-ruroz\"\n", true},
      {"mcp_servers = { github = { command = \"gh\" } }\n", true},
      {"[mcp_servers.kavrino]\ncommand = \"kavrino-ruroz\"\nenv.A = \"1\"\n[mcp_servers.kavrino.env]\nB = \"2\"\n", true},
      {"[mcp_servers.kavrino]\ncommand = \"kavrino-ruroz\"\nenv = { A = { b = 1 } }\n", false},
      {"[mcp_servers.kavrino]\ncommand = \"kavrino-ruroz\"\nenv = { A = '''x''' }\n", false},
      {"a = \"open\n", false},
  };
  for (const auto& c : cases) {
    auto m = mergeCodexMCPServerSection(c.text, kCmd, kArgs, kEnv);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().is(c.userOwned ? errKavrinoEntryUserOwned() : errCodexTOMLUnsafe())) << c.text;
    EXPECT_TRUE(isHostSkipped(m.error()));
  }
  // Other programs with "mcp" as their first argument are taken for ours.
  EXPECT_TRUE(mergeCodexMCPServerSection("[mcp_servers.kavrino]\ncommand = \"/x/wrapper\"\nargs = [\"mcp\"]\n", kCmd,
                                         kArgs, kEnv));
  // A value TOML cannot hold is skipped, never written escaped the Go way.
  auto bad = mergeCodexMCPServerSection("", "/bad/\xff", kArgs, kEnv);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isHostSkipped(bad.error()));
  EXPECT_EQ(merge("").find("\\a"), std::string::npos);
  auto controls = mergeCodexMCPServerSection("", "/a\a\vb\x7f", kArgs, kEnv);
  ASSERT_TRUE(controls);
  EXPECT_NE(controls->find("command = \"/a\\u0007\\u000Bb\\u007F\""), std::string::npos);
}

// Fixture for tests on a real config.toml. read() yields "<missing>" for an unreadable file, so a
// lost file fails a comparison rather than passing for an empty one.
class CodexConfigFile : public testing_support::TestHome {
 protected:
  std::string path() const { return root() + "/home/.codex/config.toml"; }
  std::string read() const { return base::readFile(path()).value_or("<missing>"); }
  void write(const std::string& text) const { ASSERT_TRUE(base::atomicWriteFile(path(), text, {.mode = 0600})); }
  // Python's tomllib: the named tables of the file as JSON.
  std::string tomllib(const std::string& expr) const {
    // The expression is pasted into the script as Python code, with the parsed file in d. Sorted
    // keys let two outputs be compared as strings. If Python cannot parse the file, nothing is
    // printed and the result is empty.
    std::string script = root() + "/read_toml.py";
    EXPECT_TRUE(base::atomicWriteFile(script, "import json,sys,tomllib\nd=tomllib.load(open(sys.argv[1],'rb'))\n"
                                              "print(json.dumps(" + expr + ",sort_keys=True))\n"));
    std::string cmd = "python3 '" + script + "' '" + path() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
};

TEST_F(CodexConfigFile, HandEditedFileKeepsEveryOtherByte) {
  // The multi-line string holds a line that looks like the Kavrino header; a scan that ignored
  // string context would take it for the real section.
  const std::string head =
      "# my settings\r\n"
      "model = \"o3\"\r\n"
      "notes = \"\"\"\r\n"
      "[mcp_servers.kavrino]\r\n"
      "\"\"\"\r\n"
      "\r\n"
      "[mcp_servers.github]\r\n"
      "command = \"gh\"  # inline comment\r\n"
      "args = [\r\n"
      "  \"mcp\",\r\n"
      "]\r\n"
      "\r\n";
  const std::string tail =
      "[mcp_servers.\"my.dotted\"]\r\n"
      "url = \"https://example.test/mcp\"\r\n";
  write(head +
        "[mcp_servers.kavrino]\r\n"
        "command = \"/old/kavrino-ruroz\"\r\n"
        "tool_timeout_sec = 60\r\n"
        "env.KAVRINO_EDGE_URL = \"https://edge\"\r\n"
        "\r\n" +
        tail);
  // Everything but the kavrino entry, captured before the update. The two ASSERT_NE checks prove
  // that Python produced output, because two empty strings would also compare equal later.
  std::string others = tomllib("{k:v for k,v in d['mcp_servers'].items() if k!='kavrino'} | {'m':d['model'],'n':d['notes']}");
  ASSERT_NE(others.find("\"github\""), std::string::npos) << others;
  ASSERT_NE(others.find("my.dotted"), std::string::npos) << others;
  auto changed = upsertCodexMCPServer(path(), kCmd, kArgs, kEnv);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  std::string after = read();
  // head ends in CRLF CRLF. Cutting those 4 bytes and adding two LF gives head.size() - 2 bytes,
  // so just the separator before the rewritten section changes its line endings.
  ASSERT_EQ(after.substr(0, head.size() - 2), head.substr(0, head.size() - 4) + "\n\n");
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
  EXPECT_NE(after.find("tool_timeout_sec = 60\r\n"), std::string::npos);
  EXPECT_EQ(after.find("KAVRINO_EDGE_URL"), std::string::npos);
  EXPECT_EQ(tomllib("{k:v for k,v in d['mcp_servers'].items() if k!='kavrino'} | {'m':d['model'],'n':d['notes']}"),
            others);
  EXPECT_EQ(tomllib("d['mcp_servers']['kavrino']"),
            "{\"args\": [\"mcp\", \"--kavrino-external-mcp\"], \"command\": \"/opt/k/kavrino-ruroz-helper\", \"env\": "
            "{\"KAVRINO_USERDATA\": \"/u/kavrino\"}, \"startup_timeout_sec\": 45, \"tool_timeout_sec\": 60}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a file with tokens stays private

  // Nothing to change, line endings aside: no write.
  write(base::replaceAll(kFresh, "\n", "\r\n"));
  auto again = upsertCodexMCPServer(path(), kCmd, kArgs, kEnv);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(CodexConfigFile, RefusedAndUserOwnedFilesStayByteIdentical) {
  for (const std::string text : {"[mcp_servers.kavrino]\r\nurl = \"https://mine\"\r\n", "a = [1,\n",
                                  "[mcp_servers.kavrino]\ncommand = \"npx\"\n"}) {
    write(text);
    auto r = upsertCodexMCPServer(path(), kCmd, kArgs, kEnv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(isHostSkipped(r.error()));
    EXPECT_EQ(read(), text);
  }
  // A form Codex reads but toml++ does not: only the section must parse.
  write("prompt = \"\\e[1m\"\n");
  ASSERT_TRUE(upsertCodexMCPServer(path(), kCmd, kArgs, kEnv));
  EXPECT_EQ(read(), "prompt = \"\\e[1m\"\n\n" + kFresh);
}

TEST_F(CodexConfigFile, LinkedFileIsReplacedAtItsTarget) {
  std::string real = root() + "/dotfiles/codex.toml";
  ASSERT_TRUE(base::makeDirs(root() + "/dotfiles", 0700));
  // Mode 0640 differs from the 0600 used elsewhere, so the last check shows that the target's own
  // mode is carried over and not a fixed one.
  ASSERT_TRUE(base::atomicWriteFile(real, "model = \"o3\"\n", {.mode = 0640}));
  ASSERT_EQ(::symlink(real.c_str(), path().c_str()), 0);
  ASSERT_TRUE(upsertCodexMCPServer(path(), kCmd, kArgs, kEnv));
  struct stat st {};
  // lstat looks at the link itself, while the later stat follows it. Renaming a new file over
  // path() would have replaced the link and left the dotfiles copy stale.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(base::readFile(real).value_or(""), "model = \"o3\"\n\n" + kFresh);
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CodexConfigFile, AFileChangedWhileWritingIsMergedAgain) {
  write("a = 1\n");
  int calls = 0;
  // The append happens after cur was read, so the first result, with a and c, would lose b.
  // updateHostFile has to notice the change and call again with the new text, which works because
  // the callback builds its result from cur.
  auto r = updateHostFile(path(), [&](const std::optional<std::string>& cur) -> base::Result<std::optional<std::string>> {
    if (++calls == 1) std::ofstream(path(), std::ios::app) << "b = 2\n";  // the host writes meanwhile
    return *cur + "c = 3\n";
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read(), "a = 1\nb = 2\nc = 3\n");
  // Here every call changes the file, so no attempt can succeed, and the retries must end in an
  // error instead of looping.
  auto busy = updateHostFile(path(), [&](const std::optional<std::string>& cur) -> base::Result<std::optional<std::string>> {
    std::ofstream(path(), std::ios::app) << "#\n";
    return *cur + "d = 4\n";
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "changed while writing");
  EXPECT_TRUE(isHostSkipped(busy.error()));
  // No temporary file is left behind.
  EXPECT_EQ(std::system(("ls -A '" + root() + "/home/.codex' | grep -q kavrino-tmp").c_str()) == 0, false);
}

}  // namespace codex_config_toml_test
}  // namespace kavrino::extensions
