/*
 * Checks that constant_time_eq reports equality only when both strings match in length and every
 * byte. The cases cover empty strings, strings that differ by one character or by length, trailing
 * NUL bytes, 256-byte strings and bytes above 0x7F.
 */
#include <gtest/gtest.h>

#include <string>

#include "security/constant_time.hpp"

namespace {

using tovi::security::constant_time_eq;

TEST(ConstantTimeEq, ComparesWholeStrings) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "toke", false},
      {"toke", "token", false},
      {"", "x", false},
      // Differences hidden by zero padding must still count.
      {std::string("ab\0", 3), "ab", false},
      {"ab", std::string("ab\0", 3), false},
      {std::string(256, 'x'), std::string(256, 'x'), true},
      {std::string(255, 'x') + "y", std::string(256, 'x'), false},
      {"\x80\xff", "\x80\xff", true},
  };
  for (const auto& c : cases) {
    // The message prints both operands. Embedded NUL and high bytes stay raw in the output.
    EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
  }
}

}  // namespace
