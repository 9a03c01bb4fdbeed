// Posts to the server and the token they carry never reach this machine's own server or
// the user's data folder, whichever test causes them: some are made by background work
// that outlives its test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/env.h"

namespace kavrino::sourcecontrol {
namespace {

class NoServerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sourcecontrol-userdata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    userdata_ = pattern;
    base::env::set("PORT", "1");  // nothing listens there: a post fails at once
    base::env::set("KAVRINO_USERDATA", userdata_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(userdata_, ec);
  }

 private:
  std::string userdata_;
};

[[maybe_unused]] testing::Environment* const kNoServer = testing::AddGlobalTestEnvironment(new NoServerEnvironment);

}  // namespace
}  // namespace kavrino::sourcecontrol
