/*
 * Checks the storage file layer against real files in temporary folders, and the JSON scanner and
 * compactor on texts held in memory. The rule tests run tables of inputs through the validators
 * and compare the exact error text, so a reworded message or a changed order of checks shows up
 * here. The disk tests write, back up or quarantine a file and then list the folder, which also
 * catches leftovers. The compaction tests compare several routes to one result: the whole text,
 * its computed size, its form, its pieces, and a slow byte-by-byte model. The tests share no
 * fixture; the one process-wide state they change is the folder flush override, which has to be
 * put back before its test ends.
 */
#include "storage/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "base/error.h"
#include "base/utf8.h"
#include "storage/json_scan.h"
#include "storage/test_support.h"

namespace kavrino::storage {
namespace files_test {

using testing::exists;
using testing::listNames;
using testing::readText;
using testing::TempDir;
using testing::writeText;

TEST(ValidateStorageID, RefusesNamesThatCannotBeOneFileEverywhere) {
  // These fail at different steps. "..." and ". ." pass the check for "." and ".." but have
  // nothing left once trailing dots and blanks are stripped from the stem. "lpt9." and "aux. ."
  // turn into device names by the same stripping, and "NUL " already by trimming. The last literal
  // is split in two because the hex escape would otherwise take the b as a further digit.
  for (const char* bad : {"", "  ", ".", "..", "...", ". .", "con", "Com3", "lpt9.", "NUL ", "aux. .", "a/b", "a\\b",
                          "a:b", "a\tb", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "a\x01"
                                                                                   "b"}) {
    auto got = validateStorageID(bad, "chat_id");
    ASSERT_FALSE(got) << '"' << bad << '"';
    EXPECT_EQ(got.error().text(), "invalid chat_id");
  }
  // The message carries the caller's field name, not a fixed one.
  EXPECT_EQ(validateStorageID("..", "project_id").error().text(), "invalid project_id");
  // Near misses that must stay usable. COM0 lies outside the digits 1 to 9, COM10 and CONSOLE only
  // begin like a device name, and "..a" does not end in a dot. Byte 0x7f is not below 0x20, and
  // "\xff\xfe" passes because bytes are compared as unsigned and UTF-8 validity is no part of the
  // rule.
  for (const char* good : {"COM0", "COM10", "CONSOLE", "..a", "c1", "a[1]", "é\x7f", "\xff\xfe"}) {
    auto got = validateStorageID(good, "chat_id");
    ASSERT_TRUE(got) << good;
    EXPECT_EQ(*got, good);
  }
  // The returned identifier is the trimmed one, so callers must build file names from the result
  // and not from their input.
  EXPECT_EQ(*validateStorageID(" c1 ", "chat_id"), "c1");

  // Names the store gives its own files beside a target.
  for (const char* mine : {"a.json.corrupt-1", "x.CORRUPT-", "a.backups", "a.json.Deleted", "a.tmp"}) {
    // The comparison is made on a lower-cased copy: on a file system that ignores case,
    // "x.CORRUPT-" could name the same file as "x.corrupt-".
    EXPECT_FALSE(validateStorageID(mine, "chat_id")) << mine;
  }
  // The reserved words count only in their exact place: ".corrupt-" needs its dash, and the other
  // three must be a suffix with the dot, so "a.tmp.x" and "backups" are free.
  for (const char* fine : {"a.corrupt", "backups", "a.tmp.x", "deleted-1"}) EXPECT_TRUE(validateStorageID(fine, "chat_id")) << fine;
  // The limit is inclusive and counts bytes: 10 of 10 passes, 11 does not. Without an argument it
  // is 255, so 256 fails.
  EXPECT_TRUE(validateStorageID(std::string(10, 'a'), "chat_id", 10));
  EXPECT_FALSE(validateStorageID(std::string(11, 'a'), "chat_id", 10));
  EXPECT_FALSE(validateStorageID(std::string(256, 'a'), "project_id"));
}

TEST(ValidateStoragePayload, RulesAndMessagesInOrder) {
  struct Case {
    const char* kind;
    std::string payload;
    std::string error;  // empty: valid
    uint64_t revision = 0;
  };
  // The checks run in a fixed order: JSON syntax, object, storageRevision, then the rules of the
  // kind. 18446744073709551616 is one more than a uint64_t holds and must be refused, not wrapped
  // to 0. Of two storageRevision members the last one counts. A manifest without "projects" is
  // refused while an explicit null passes. The kind is trimmed but keeps its case, so "Chat" is
  // unsupported.
  const Case cases[] = {
      {"settings", "", "invalid JSON payload"},
      {"settings", "{", "invalid JSON payload"},
      {"settings", "{} {}", "invalid JSON payload"},
      {"settings", "null", "payload must be a JSON object"},
      {"settings", "[1]", "payload must be a JSON object"},
      {"settings", "\"x\"", "payload must be a JSON object"},
      {"settings", R"({"storageRevision": -1})", "storageRevision must be an unsigned integer"},
      {"settings", R"({"storageRevision": 1.5})", "storageRevision must be an unsigned integer"},
      {"settings", R"({"storageRevision": 1e2})", "storageRevision must be an unsigned integer"},
      {"settings", R"({"storageRevision": "3"})", "storageRevision must be an unsigned integer"},
      {"settings", R"({"storageRevision": 18446744073709551616})", "storageRevision must be an unsigned integer"},
      {"settings", R"({"storageRevision": null})", "", 0},
      {"settings", R"({"other": [1, {"x": "y"}]})", "", 0},
      {"settings", R"({"storageRevision": 18446744073709551615})", "", UINT64_MAX},
      {"settings", R"({"storageRevision": 1, "storageRevision": 7})", "", 7},
      {" settings ", R"({"storageRevision": 4})", "", 4},
      {"chat", R"({"storageRevision": 1})", "chat id is required"},
      {"chat", R"({"id": " "})", "chat id is required"},
      {"chat", R"({"id": 5})", "chat id is required"},
      {"chat", R"({"id": null})", "chat id is required"},
      {"chat", R"({"id": "c1", "storageRevision": 2})", "", 2},
      {"manifest", R"({"version": 2})", "manifest projects must be an array"},
      {"manifest", R"({"version": 2, "projects": {}})", "manifest projects must be an array"},
      {"manifest", R"({"version": 2, "projects": null})", "", 0},
      {"manifest", R"({"projects": []})", "manifest version must be 2"},
      {"manifest", R"({"version": 2.0, "projects": []})", "manifest version must be 2"},
      {"manifest", R"({"version": "2", "projects": []})", "manifest version must be 2"},
      {"manifest", R"({"version": 3, "projects": []})", "manifest version must be 2"},
      {"manifest", R"({"version": 2, "projects": [], "storageRevision": 9})", "", 9},
      {"Chat", R"({})", "unsupported storage kind \"Chat\""},
  };
  for (const auto& c : cases) {
    auto got = validateStoragePayload(c.kind, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.kind << " " << c.payload << ": " << got.error().text();
      EXPECT_EQ(*got, c.revision) << c.payload;
    } else {
      ASSERT_FALSE(got) << c.kind << " " << c.payload;
      EXPECT_EQ(got.error().text(), c.error) << c.payload;
    }
  }
}

TEST(ValidateStoragePayload, ChatIdMustMatchTheTrimmedTarget) {
  EXPECT_TRUE(validateStoragePayloadForRequest(R"({"id":"c1"})", "chat", "p", " c1 "));
  EXPECT_TRUE(validateStoragePayloadForRequest(R"({"id":"c\u0031"})", "chat", "p", "c1"));
  auto got = validateStoragePayloadForRequest(R"({"id":" c1"})", "chat", "p", "c1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(chat id " c1" does not match target "c1")");
}

TEST(ManifestChatCount, CountsChatRefsElseChats) {
  // In the third row the first project gives 1 from "chats", the second gives 2 from "chatRefs",
  // and the null project is skipped, which makes 3. A member or project of the wrong type makes
  // the whole count 0 instead of skipping just that project.
  const std::pair<std::string, int> cases[] = {
      {R"({"version":2,"projects":[{"chatRefs":[],"chats":[{},{}]}]})", 2},
      {R"({"version":2,"projects":[{"chatRefs":[{}],"chats":[{},{}]}]})", 1},
      {R"({"version":2,"projects":[{"chats":[1]},{"chatRefs":[{},{}]},null]})", 3},
      {R"({"version":2,"projects":[]})", 0},
      {R"({"version":2,"projects":null})", 0},
      {R"({"version":2,"projects":[{"chats":{}}]})", 0},
      {R"({"version":2,"projects":[3]})", 0},
      {"not json", 0},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(manifestChatCount(payload), want) << payload;
}

TEST(ReadStorageFile, ReadsTheWholeFileWhateverItsStatedSize) {
  TempDir dir;
  std::string withNul("a\0b", 3);
  // The texts cover an empty file, an embedded NUL that would cut a C string short, and a size
  // just over 1 MiB that is not a round number.
  for (const std::string& text : {std::string(), std::string("{}"), withNul, std::string((1 << 20) + 3, 'x')}) {
    writeText(dir / "doc.json", text);
    auto read = readStorageFile(dir / "doc.json");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, text);
    // For the empty text, size() - 1 would wrap round to the largest size_t and set no limit at
    // all. For the others, a limit one byte under the size is refused from the size fstat reports,
    // before anything is read.
    if (text.size() > 1) {
      EXPECT_FALSE(readStorageFile(dir / "doc.json", text.size() - 1)) << text.size();
    }
  }
  // Files of the proc file system state a size of 0 and have more: the buffer grows while
  // keeping what it already holds.
  std::string cmdline = readText("/proc/self/cmdline");
  // Guards the capped read below. The buffer starts at 0 + 1 bytes and doubles through 2 and 4 to
  // 8, and the limit is tested only after a buffer has been filled without meeting the end. With 4
  // allowed, a buffer of 4 is not yet over the limit, so the refusal comes once 8 bytes are full.
  // A shorter command line could end first and be returned whole.
  ASSERT_GT(cmdline.size(), 8u);
  auto proc = readStorageFile("/proc/self/cmdline");
  ASSERT_TRUE(proc) << proc.error().text();
  EXPECT_EQ(*proc, cmdline);
  auto capped = readStorageFile("/proc/self/cmdline", 4);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text(), "read /proc/self/cmdline: file too large");
}

TEST(AtomicWriteStorageFile, WritesPrivateFilesAndLeavesNothingBehind) {
  TempDir dir;
  std::string path = dir / "a/b/settings.json";
  ASSERT_TRUE(atomicWriteStorageFile(path, "one"));
  ASSERT_TRUE(atomicWriteStorageFile(path, "two"));
  EXPECT_EQ(readText(path), "two");
  struct stat st {};
  // The permission bits are compared exactly. The write calls fchmod on the temporary file because
  // the mode given to open is reduced by the process umask.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two writes leave one name, since each temporary file was renamed onto the target.
  EXPECT_EQ(listNames(dir / "a/b"), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWriteStorageFile, FailureBeforeTheRenameKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir / "x.json";
  writeText(path, "old");
  // The callback runs when the temporary file is already written, flushed and closed, so this
  // failure has to remove a complete file. Its error comes back without a context prefix, which is
  // why the text is exactly "no".
  auto refused = atomicWriteStorageFile(path, "new", [] { return base::Status(base::fail("no")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no");
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"x.json"});

  // A rename onto a non-empty folder fails even for root.
  writeText(dir / "d.json/inner", "");
  auto blocked = atomicWriteStorageFile(dir / "d.json", "new");
  ASSERT_FALSE(blocked);
  // Unlike the callback's error, a failed rename is wrapped, and the prefix tells which step
  // failed. The listing after it shows that this path removes the temporary file too.
  EXPECT_TRUE(blocked.error().text().starts_with("commit storage file: ")) << blocked.error().text();
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"d.json", "x.json"}));
}

