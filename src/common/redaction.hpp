#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi::common {

inline constexpr std::string_view kRedactedText = "<redacted>";

// "<redacted>" when the text mentions anything secret-like (passphrase,
// password, psk, token, secret, key; case-insensitive, also inside words),
// otherwise the text unchanged.
std::string redact_secret_like_text(std::string_view text);

// `text` with every occurrence of each non-empty secret replaced by
// "<redacted>"; where secrets overlap, the longest is replaced whole.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tovi::common
