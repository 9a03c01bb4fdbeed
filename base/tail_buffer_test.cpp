/*
 * Checks the limit with writes above and below it.
 */
#include "base/tail_buffer.h"

#include <gtest/gtest.h>

namespace kavrino::base {

TEST(TailBuffer, KeepsTheEnd) {
  tailBuffer t;
  EXPECT_EQ(t.write(std::string(5000, 'a')), 5000u);
  t.write("end  ");
  std::string s = t.str();
  EXPECT_EQ(s.size(), 4094u);  // 4096 kept, the trailing blanks trimmed
  EXPECT_TRUE(s.ends_with("aend"));
  // 4097 bytes push out the first 'b' and everything written before.
  t.write(std::string(4096, 'b') + "c");
  EXPECT_EQ(t.str(), std::string(4095, 'b') + "c");
}

}  // namespace kavrino::base
