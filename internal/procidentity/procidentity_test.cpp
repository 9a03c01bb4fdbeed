/*
 * Checks that different spellings of one folder give one hash, and that a blank port stays out of
 * the JSON. The first test works on real folders and a symbolic link, since resolving links needs
 * them on disk.
 */
#include "internal/procidentity/procidentity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

namespace kavrino::procidentity {
namespace procidentity_test {

namespace fs = std::filesystem;

TEST(UserDataHash, SpellingsOfOneFolderAgree) {
  char tmpl[] = "/tmp/procidentity-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  // "sub" serves twice: as part of the ".." spelling, and as a different folder whose hash must
  // differ.
  fs::create_directories(root + "/Data/sub");
  fs::create_symlink(root + "/Data", root + "/link");

  std::string want = UserDataHash(root + "/Data");
  EXPECT_EQ(want.size(), 16u);
  EXPECT_EQ(want.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const std::string& spelling :
       {root + "/Data/", root + "//Data/sub/..", "  " + root + "/Data  ", root + "/link"}) {
    EXPECT_EQ(UserDataHash(spelling), want) << spelling;
  }
  // Case is folded, so a folder spelled in other letters that does not exist still agrees.
  EXPECT_EQ(UserDataHash(root + "/DATA"), UserDataHash(root + "/data"));
  EXPECT_NE(UserDataHash(root + "/Data/sub"), want);
  EXPECT_EQ(UserDataHash("   "), "");
  fs::remove_all(root);
}

TEST(Identity, PortLeftOutWhenEmpty) {
  // Current trims the port, so two spaces become empty and " 9000 " becomes "9000".
  Identity id = Current("desktop", "  ");
  auto j = toJson(id);
  EXPECT_FALSE(j.contains("port"));
  EXPECT_TRUE(j.contains("userdata_hash"));
  EXPECT_EQ(j["app"], "kavrino-ruroz");
  EXPECT_EQ(j["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(toJson(Current("desktop", " 9000 "))["port"], "9000");
}

}  // namespace
}  // namespace kavrino::procidentity