TEST(AtomicWriteStorageFile, AFolderFlushFailureAfterTheRenameIsNotAFailedWrite) {
  TempDir dir;
  std::string path = dir / "x.json";
  setDirectorySyncForTesting([](const std::string&) { return base::Status(base::fail("sync storage directory: EIO")); });
  auto s = atomicWriteStorageFile(path, "new");
  // Restored before the expectations and with no ASSERT in between, since an early return would
  // leave the failing flush in place for later tests in the same process.
  setDirectorySyncForTesting(nullptr);
  EXPECT_TRUE(s);
  EXPECT_EQ(readText(path), "new");
}

// {20 digits}-{8 digits}T{6 digits}.{9 digits}Z-{12 lower hex}.json
bool isBackupName(const std::string& name) {
  // D stands for a decimal digit, H for a lower-case hex digit, and other characters for
  // themselves. The fixed widths are what let plain string order stand for revision order, then
  // time order; 20 digits hold the largest uint64_t.
  const std::string shape = "DDDDDDDDDDDDDDDDDDDD-DDDDDDDDTDDDDDD.DDDDDDDDDZ-HHHHHHHHHHHH.json";
  // Equal lengths also keep name[i] in range in the loop below.
  if (name.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = name[i];
    bool ok = shape[i] == 'D'   ? (c >= '0' && c <= '9')
              : shape[i] == 'H' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(StorageBackups, NamesSortNewestFirstAndPruneToKeep) {
  TempDir dir;
  std::string path = dir / "settings.json";
  // Eleven writes with a limit of 10 prune exactly once: the last write removes revision 1, so the
  // list runs from 11 down to 2.
  for (uint64_t rev = 1; rev <= 11; ++rev) {
    ASSERT_TRUE(writeStorageBackup(path, "{\"storageRevision\":" + std::to_string(rev) + "}", rev, 10));
  }
  auto copies = backupPaths(path);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 10u);
  const std::string folder = dir / "settings.json.backups/";
  for (const auto& copy : *copies) {
    ASSERT_TRUE(copy.starts_with(folder)) << copy;
    EXPECT_TRUE(isBackupName(copy.substr(folder.size()))) << copy;
  }
  EXPECT_TRUE((*copies)[0].starts_with(folder + "00000000000000000011-"));
  EXPECT_TRUE((*copies)[9].starts_with(folder + "00000000000000000002-"));
  EXPECT_EQ(readText((*copies)[0]), "{\"storageRevision\":11}");

  // Folders, temporary files and other names are not copies.
  writeText(dir / "settings.json.backups/.kavrino-storage-1.tmp", "");
  // This name would sort ahead of the real copies, so counting it would also make pruning drop a
  // real one. It is left out because it is a folder, although it ends in ".json".
  writeText(dir / "settings.json.backups/99999999999999999999-z.json/inner", "");
  EXPECT_EQ(backupPaths(path)->size(), 10u);
  // A missing backup folder means no copies yet and gives an empty list, not an error.
  EXPECT_TRUE(backupPaths(dir / "never.json")->empty());

  // Revision 10 sorts before revision 9.
  ASSERT_TRUE(writeStorageBackup(dir / "c.json", "{}", 9, 3));
  // Zero padding decides this order: unpadded, "9" would sort after "10" as text and pass for the
  // newer copy.
  ASSERT_TRUE(writeStorageBackup(dir / "c.json", "{}", 10, 3));
  auto c = backupPaths(dir / "c.json");
  ASSERT_EQ(c->size(), 2u);
  EXPECT_NE((*c)[0].find("/00000000000000000010-"), std::string::npos);
}

TEST(StorageQuarantine, MovesAsideAndListsLiterallyNewestFirst) {
  TempDir dir;
  std::string path = dir / "a[1].json";
  writeText(path, "garbage");
  auto first = quarantineStorageFile(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(readText(*first), "garbage");
  writeText(path, "garbage 2");
  auto second = quarantineStorageFile(path);
  ASSERT_TRUE(second);
  // Holds even when both calls see the same clock value: the nanosecond number is raised until no
  // file has that name, because rename would silently replace the earlier copy.
  EXPECT_NE(*first, *second);
  // If the target's name were used as a glob pattern, [1] would match the single character 1 and
  // this file would be listed.
  writeText(dir / "a1.json.corrupt-5", "");
  writeText(dir / "b[1].json.corrupt-5", "");
  // Only the exact quarantine form counts: other targets' files may begin the same way.
  writeText(dir / "a[1].json.corrupt-5.json", "");
  // An empty stamp is refused by a check of its own, because all_of is true for an empty range.
  writeText(dir / "a[1].json.corrupt-", "");
  writeText(dir / "a[1].json.corrupt-7/inner", "");
  auto listed = quarantinePaths(path);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_GT((*listed)[0], (*listed)[1]);
  EXPECT_TRUE(quarantinePaths(dir / "nowhere/x.json")->empty());
  // With nothing to move, the rename fails and the error reaches the caller.
  EXPECT_FALSE(quarantineStorageFile(dir / "absent.json"));
}

TEST(JsonScan, SpansAndErrors) {
  const std::string text = "  {\"a\": [1, {\"b\": \"}\"}]}  {}";
  auto span = scanJsonValue(text, 0);
  // scanJsonValue reads one value and leaves what follows, whereas scanJsonDocument refuses
  // trailing text. The span starts after the two leading blanks and must not end at the brace
  // inside the string "}".
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 2u);
  EXPECT_EQ(span->end, text.rfind("  {}"));
  const std::pair<std::string, std::string> bad[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"tru", "unexpected end of JSON input"},
      {"[-]", "invalid character ']' in numeric literal"},
  };
  for (const auto& [text, want] : bad) {
    auto got = scanJsonDocument(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want) << text;
  }
  // Deep nesting is scanned without recursion.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_TRUE(scanJsonDocument(deep));
  // Invalid UTF-8 inside strings is accepted.
  EXPECT_TRUE(scanJsonDocument("{\"a\":\"\xff\"}"));
}

