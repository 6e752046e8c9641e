/*
 * Checks that is_valid_utf8 and to_valid_utf8 agree on which byte strings are well-formed UTF-8
 * and on how broken ones are repaired, and that trim strips whitespace, including multi-byte
 * whitespace, from both ends only.
 */
#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace {

using namespace tovi::common;

TEST(Utf8, ValidationAndLossyRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // Valid inputs must come back unchanged. In the broken ones, each rejected byte becomes the
  // three-byte replacement sequence, except the truncated sequence, whose three bytes give a
  // single replacement.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},                         // cut short: one replacement
  };
  for (const auto& c : cases) {
    // Streaming c.in makes a failing case name its input.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhitespaceOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
