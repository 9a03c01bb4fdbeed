// A folder of its own for one test, removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"

namespace kavrino::runtimes::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kavrino-runtimes-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Writes rel (its folders made as needed) and returns its path.
  std::string put(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    std::string p = path_ + "/" + rel;
    EXPECT_TRUE(base::makeDirs(p.substr(0, p.rfind('/')), 0755));
    EXPECT_TRUE(base::atomicWriteFile(p, data, {.mode = mode}));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kavrino::runtimes::testing
