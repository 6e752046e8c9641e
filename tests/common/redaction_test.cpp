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

}  // namespace
