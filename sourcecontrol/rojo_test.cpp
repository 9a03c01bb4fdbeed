#include "sourcecontrol/rojo.h"

#include <gtest/gtest.h>

#include "sourcecontrol/test_dir_test.h"

namespace kavrino::sourcecontrol {
namespace {

const std::string kFixtures = std::string(KAVRINO_SOURCE_DIR) + "/sourcecontrol/testdata/rojo/";

TEST(Rojo, FixturesClassify) {
  struct Case {
    std::string project, file, want;
  };
  for (const Case& c : std::vector<Case>{
           {"place", "src/server/Main.server.lua", "Script"},
           {"place", "src/shared/Util.lua", "ModuleScript"},
           {"place", "src/shared/Hud.client.luau", "LocalScript"},
           {"place", "src/client/Menu.lua", "ModuleScript"},
           {"place", "src/other/Menu.lua", "file"},
           {"place", "../elsewhere/src/server/Main.server.lua", "file"},
           // The root's own $path is never recorded.
           {"library", "lib/Init.lua", "file"},
           {"datamodel", "src/Thing.server.lua", "Script"},
           // Backslashes, "./" and a trailing "/" name the same folders; the longest wins.
           {"paths", "src/server/Main.server.lua", "Script"},
           {"paths", "src/shared/Util.client.lua", "LocalScript"},
           {"paths", "src/first/Boot.lua", "ModuleScript"},
           {"paths", "srcx/a.lua", "file"},
           // The object form of $path is not a path.
           {"optional", "src/server/Main.server.lua", "file"},
           {"optional", "src/shared/Util.lua", "ModuleScript"},
           // Two project files: the first by name wins.
           {"two", "first/A.server.lua", "Script"},
           {"two", "second/A.server.lua", "file"},
           // Comments are not JSON: no project.
           {"jsonc", "src/server/Main.server.lua", "file"},
           // Members of the wrong type are skipped, the rest is read.
           {"wrongtypes", "src/shared/A.lua", "file"},
           {"wrongtypes", "src/world/A.server.lua", "Script"},
           {"none", "src/A.lua", "file"},
       }) {
    std::string dir = kFixtures + c.project;
    EXPECT_EQ(GetScriptTypeFromRojo(dir, dir + "/" + c.file), c.want) << c.project << " " << c.file;
  }
  auto paths = GetRojoProject(kFixtures + "paths");
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->Name, "path-spellings");
  EXPECT_EQ(paths->PathMappings.at("src/server"), "ServerScriptService");
  EXPECT_EQ(GetRojoProject(kFixtures + "wrongtypes")->Name, "");
}

class RojoCache : public TempDirTest {};

TEST_F(RojoCache, MissesAreReadAgainHitsAreKept) {
  std::string file = dir_ + "/src/A.server.lua";
  EXPECT_EQ(GetScriptTypeFromRojo(dir_, file), "file");
  write(dir_ + "/default.project.json", R"({"tree":{"ServerScriptService":{"$path":"src"}}})");
  EXPECT_EQ(GetScriptTypeFromRojo(dir_, file), "Script");
  write(dir_ + "/default.project.json", R"({"tree":{"ServerScriptService":{"$path":"other"}}})");
  EXPECT_EQ(GetScriptTypeFromRojo(dir_, file), "Script");
}

}  // namespace
}  // namespace kavrino::sourcecontrol
