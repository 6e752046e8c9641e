#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/redaction.hpp"

namespace {

TEST(Redaction, HidesAnythingThatMentionsSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"wrong PSK for network", "<redacted>"},
      {"Password rejected", "<redacted>"},
      {"bad passphrase", "<redacted>"},
      {"invalid Bot TOKEN", "<redacted>"},
      {"client_secret missing", "<redacted>"},
      {"KeyBoard layout", "<redacted>"},
      {"network unreachable", "network unreachable"},
      {"Mixed Case Kept", "Mixed Case Kept"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(tovi::common::redact_secret_like_text(text), expected) << text;
  }
}

TEST(Redaction, ReplacesSecretsOfFourBytesEverywhereAndShorterOnesAsWholeTokens) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"abc", {""}, "abc"},
      {"key=abcdef", {"abc", "abcdef"}, "key=<redacted>"},
      {"tokens 2525, 25250 and x2525", {"2525"}, "tokens <redacted>, <redacted>0 and x<redacted>"},
      // A one-letter key leaves the words that hold its letter alone.
      {"Hermes install hook is not configured", {"k"}, "Hermes install hook is not configured"},
      {"key k, (k) and k", {"k"}, "key <redacted>, (<redacted>) and <redacted>"},
      {"port 2525 at 12:52, pin 525.", {"525"}, "port 2525 at 12:52, pin <redacted>."},
      {"abcabc b", {"b"}, "abcabc <redacted>"},
      // Beside a longer secret a short one counts as standing alone: its
      // neighbour becomes a marker.
      {"abcd9", {"abcd", "9"}, "<redacted><redacted>"},
      {"9abcd", {"abcd", "9"}, "<redacted><redacted>"},
      // Letters of the marker itself are left alone.
      {"red abc", {"abc", "d", "re"}, "<redacted><redacted> <redacted>"},
      // Bytes of a multi-byte character count as letters.
      {"\xC3\xA9t\xC3\xA9 t", {"t"}, "\xC3\xA9t\xC3\xA9 <redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovi::common::redact_secrets(c.text, c.secrets), c.expected) << c.text;
  }
}

}  // namespace