TEST(JsonScan, CompactOutputKeepsSpellingsAndEscapesForScripts) {
  std::string out;
  appendCompactJson(out, "{ \"n\" : 1.50 , \"big\": 123456789012345678901234567890,\n \"s\": \"a b<>&\\u0041\xe2\x80\xa8\xff\" }");
  EXPECT_EQ(out, "{\"n\":1.50,\"big\":123456789012345678901234567890,\"s\":\"a b\\u003c\\u003e\\u0026\\u0041\\u2028\\ufffd\"}");
  out.clear();
  // appendJsonString takes raw text, not a JSON literal, so it adds the quotes and escapes the
  // backslash itself.
  appendJsonString(out, "q\"\\\n<");
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\u003c\"");
}

// A large reply is written through a small buffer: the pieces, wherever they end, must
// join into the same text, each at most one escape and a quote past its bound.
TEST(JsonScan, CompactingInPiecesWritesTheSameText) {
  const std::string doc = "{ \"a\" : [1, -2.5e3, true, false, null, \"\"],\n\t\"s\": \"x<y>&z \\\"q\\\" \\\\ \\u0041 "
                          "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 \xff \\n\", \"long\": \"" +
                          std::string(3000, 'p') + "<\" , \"o\": { \"k\" : \"\\\"\" } }";
  ASSERT_TRUE(scanJsonDocument(doc));
  std::string whole;
  appendCompactJson(whole, doc);
  EXPECT_EQ(compactJsonSize(doc), whole.size());
  std::vector<size_t> limits;
  // Small limits make pieces end in many places, including next to escapes and multi-byte
  // characters. 2999 and 3001 lie on either side of the run of 3000 p's, and 100000 is more than
  // the whole text.
  for (size_t limit = 1; limit <= 40; ++limit) limits.push_back(limit);
  for (size_t limit : {64, 1000, 2999, 3001, 100000}) limits.push_back(limit);
  for (size_t limit : limits) {
    JsonCompactor compactor(doc);
    std::string joined, piece;
    while (!compactor.done()) {
      piece.clear();
      compactor.appendTo(piece, limit);
      // An empty piece would mean no progress, and this loop would not end.
      ASSERT_FALSE(piece.empty()) << limit;
      EXPECT_LE(piece.size(), limit + 6) << limit;
      joined += piece;
    }
    EXPECT_EQ(joined, whole) << limit;
  }
}

