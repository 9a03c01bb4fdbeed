#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrino::base {
namespace utf8_test {

// The validator fed whole, or one byte at a time, agrees with the whole-text check on
// every lead byte followed by every second byte and the edge values of the bytes after it,
// with text before and after.
TEST(UTF8Validator, AgreesWithTheWholeTextCheckHoweverTheTextIsSplit) {
  // The second byte's range decides overlong forms, surrogates and the upper limit; after
  // it a byte only needs to be a continuation byte or not, at either edge.
  const unsigned char later[] = {0x7F, 0x80, 0xBF, 0xC0};
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (unsigned char third : later) {
        for (unsigned char fourth : later) {
          std::string text = "a";
          for (int b : {lead, second, int{third}, int{fourth}}) text.push_back(static_cast<char>(b));
          // The last form puts the sequence after a run of ASCII long enough to be skipped in words.
          for (const std::string& t : {text, text + "z", std::string(9, 'x') + text}) {
            const bool want = isValidUTF8(t);
            UTF8Validator whole;
            whole.feed(t);
            UTF8Validator bytewise;
            for (char c : t) bytewise.feed(std::string_view(&c, 1));
            if (whole.complete() != want || bytewise.complete() != want) {
              FAIL() << testing::PrintToString(t) << " valid: " << want << ", whole: " << whole.complete()
                     << ", byte by byte: " << bytewise.complete();
            }
          }
        }
      }
    }
  }
}

}  // namespace utf8_test
}  // namespace kavrino::base
