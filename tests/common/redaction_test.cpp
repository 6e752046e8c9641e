#include <gtest/gtest.h>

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

TEST(Redaction, ReplacesEveryNonEmptySecretValue) {
  EXPECT_EQ(tovi::common::redact_secrets("abcabc", {"b"}), "a<redacted>ca<redacted>c");
  EXPECT_EQ(tovi::common::redact_secrets("abc", {""}), "abc");
  EXPECT_EQ(tovi::common::redact_secrets("key=abcdef", {"abc", "abcdef"}), "key=<redacted>");
  // Letters of the marker itself are left alone.
  EXPECT_EQ(tovi::common::redact_secrets("red abc", {"abc", "d", "re"}), "<redacted><redacted> <redacted>");
}

}  // namespace