// What a load may send as stored: only a text that compacting leaves exactly as it is.
TEST(JsonScan, FormTellsWhetherCompactingChangesTheText) {
  struct Case {
    std::string doc;
    bool same;
    bool escapesOnly = false;  // compacting only escapes <, > and &
  };
  const Case cases[] = {
      {"{\"a\":[1,-2.5e3,true,null,\"\"],\"s\":\"x \\\" \\\\ \\u003c \\/ caf\xc3\xa9 \xf0\x9f\x98\x80\"}", true},
      {"{\"a\": 1}", false},
      {"{\"a\":1}\n", false},
      {R"({"a":"<"})", false, true},
      {R"({"a":"&","b":"\\<\"> caf\u00e9"})", false, true},
      {"{\"a\":\"<\xc3\xa9>\"}", false, true},
      {"{\"a\":\"\xe2\x80\xa8\"}", false},
      {"{\"a\":\"<\xe2\x80\xa9\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"&\xc3\"}", false},
      // As long once compacted, yet not the same text.
      {"{\"a\":     \"<\"}", false},
      {"{\"a\":\"<\"} ", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(scanJsonDocument(c.doc)) << c.doc;
    std::string out;
    appendCompactJson(out, c.doc);
    const CompactJsonForm form = compactJsonForm(c.doc);
    EXPECT_EQ(form.size, out.size()) << c.doc;
    EXPECT_EQ(form.same, c.same) << c.doc;
    EXPECT_EQ(form.escapesOnly, c.escapesOnly) << c.doc;
    // Checks the table itself against the real output, so a wrong "same" in a row cannot pass
    // unnoticed.
    EXPECT_EQ(out == c.doc, c.same) << c.doc;
    // A writer told the form writes the same text.
    std::string told;
    JsonCompactor(c.doc, &form).appendTo(told, SIZE_MAX);
    EXPECT_EQ(told, out) << c.doc;
  }
}

// The reply's rules one byte at a time, as plainly as they can be written: white space
// outside strings goes, escapes already written stay, and inside strings <, >, &, U+2028,
// U+2029 and bytes that are not UTF-8 are escaped.
std::string compactedByteByByte(std::string_view s) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      // An opening quote switches the state and is still written by the next line, since it is not
      // a blank.
      if (c == '"') inString = true;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += static_cast<char>(c);
      ++i;
    } else if (c == '"') {
      inString = false;
      out += '"';
      ++i;
    } else if (c == '\\') {
      out += s.substr(i, 2);
      i += 2;
    } else if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (auto [len, cp] = base::decodeUTF8(s, i); len == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : std::string(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Documents drawn at random from the pieces that make compacting take a turn, at every
// distance from one another, in long and short strings: the compacted text, its size, its
// form and its pieces must all agree with the plain rules.
TEST(JsonScan, CompactingAgreesWithThePlainRulesOnRandomDocuments) {
  const std::vector<std::string> inString = {"a", "b", "xyzw", " ", "<", ">", "&", "\\\"", "\\\\", "\\n", "\\u00e9",
                                             "\\/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8",
                                             "\xe2\x80\xa9", "\xff", "\xc3", "\xe2\x80", std::string(40, 'p')};
  const std::vector<std::string> blanks = {"", "", "", " ", "\n", "\t", "\r\n", "    "};
  // The fixed seed gives the same sequence of draws on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Every fourth document has nothing to compact but <, > and & (no blanks outside
    // strings, only valid characters), the form a load may write without following strings.
    const bool escapesOnly = round % 4 == 1;
    // Draws again until a piece is allowed. This ends because both lists hold allowed pieces: the
    // blanks contain empty strings. The filter is the same for both lists, so in these rounds
    // blanks are kept out of the strings as well.
    auto pick = [&](const std::vector<std::string>& from) {
      for (;;) {
        const std::string& p = from[rng() % from.size()];
        if (!escapesOnly || (p.find_first_of(" \n\t\r") == std::string::npos && p != "\xe2\x80\xa8" &&
                             p != "\xe2\x80\xa9" && p != "\xff" && p != "\xc3" && p != "\xe2\x80")) {
          return p;
        }
      }
    };
    std::string doc = "{" + pick(blanks) + "\"messages\"" + pick(blanks) + ":" + pick(blanks) + "[";
    const int members = 1 + static_cast<int>(rng() % 40);
    for (int m = 0; m < members; ++m) {
      if (m > 0) doc += pick(blanks) + "," + pick(blanks);
      std::string text;
      // Every third round allows up to 199 pieces in a string, the others up to 11. Zero is
      // possible and gives an empty string.
      const int parts = static_cast<int>(rng() % (round % 3 == 0 ? 200 : 12));
      for (int k = 0; k < parts; ++k) text += pick(inString);
      doc += "{\"n\":" + pick(blanks) + std::to_string(m) + ",\"t\":" + pick(blanks) + "\"" + text + "\"" +
             pick(blanks) + "}";
    }
    doc += pick(blanks) + "]" + pick(blanks) + "}" + pick(blanks);
    ASSERT_TRUE(scanJsonDocument(doc)) << doc;
    const std::string want = compactedByteByByte(doc);
    std::string got;
    appendCompactJson(got, doc);
    ASSERT_EQ(got, want) << doc;
    const CompactJsonForm form = compactJsonForm(doc);
    EXPECT_EQ(form.size, want.size());
    EXPECT_EQ(form.same, want == doc);
    if (escapesOnly) {
      // If no <, > or & happened to be drawn, the document already is its compacted text, and
      // "same" is set instead.
      EXPECT_TRUE(form.escapesOnly || form.same) << doc;
    }
    const size_t limit = 1 + rng() % 600;
    // Told the form or not, the compactor writes the same pieces' text.
    for (const CompactJsonForm* known : {static_cast<const CompactJsonForm*>(nullptr), &form}) {
      JsonCompactor compactor(doc, known);
      std::string joined, piece;
      while (!compactor.done()) {
        piece.clear();
        compactor.appendTo(piece, limit);
        ASSERT_LE(piece.size(), limit + 6);
        joined += piece;
      }
      ASSERT_EQ(joined, want) << limit;
    }
  }
}

// Plain runs are skipped several bytes at a time; a character that ends a run must be seen
// at every offset within and across those steps.
TEST(JsonScan, CharacterThatEndsARunIsSeenAtEveryOffset) {
  struct Special {
    std::string raw;      // in the text given to appendJsonString
    std::string written;  // what it becomes
    std::string literal;  // inside a valid JSON string literal
    std::string compact;  // what appendCompactJson makes of that literal
  };
  // The literal column differs from raw where JSON demands an escape inside a string: quote,
  // backslash and control characters. The others may stand there unescaped, and compacting has to
  // replace or keep them itself.
  const Special specials[] = {
      {"\"", "\\\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001", "\\u0001"},
      {"<", "\\u003c", "<", "\\u003c"},
      {"&", "\\u0026", "&", "\\u0026"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd", "\xff", "\\ufffd"},
  };
  for (const auto& sp : specials) {
    for (size_t at = 0; at < 20; ++at) {
      // Head and tail always add up to 19 filler characters, so only the position of the special
      // one changes from step to step.
      const std::string head(at, 'a'), tail(19 - at, 'b');
      std::string out;
      appendJsonString(out, head + sp.raw + tail);
      EXPECT_EQ(out, "\"" + head + sp.written + tail + "\"") << sp.raw << " at " << at;
      const std::string doc = "[\"" + head + sp.literal + tail + "\"]";
      EXPECT_TRUE(scanJsonDocument(doc)) << sp.literal << " at " << at;
      out.clear();
      appendCompactJson(out, doc);
      EXPECT_EQ(out, "[\"" + head + sp.compact + tail + "\"]") << sp.literal << " at " << at;
    }
    // A control character is refused wherever it sits.
    for (size_t at = 0; at < 20; ++at) {
      EXPECT_FALSE(scanJsonDocument("[\"" + std::string(at, 'a') + "\x01" + std::string(19 - at, 'b') + "\"]")) << at;
    }
  }
}

}  // namespace
}  // namespace kavrino::storage
